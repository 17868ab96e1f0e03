// Compiles cleanly under -Wthread-safety -Werror: the same accesses under the lock.
#include "platform/os/mutex.h"

class Account {
 public:
  void deposit(int amount) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    balance_ += amount;
  }
  void add_locked(int amount) REQUIRES(mutex_) { balance_ += amount; }
  void add(int amount) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    add_locked(amount);
  }
  void wait_positive() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    while (balance_ <= 0) changed_.wait(mutex_);
    lock.unlock();
    lock.lock();
    balance_ = 0;
  }

 private:
  platform::Mutex mutex_;
  platform::CondVar changed_;
  int balance_ GUARDED_BY(mutex_) = 0;
};
