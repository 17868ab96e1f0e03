// The control's side of a download's reports: outcomes go to g_nErrorCode and its detail, events
// to the sinks of the current control (AcquireControl), on the reporting thread.
#pragma once

#include <memory>

#include "engine/DownloadEvents.h"

// The one process-wide implementation the control gives every job it starts. Any thread.
std::shared_ptr<DownloadEvents> ControlDownloadEvents();
