#include "support/registry_fixture.h"

#include <cstdlib>

#include "platform/store/registry.h"
#include "platform/testing/faults.h"

namespace support {

ScopedRegistry::ScopedRegistry() {
  if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
  platform::testing::close_registry();
  ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
  platform::testing::close_registry();
  if (saved_) {
    ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

void ScopedRegistry::reopen() { platform::testing::close_registry(); }

}  // namespace support
