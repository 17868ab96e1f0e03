// The annotated mutex, its lock and condition variable at run time.
#include "platform/os/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class Counter {
 public:
  void bump() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits until the count reaches n; false after `timeout`.
  bool wait_for_count(int n, std::chrono::milliseconds timeout) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    platform::MutexLock lock(mutex_);
    while (count_ < n) {
      if (!changed_.wait_until(mutex_, deadline)) return count_ >= n;
    }
    return true;
  }
  int count() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return count_;
  }

 private:
  platform::Mutex mutex_;
  platform::CondVar changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

TEST(Mutex, ExcludesOtherThreadsAndWakesWaiters) {
  Counter counter;
  std::thread waiter(
      [&counter] { EXPECT_TRUE(counter.wait_for_count(4000, std::chrono::seconds(30))); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 1000; ++i) counter.bump();
    });
  }
  for (std::thread& t : threads) t.join();
  waiter.join();
  EXPECT_EQ(counter.count(), 4000);
}

TEST(Mutex, WaitTimesOutWithoutAWakeUp) {
  Counter counter;
  EXPECT_FALSE(counter.wait_for_count(1, std::chrono::milliseconds(20)));
}

TEST(Mutex, LockReleasesAndRetakes) {
  platform::Mutex mutex;
  platform::MutexLock lock(mutex);
  lock.unlock();
  std::thread other([&mutex] {
    if (mutex.try_lock()) {
      mutex.unlock();
    } else {
      ADD_FAILURE() << "the released mutex is still held";
    }
  });
  other.join();
  lock.lock();
  std::thread blocked([&mutex] {
    const bool got = mutex.try_lock();
    EXPECT_FALSE(got);
    if (got) mutex.unlock();
  });
  blocked.join();
}

}  // namespace
