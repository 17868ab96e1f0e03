// The probe: one HTTP request for a job's URL on a thread of its own, whose answer tells the
// status, the file's size and, for a redirect, the next address. Callers run one probe per
// attempt and bound each by a timed wait; a probe that outlives its wait is abandoned at once:
// its connection is aborted and it changes the job no more.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/thread.h"

class CDownloadJob;
class CHttpSocket;

// Runs one probe attempt on `job` and waits for it at most `nWaitMs` clock milliseconds, or
// until the job's stop flag is raised (the job's Wake() makes the wait look). On its end the
// probe has stored m_task.m_nStatusCode (-1 when no answer header came), for a redirect to http
// or https the new m_task.m_strUrl (another scheme, or none, leaves it and says why), for a 2xx
// answer m_task.m_nFileLength (0 when the size is not usable), and m_probe: whether the size is
// known (or the reply's body is the file of unknown size), the validators, why the attempt did
// not succeed, whether its connection was refused and the answer's Retry-After. With the job's
// m_bKeepProbeConnection set, a 2xx answer whose body carries the file leaves its open
// connection in m_pProbeSocket (cleared at the start of every attempt). An abandoned attempt
// leaves the status and size and sets m_probe to say where it timed out. While it runs, the probe
// tells the job's events what it does ("resolving HOST", "connecting to HOST:PORT", "waiting for
// reply from HOST:PORT", "following redirect to URL"). Returns signaled when the probe ended,
// timeout when it was abandoned, failed when no thread could be started (m_probe.detail says
// so). Called by one thread at a time per job; `job` must outlive the call only.
platform::WaitResult RunProbeAttempt(CDownloadJob& job, std::uint32_t nWaitMs);

// True when `nStatusCode` written in decimal begins with `digit`.
bool StatusBegins(std::int32_t nStatusCode, char digit);

// The address `sUrl` finally answers from, following redirects with up to ten probe attempts
// whose waits for an answer grow from one to ten seconds; an attempt turned away is followed by
// the wait the probe's retry rules ask (engine/RetryPolicy.h). Always connects directly; https
// servers are verified against the system's trust store and `sCaFile` (when not empty). *pDetail
// (when given) is empty when a 2xx reply of known size (0 included), or one whose body is a file of
// unknown size, was reached, otherwise why not.
// Any thread; blocks.
std::string ResolveRealUrl(const std::string& sUrl, const std::string& sCaFile = {},
                           std::string* pDetail = nullptr);

// The probe thread. pParam: a heap-allocated std::shared_ptr<ProbeRun>, owned by the thread.
unsigned ResolveThreadProc(void* pParam);

// Reads a "Content-Length" value: decimal digits after optional white space and sign. A value
// that is negative, not a number or 2^63 or more is no usable size and gives 0.
std::int64_t ParseContentLength(const std::string& text);

// The address a redirect found at `base` leads to: `location` resolved against `base` as a URL
// reference (absolute, scheme-relative, absolute path, relative path, dot segments). Empty for
// an empty `location`: a redirect without a target. The target may be of any scheme; the probe
// follows http and https only.
std::string RedirectTarget(const std::string& location, const std::string& base);

// "HTTP 404 Not Found from URL": the status of `socket`'s reply with its reason phrase as the
// server sent it (escaped and bounded as ServerText makes it), and the address `url` that gave
// it.
std::string ReplyStatusDetail(const CHttpSocket& socket, std::int32_t status,
                              const std::string& url);

// `url` fit for a detail line: any "user:password@" dropped from its authority.
std::string UrlForDetail(const std::string& url);
