// A private registry for one test: points XDG_DATA_HOME at a fresh directory and makes the
// registry open its store there; on destruction flushes and closes it and restores the
// environment. Children started afterwards inherit the variable, so they share the store.
#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace support {

class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

  // The data directory given as XDG_DATA_HOME; the store lives in its "quenlo" subdirectory.
  const std::string& data_home() const { return dir_.path(); }
  // The database file.
  std::string database_path() const { return dir_.path() + "/quenlo/registry.db"; }
  // "XDG_DATA_HOME=<data_home>", for a child's environment.
  std::string environment_entry() const { return "XDG_DATA_HOME=" + dir_.path(); }
  // Flushes and closes the store, so the next registry call opens it again from the file.
  void reopen();

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

}  // namespace support
