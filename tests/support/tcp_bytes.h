// What TCP has sent on a socket: kept apart from loopback.cpp, since the kernel's tcp_info that
// counts it and the C library's netinet/tcp.h cannot be included together.
#pragma once

#include <cstdint>

namespace support {

// The bytes sent on the TCP socket `fd` so far (retransmissions included); 0 when the system
// does not say.
std::int64_t tcp_bytes_sent(int fd);

}  // namespace support
