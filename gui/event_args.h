// Reading the arguments of the control's events.
//
// Pure; any thread.
#pragma once

#include <cstdint>

#include "quenlo/automation.h"

namespace gui {

// A byte count from an event argument: a 64-bit integer (the "hyper" of DownloadProgress64), a
// 32-bit integer, or the text of a number. False when it is none of these.
bool event_count(const VARIANT& v, std::int64_t& out);

}  // namespace gui
