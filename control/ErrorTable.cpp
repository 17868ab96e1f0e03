#include "control/ErrorTable.h"

#include <array>
#include <new>

#include "platform/os/mutex.h"

std::atomic<std::int32_t> g_nErrorCode{ERR_SUCCESS};

namespace {

// Guards the detail, and orders each SetOutcome's two writes against the others. Constant-
// initialised, so it works before and after the dynamic life of other globals.
constinit platform::Mutex g_outcome_lock;

// The detail. Made on first use and never destroyed: outcomes may be written during static
// initialisation (a test child) or while the process exits.
std::string& Detail() REQUIRES(g_outcome_lock) {
  static auto* const detail = new std::string;
  return *detail;
}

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
// Codes beyond the first eight, each added for a failure those cannot name.
const std::string kChecksumMismatch = "The file does not match its checksum";
const std::string kSettingUnusable = "A download setting cannot be used";

}  // namespace

void SetOutcome(std::int32_t nErrorCode, const std::string& detail) {
  platform::MutexLock lock(g_outcome_lock);
  try {
    Detail() = detail;
  } catch (const std::bad_alloc&) {
    Detail().clear();  // the code still counts
  }
  g_nErrorCode = nErrorCode;
}

void SetOutcomeDetail(const std::string& detail) {
  platform::MutexLock lock(g_outcome_lock);
  try {
    Detail() = detail;
  } catch (const std::bad_alloc&) {
    Detail().clear();
  }
}

std::string ErrorDetail() {
  platform::MutexLock lock(g_outcome_lock);
  return Detail();
}

const std::string& ErrorMessage(std::int32_t nErrorCode) {
  if (nErrorCode == ERR_CHECKSUM) return kChecksumMismatch;
  if (nErrorCode == ERR_SETTING) return kSettingUnusable;
  if (nErrorCode < 0 || nErrorCode >= static_cast<std::int32_t>(kMessages.size())) return kUnknown;
  return kMessages[static_cast<std::size_t>(nErrorCode)];
}
