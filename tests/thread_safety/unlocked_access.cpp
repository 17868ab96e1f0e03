// Must not compile under -Wthread-safety -Werror: each function touches a guarded field or calls
// a function that needs the lock without holding it.
#include "platform/os/mutex.h"

class Account {
 public:
  void deposit(int amount) { balance_ += amount; }  // no lock taken
  void add_locked(int amount) REQUIRES(mutex_) { balance_ += amount; }
  void add(int amount) { add_locked(amount); }  // caller lacks the lock
  void early_release() {
    platform::MutexLock lock(mutex_);
    lock.unlock();
    balance_ = 0;  // after release
  }

 private:
  platform::Mutex mutex_;
  int balance_ GUARDED_BY(mutex_) = 0;
};
