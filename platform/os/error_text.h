// The system's text for an error number, for one-line details ("No space left on device").
#pragma once

#include <cstring>
#include <string>

namespace platform {

// The message of `error` (an errno value); "unknown error" for 0. Any thread.
inline std::string error_text(int error) {
  if (error == 0) return "unknown error";
  char buffer[256];
  // The GNU strerror_r: returns the message, in the buffer or a static string.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace platform
