// The reference count of an automation object: starts at one (the creator's reference), safe to
// change from any thread. The object's Release deletes it when release() answers 0.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlo {

class RefCount {
 public:
  RefCount() = default;
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  // Adds one reference; the count after it.
  std::uint32_t add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Drops one reference; the count after it. At 0 the caller deletes the object: every other
  // thread's use of it happens before.
  std::uint32_t release() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // Drops one reference unless it is the last. True with *left set when dropped; false when
  // the caller holds the last one, which stays held (release it under whatever lock must see
  // the object go).
  bool release_unless_last(std::uint32_t* left) {
    std::uint32_t count = count_.load(std::memory_order_relaxed);
    while (count > 1) {
      if (count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        *left = count - 1;
        return true;
      }
    }
    return false;
  }

 private:
  std::atomic<std::uint32_t> count_{1};
};

}  // namespace quenlo
