// A loopback address and port where a TCP connect is never answered: a listener whose accept
// queue is full, so the system drops every further SYN and the connect waits as it would for a
// host that is down.
//
//   support::UnansweredAddress dead("127.0.0.2", port);   // the port another server uses
//   ASSERT_TRUE(dead.ok());
//
// Used by the thread that made it; the destructor releases everything.
#pragma once

#include <string>
#include <vector>

namespace support {

class UnansweredAddress {
 public:
  // `address` a loopback IPv4 address (127.x.y.z); `port` 0 for any free one.
  UnansweredAddress(const std::string& address, int port);
  ~UnansweredAddress();
  UnansweredAddress(const UnansweredAddress&) = delete;
  UnansweredAddress& operator=(const UnansweredAddress&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;  // the connections that fill the queue
};

}  // namespace support
