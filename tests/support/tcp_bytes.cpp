/*
 * Asks the kernel for a TCP socket's statistics and returns its count of bytes sent.
 */
#include "support/tcp_bytes.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace support {

std::int64_t tcp_bytes_sent(int fd) {
  // Zeroed first: a kernel that fills in a shorter structure leaves the count at 0.
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return static_cast<std::int64_t>(info.tcpi_bytes_sent);
}

}  // namespace support
