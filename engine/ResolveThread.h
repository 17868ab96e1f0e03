// The probe: one HTTP request for a job's URL on a thread of its own, whose answer tells the
// status, the file's size and, for a redirect, the next address. Callers run one probe per
// attempt and bound each by a timed wait; a probe that outlives its wait is abandoned at once:
// its connection is aborted and it changes the job no more.
#pragma once

#include <cstdint>
#include <string>

#include "platform/thread.h"

class CDownloadJob;

// Runs one probe attempt on `job` and waits for it at most `nWaitMs` clock milliseconds, or
// until the job's stop flag is raised (the job's Wake() makes the wait look). On its end the
// probe has stored m_task.m_nStatusCode (-1 when no answer header came), for a redirect the new
// m_task.m_strUrl, and for a 2xx answer m_task.m_nFileLength (0 when the size is not usable).
// Returns signaled when the probe ended, timeout when it was abandoned, failed when no thread
// could be started. Called by one thread at a time per job; `job` must outlive the call only.
platform::WaitResult RunProbeAttempt(CDownloadJob& job, std::uint32_t nWaitMs);

// True when `nStatusCode` written in decimal begins with `digit`.
bool StatusBegins(std::int32_t nStatusCode, char digit);

// The address `sUrl` finally answers from, following redirects with up to ten probe attempts
// whose waits grow from one to ten seconds. Always connects directly; https servers are
// verified against the system's trust store and `sCaFile` (when not empty). Any thread; blocks.
std::string ResolveRealUrl(const std::string& sUrl, const std::string& sCaFile = {});

// The probe thread. pParam: a heap-allocated std::shared_ptr<ProbeRun>, owned by the thread.
unsigned ResolveThreadProc(void* pParam);

// Reads a "Content-Length" value: decimal digits after optional white space and sign. A value
// that is negative, not a number or 2^31 or more is no usable size and gives 0.
std::int32_t ParseContentLength(const std::string& text);

// The address a redirect leads to: `location` as it is when absolute; otherwise joined to the
// current URL's scheme (`secure`: https) and server (with its port when not the scheme's
// default) and, for a path that does not begin with "/", to the directory of the current object.
std::string RedirectTarget(const std::string& location, const std::string& server,
                           std::int32_t port, const std::string& object, bool secure = false);
