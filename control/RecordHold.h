// A running download's hold on its record and on its destination file, so that two downloads
// never share one record or write one file: exclusive locks (flock) on files in the store's
// "running" directory, each holding the holder's process id. A lock of a process that ends,
// however it ends, is gone with it. The holder removes its files when it lets go (a process that
// dies leaves them, and the next holder of the same name removes them); a taker holds only a
// file that is still the one named in the directory, so a file removed under it never lets two
// hold at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

class RecordHold {
 public:
  // Takes the hold of the record `keyName` ("Down<n>"). Returns the hold, or null when another
  // download (in this process or another) holds it: *holderPid (when given) is then that
  // download's process id, 0 when unknown. When no lock file can be made at all, returns a hold
  // that holds nothing, so the download still runs. Any thread.
  static std::shared_ptr<RecordHold> Take(const std::string& keyName, long* holderPid);

  // Adds to this hold the destination file `dest`: its directory as the kernel resolves it now
  // (device and inode) with its final name, and the file's own device and inode when it exists,
  // so that another spelling of the path or another hard link of the file is the same
  // destination. A destination that exists and is no regular file (a character device such as
  // /dev/null) is not held. True when taken, or when nothing could be locked; false when
  // another download holds either: *holderPid (when given) is then its process id, 0 when
  // unknown, and this hold is unchanged. Any thread.
  bool TakeDestination(const std::string& dest, long* holderPid);

  ~RecordHold();  // releases every lock of the hold
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;

 private:
  struct Lock {
    int fd = -1;
    std::string path;
  };
  RecordHold() = default;
  std::vector<Lock> locks_;
};
