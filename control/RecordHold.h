// A running download's hold on its record, so that two downloads never share one record and one
// file: an exclusive lock (flock) on a file named after the record in the store's "running"
// directory, holding the holder's process id. A lock of a process that ends, however it ends, is
// gone with it. The holder removes the file when it lets go (a process that dies leaves it, and
// the next holder of that record removes it); a taker holds only a file that is still the one
// named in the directory, so a file removed under it never lets two hold at once.
#pragma once

#include <memory>
#include <string>
#include <utility>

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
  explicit RecordHold(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};
