// The outcome variable of downloads and the message of every outcome code.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "quenlo/quenlo.h"

// The code written last by whichever download thread wrote last; 0 at load. Never reset by a
// new download.
extern std::atomic<std::int32_t> g_nErrorCode;

// The English message of `nErrorCode`; "Error code that does not exist" outside 0 to 7.
// Any thread: the table is read-only.
const std::string& ErrorMessage(std::int32_t nErrorCode);
