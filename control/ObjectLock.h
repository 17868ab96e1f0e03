// The module's count of live objects and server locks: DllCanUnloadNow answers S_OK only
// while it is zero. Any thread.
#pragma once

void AfxOleLockApp();
void AfxOleUnlockApp();
// The current count.
long AfxOleObjectCount();

// Counts one live object of the module for as long as it exists; a member of each object class
// the module's factories create.
class ObjectLock {
 public:
  ObjectLock() { AfxOleLockApp(); }
  ~ObjectLock() { AfxOleUnlockApp(); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;
};
