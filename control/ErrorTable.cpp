#include "control/ErrorTable.h"

#include <array>

std::atomic<std::int32_t> g_nErrorCode{ERR_SUCCESS};

namespace {

const std::array<std::string, 8> kMessages = {
    "Success",
    "Connection fails, please check the URL or proxy settings",
    "Open the Registry fails",
    "Force Quit",
    "Memory allocation failure",
    "Open the file failed",
    "Failed to create file",
    "Connection timed out",
};

const std::string kUnknown = "Error code that does not exist";

}  // namespace

const std::string& ErrorMessage(std::int32_t nErrorCode) {
  if (nErrorCode < 0 || nErrorCode >= static_cast<std::int32_t>(kMessages.size())) return kUnknown;
  return kMessages[static_cast<std::size_t>(nErrorCode)];
}
