// The download of the latest StartDownload of any control in the process.
#pragma once

#include <memory>

class CDownloadJob;

// The newest job of the process; null before the first StartDownload. Host's thread only. A
// control's StopDownload reaches that control's own newest job. Earlier jobs are freed once no
// thread or control of theirs needs them any more.
extern std::shared_ptr<CDownloadJob> g_pJob;
