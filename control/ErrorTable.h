// The outcome of downloads and the message of every outcome code.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "quenlo/quenlo.h"

// The code written last by whichever download thread wrote last; 0 at load. Never reset by a
// new download. Writers that have a detail to go with the code use SetOutcome.
extern std::atomic<std::int32_t> g_nErrorCode;

// Writes `nErrorCode` to g_nErrorCode and `detail` as the last outcome's detail, as one step:
// a reader of ErrorDetail never sees the detail of another outcome than the code it read last
// when both were written by SetOutcome. Any thread.
void SetOutcome(std::int32_t nErrorCode, const std::string& detail);

// Writes `detail` as the last outcome's detail and leaves the code as it is: for an outcome that
// sets no code (GetRealDownloadUrl). Any thread.
void SetOutcomeDetail(const std::string& detail);

// The one line saying why the last outcome written by SetOutcome came about; empty at load or
// when there was nothing to add. Any thread.
std::string ErrorDetail();

// The English message of `nErrorCode`; "Error code that does not exist" outside 0 to 7, 9
// and 10.
// Any thread: the table is read-only.
const std::string& ErrorMessage(std::int32_t nErrorCode);
