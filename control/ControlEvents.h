// The control's side of a download's reports: outcomes go to g_nErrorCode and its detail and to
// the starting control's own outcome, events to the sinks of that control while it lives, on the
// reporting thread.
#pragma once

#include <memory>

#include "engine/DownloadEvents.h"

class ControlLink;

// A new implementation for one job started by the control of `link`; null when memory runs out.
// Any thread.
std::shared_ptr<DownloadEvents> ControlDownloadEvents(std::shared_ptr<ControlLink> link);
