// The download of the latest StartDownload, which StopDownload reaches.
#pragma once

#include <memory>

class CDownloadJob;

// The newest job; null before the first StartDownload. Host's thread only. Earlier jobs are
// freed once no thread of theirs needs them any more.
extern std::shared_ptr<CDownloadJob> g_pJob;
