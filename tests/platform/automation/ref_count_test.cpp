// The public reference count and counted pointer.
#include "quenlo/ref_count.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quenlo/com_ptr.h"

namespace {

TEST(RefCount, TheLastReferenceIsNeverDroppedByReleaseUnlessLast) {
  quenlo::RefCount refs;
  std::uint32_t left = 99;
  EXPECT_FALSE(refs.release_unless_last(&left));
  EXPECT_EQ(left, 99u);
  EXPECT_EQ(refs.add(), 2u);
  EXPECT_TRUE(refs.release_unless_last(&left));
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(refs.release(), 0u);
}

// An object that counts its deletions, so a lost or doubled release shows.
struct Counted {
  quenlo::RefCount refs;
  int* deleted;
  std::uint32_t AddRef() { return refs.add(); }
  std::uint32_t Release() {
    const std::uint32_t left = refs.release();
    if (left == 0) {
      ++*deleted;
      delete this;
    }
    return left;
  }
};

TEST(RefCount, ManyThreadsCopyingPointersDeleteOnce) {
  int deleted = 0;
  {
    quenlo::ComPtr<Counted> shared(new Counted{{}, &deleted});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&shared] {
        for (int i = 0; i < 10000; ++i) quenlo::ComPtr<Counted> copy(shared);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);
}

TEST(ComPtr, DetachHandsOverTheReference) {
  int deleted = 0;
  quenlo::ComPtr<Counted> ptr(new Counted{{}, &deleted});
  Counted* raw = ptr.detach();
  EXPECT_FALSE(ptr);
  EXPECT_EQ(deleted, 0);
  raw->Release();
  EXPECT_EQ(deleted, 1);
}

}  // namespace
