#include "engine/ResolveThread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>

#include "engine/DownloadJob.h"
#include "engine/RetryPolicy.h"
#include "http/HeaderFields.h"
#include "http/HttpGet.h"
#include "http/HttpSocket.h"
#include "http/ParseUrl.h"
#include "http/UrlReference.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"

namespace {

// What one probe needs, copied from the job before the probe starts, and the lock under which
// it publishes its results into the job unless the caller has abandoned it.
struct ProbeRun {
  std::string url;
  GetRange range;
  ProxySettings proxy;
  std::string ca_file;
  bool keep_connection = false;  // a 2xx answer that carries the file leaves its connection open
  std::shared_ptr<DownloadEvents> events;  // may be null: nobody listens

  platform::Mutex lock;
  CDownloadJob* job GUARDED_BY(lock) = nullptr;    // null once abandoned
  CHttpSocket* socket GUARDED_BY(lock) = nullptr;  // the probe's connection while it is open
  bool done GUARDED_BY(lock) = false;              // the results are in the job
  std::string stage GUARDED_BY(lock);              // what the probe is doing ("resolving ...")

  bool finished() {
    platform::MutexLock guard(lock);
    return done;
  }

  // Notes what the probe does now and tells the listener, unless the probe has been abandoned.
  void Enter(std::string what) {
    {
      platform::MutexLock guard(lock);
      if (job == nullptr) return;
      stage = what;
    }
    if (events) events->State(what);
  }
};

void Abandon(ProbeRun& run) {
  platform::MutexLock lock(run.lock);
  run.job = nullptr;
  if (run.socket != nullptr) run.socket->Abort();
}

// "HOST:PORT" as a detail names a peer.
std::string Endpoint(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// True for a dotted-quad IPv4 address or a bracketed or colon-holding IPv6 literal: nothing to
// resolve.
bool IsAddressLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  for (char c : host) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return !host.empty();
}

// The status line of a header block without its line end ("HTTP/1.1 404 Not Found"), as the
// server sent it.
std::string_view StatusLine(const CHttpSocket& socket) {
  const std::string_view block = socket.GetHeader();
  std::string_view line = block.substr(0, block.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string ReplyStatusDetail(const CHttpSocket& socket, std::int32_t status,
                              const std::string& url) {
  const std::string_view line = StatusLine(socket);
  // The reason phrase follows the version and the code; it is the server's text.
  const std::size_t code = line.find(' ');
  const std::size_t reason = code == std::string::npos ? code : line.find(' ', code + 1);
  std::string text = "HTTP " + std::to_string(status);
  if (reason != std::string::npos && reason + 1 < line.size()) {
    text += " " + ServerText(line.substr(reason + 1));
  }
  return text + " from " + UrlForDetail(url);
}

std::string UrlForDetail(const std::string& url) {
  // Drops "user:password@" from the authority: a detail may be shown or logged.
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t host = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", host), url.size());
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

bool StatusBegins(std::int32_t nStatusCode, char digit) {
  return std::to_string(nStatusCode).front() == digit;
}

std::int64_t ParseContentLength(const std::string& text) {
  std::string_view rest = platform::ascii::skip_space(text);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '-') return 0;
  const platform::ascii::Decimal d = platform::ascii::read_decimal(rest, INT64_MAX);
  return d.overflow ? 0 : d.value;
}

std::string RedirectTarget(const std::string& location, const std::string& base) {
  // No target named: nothing to follow (the server's root would be another file).
  if (location.empty()) return {};
  const std::string target = ResolveUrlReference(base, location);
  return target.empty() ? location : target;
}

unsigned ResolveThreadProc(void* pParam) {
  std::unique_ptr<std::shared_ptr<ProbeRun>> owned(static_cast<std::shared_ptr<ProbeRun>*>(pParam));
  ProbeRun& run = **owned;

  std::unique_ptr<CHttpSocket> owned_socket(new (std::nothrow) CHttpSocket);
  if (!owned_socket) return 0;  // the caller's wait runs out and says so
  CHttpSocket& socket = *owned_socket;
  {
    platform::MutexLock lock(run.lock);
    if (run.job == nullptr) return 0;
    run.socket = &socket;
  }
  ParsedUrl url;
  ParseUrl(run.url, url);
  const std::string dial_host = run.proxy.bUse ? run.proxy.strHost : url.strServer;
  const int dial_port = run.proxy.bUse ? run.proxy.nPort : url.nPort;
  const auto began = std::chrono::steady_clock::now();
  // The probe's wait is bounded by its caller, who aborts the socket when it gives up.
  const bool opened = OpenGet(socket, url, run.proxy, run.range, 0, run.ca_file, [&](GetStep step) {
                        if (step == GetStep::kResolving) {
                          if (!IsAddressLiteral(dial_host)) run.Enter("resolving " + dial_host);
                        } else if (step == GetStep::kConnecting) {
                          run.Enter("connecting to " + Endpoint(dial_host, dial_port));
                        } else {
                          run.Enter("waiting for reply from " + Endpoint(url.strServer, url.nPort));
                        }
                      }) != 0;

  std::int32_t status = socket.GetStatusCode();
  ProbeFindings found;
  found.reply_us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - began)
                       .count();
  std::string new_url;
  std::int64_t size = 0;
  std::string etag;
  std::string last_modified;
  std::string repr_digest;
  if (status < 0) {
    found.refused = socket.WasRefused();
  } else {
    socket.GetHeaderValue("Retry-After", found.retry_after);
  }
  if (!opened || status < 0) {
    found.detail = socket.GetErrorDetail();
    if (found.detail.empty()) found.detail = "no reply from " + UrlForDetail(run.url);
  } else if (StatusBegins(status, '3')) {
    std::string location;
    socket.GetHeaderValue("Location", location);
    const std::string target = RedirectTarget(location, run.url);
    const std::string reply = ReplyStatusDetail(socket, status, run.url);
    // A redirect that cannot be followed is a failed attempt; the address stays.
    if (target.empty()) {
      found.detail = "redirect without a target: " + reply;
    } else if (!IsFetchedScheme(target)) {
      const std::string scheme = UrlScheme(target);
      found.detail = "redirect to the unsupported scheme " +
                     (scheme.empty() ? std::string("(none)") : ServerText(scheme)) + ": " + reply +
                     " to " + ServerText(UrlForDetail(target));
    } else {
      new_url = target;
      found.detail = reply + " redirecting to " + ServerText(UrlForDetail(new_url));
      run.Enter("following redirect to " + ServerText(UrlForDetail(new_url)));
    }
  } else if (StatusBegins(status, '2')) {
    socket.GetHeaderValue("ETag", etag);
    socket.GetHeaderValue("Last-Modified", last_modified);
    socket.GetHeaderValue("Repr-Digest", repr_digest);
    const std::string fault = HeaderFault(socket.GetHeader());
    const ContentLength length = socket.GetContentLength();
    const TransferCoding coding = ReadTransferCoding(socket.GetHeader());
    if (!fault.empty()) {
      found.detail = "unusable reply from " + UrlForDetail(run.url) + ": " + fault;
    } else if (status == 204 || status == 205) {
      // No content, by the status alone (whatever length or coding comes with it): the file is
      // empty.
      found.size_known = true;
    } else if (coding == TransferCoding::kUnsupported) {
      found.detail =
          "unusable reply from " + UrlForDetail(run.url) + ": unsupported Transfer-Encoding";
    } else if (status == 206) {
      // Asked with a range: Content-Range names the file's size and what the body carries.
      std::string value;
      ContentRange range;
      socket.GetHeaderValue("Content-Range", value);
      const GetRange& asked = run.range;
      if (!ReadContentRange(value, &range) || range.first < 0) {
        found.detail = "206 without a usable Content-Range from " + UrlForDetail(run.url);
        found.ask_without_range = true;
      } else if (!asked.bExplicit || range.first != asked.nFrom || range.last < range.first ||
                 range.last >= range.total ||
                 (asked.nTo >= asked.nFrom && range.last > asked.nTo)) {
        found.detail = "206 for bytes " + ServerText(value) + " from " + UrlForDetail(run.url) +
                       " that were not asked";
        found.ask_without_range = true;
      } else {
        size = range.total;
        found.size_known = true;
        found.body_offset = range.first;
      }
    } else if (coding == TransferCoding::kChunked || length.kind == ContentLength::kNone) {
      // The body is the file; only its end tells its size.
      found.size_unknown = true;
      found.read_to_close = coding != TransferCoding::kChunked;
    } else if (length.kind != ContentLength::kValid) {
      found.detail = "no size in the reply from " + UrlForDetail(run.url);
    } else {
      size = length.value;
      found.size_known = true;
      // The whole file answers a request for a part of it.
      found.ranges_ignored = run.range.bExplicit;
    }
  } else if (status == 416 && run.range.bExplicit) {
    // The asked range lies past the file's end: "bytes */SIZE" still tells the size.
    std::string value;
    ContentRange range;
    socket.GetHeaderValue("Content-Range", value);
    if (ReadContentRange(value, &range) && range.first < 0 && range.total >= 0) {
      socket.GetHeaderValue("ETag", etag);
      socket.GetHeaderValue("Last-Modified", last_modified);
      status = 200;
      size = range.total;
      found.size_known = true;
    } else {
      found.detail = ReplyStatusDetail(socket, status, run.url);
      found.ask_without_range = true;
    }
  } else {
    found.detail = ReplyStatusDetail(socket, status, run.url);
  }

  {
    platform::MutexLock lock(run.lock);
    run.socket = nullptr;
    if (run.job != nullptr) {
      SegmentTask& task = run.job->m_task;
      task.m_nStatusCode = status;
      if (StatusBegins(status, '3') && !new_url.empty()) task.m_strUrl = new_url;
      if (StatusBegins(status, '2')) {
        task.m_nFileLength = size;
        task.m_strETag = etag;
        task.m_strLastModified = last_modified;
        task.m_strReprDigest = repr_digest;
      }
      // A body worth fetching goes on as the first transfer instead of a new connection.
      const bool carries_file =
          found.size_unknown || (found.size_known && size > 0 && socket.GetStatusCode() != 416);
      if (run.keep_connection && carries_file) run.job->m_pProbeSocket = std::move(owned_socket);
      run.job->m_probe = std::move(found);
      run.done = true;
      run.job->Wake();
    }
  }
  if (owned_socket) owned_socket->Close();
  return 0;
}

platform::WaitResult RunProbeAttempt(CDownloadJob& job, std::uint32_t nWaitMs) {
  auto run = std::make_shared<ProbeRun>();
  run->url = job.m_task.m_strUrl;
  run->range = {job.m_task.m_nFrom, job.m_task.m_nTo, {}, false};
  if (job.m_probeRange.bExplicit) run->range = job.m_probeRange;
  run->proxy = job.m_proxy;
  run->ca_file = job.m_strCaFile;
  run->keep_connection = job.m_bKeepProbeConnection;
  job.m_pProbeSocket.reset();
  run->events = job.m_pEvents;
  {
    platform::MutexLock lock(run->lock);
    run->job = &job;
  }

  auto* param = new (std::nothrow) std::shared_ptr<ProbeRun>(run);
  if (param == nullptr) {
    job.m_probe.detail = "out of memory for the probe";
    return platform::WaitResult::failed;
  }
  const platform::ThreadHandle probe = platform::start_thread(ResolveThreadProc, param);
  if (!probe) {
    delete param;
    job.m_probe.detail = "cannot start the probe thread";
    return platform::WaitResult::failed;
  }

  // The attempt is over once the probe has put its results into the job; closing its connection
  // afterwards is its own affair.
  const std::uint32_t deadline = platform::tick_count() + nWaitMs;
  for (;;) {
    if (run->finished()) return platform::WaitResult::signaled;
    const auto left = static_cast<std::int32_t>(deadline - platform::tick_count());
    if (left <= 0 || job.m_bStop.load() != FALSE) break;
    job.WaitForWake(static_cast<std::uint32_t>(left));
  }
  Abandon(*run);
  // The probe may have finished between the last look and the abandonment; its results stand.
  if (run->finished()) return platform::WaitResult::signaled;
  {
    platform::MutexLock lock(run->lock);
    const std::string stage = run->stage.empty() ? "starting" : run->stage;
    job.m_probe = ProbeFindings{};
    job.m_probe.detail =
        job.m_bStop.load() != FALSE ? "stopped while " + stage : "timed out " + stage;
  }
  return platform::WaitResult::timeout;
}

std::string ResolveRealUrl(const std::string& sUrl, const std::string& sCaFile,
                           std::string* pDetail) {
  CDownloadJob job(sCaFile);
  job.m_task.m_strFileName.clear();
  job.m_task.m_strUrl = sUrl;
  job.m_task.m_nMaxTries = kDefaultMaxTries;
  job.m_task.m_nTimeout = 500;
  RetryPolicy retry(RetryPath::kProbe, job.m_task.m_nMaxTries);
  while (retry.AttemptsLeft()) {
    const platform::WaitResult result =
        RunProbeAttempt(job, static_cast<std::uint32_t>(job.m_task.m_nTimeout.load() + 500));
    AttemptOutcome outcome;  // an attempt whose thread could not start had no answer
    if (result != platform::WaitResult::failed) {
      const std::int32_t status = job.m_task.m_nStatusCode.load();
      if (StatusBegins(status, '2') && (job.m_probe.size_known || job.m_probe.size_unknown)) {
        job.m_probe.detail.clear();
        break;
      }
      outcome.status = status;
      outcome.refused = job.m_probe.refused;
      outcome.retry_after = job.m_probe.retry_after;
    }
    const RetryStep step = retry.After(outcome, static_cast<std::int64_t>(std::time(nullptr)));
    if (step.ends) break;
    // On the caller's thread, when the probe's rules ask for a wait.
    if (step.wait_ms > 0) platform::sleep_ms(step.wait_ms);
    job.m_task.m_nTimeout += step.timeout_raise_ms;
  }
  if (pDetail != nullptr) *pDetail = job.m_probe.detail;
  return job.m_task.m_strUrl;
}
