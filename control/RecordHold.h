// A running download's hold on its record, so that two downloads never share one record and one
// file: an exclusive lock (flock) on a file named after the record in the store's directory,
// holding the holder's process id. A lock of a process that ends, however it ends, is gone with
// it.
#pragma once

#include <memory>
#include <string>

class RecordHold {
 public:
  // Takes the hold of the record `keyName` ("Down<n>"). Returns the hold, or null when another
  // download (in this process or another) holds it: *holderPid (when given) is then that
  // download's process id, 0 when unknown. When no lock file can be made at all, returns a hold
  // that holds nothing, so the download still runs. Any thread.
  static std::shared_ptr<RecordHold> Take(const std::string& keyName, long* holderPid);

  ~RecordHold();  // releases the hold
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;

 private:
  explicit RecordHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};
