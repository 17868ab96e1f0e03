#include "engine/ResolveThread.h"

#include <memory>
#include <mutex>

#include "engine/DownloadJob.h"
#include "http/HttpGet.h"
#include "http/HttpSocket.h"
#include "http/ParseUrl.h"
#include "platform/ascii.h"
#include "platform/clock.h"

namespace {

// What one probe needs, copied from the job before the probe starts, and the lock under which
// it publishes its results into the job unless the caller has abandoned it.
struct ProbeRun {
  std::string url;
  std::int32_t from = 0;
  std::int32_t to = 0;
  ProxySettings proxy;
  std::string ca_file;

  std::mutex lock;
  CDownloadJob* job = nullptr;    // guarded by lock; null once abandoned
  CHttpSocket* socket = nullptr;  // guarded by lock: the probe's connection while it is open
  bool done = false;              // guarded by lock: the results are in the job

  bool finished() {
    std::lock_guard guard(lock);
    return done;
  }
};

void Abandon(ProbeRun& run) {
  std::lock_guard lock(run.lock);
  run.job = nullptr;
  if (run.socket != nullptr) run.socket->Abort();
}

}  // namespace

bool StatusBegins(std::int32_t nStatusCode, char digit) {
  return std::to_string(nStatusCode).front() == digit;
}

std::int32_t ParseContentLength(const std::string& text) {
  std::string_view rest = platform::ascii::skip_space(text);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '-') return 0;
  const platform::ascii::Decimal d = platform::ascii::read_decimal(rest, INT32_MAX);
  return d.overflow ? 0 : static_cast<std::int32_t>(d.value);
}

std::string RedirectTarget(const std::string& location, const std::string& server,
                           std::int32_t port, const std::string& object, bool secure) {
  ParsedUrl parts;
  ParseUrl(location, parts);
  if (!parts.strServer.empty()) return location;
  std::string target = (secure ? "https://" : "http://") + server;
  if (port != (secure ? 443 : 80)) target += ":" + std::to_string(port);
  if (location.empty() || location.front() == '/') return target + location;
  // A relative path replaces the last segment of the current object's path.
  const std::string path = object.substr(0, object.find('?'));
  const auto slash = path.rfind('/');
  return target + (slash == std::string::npos ? "/" : path.substr(0, slash + 1)) + location;
}

unsigned ResolveThreadProc(void* pParam) {
  std::unique_ptr<std::shared_ptr<ProbeRun>> owned(static_cast<std::shared_ptr<ProbeRun>*>(pParam));
  ProbeRun& run = **owned;

  CHttpSocket socket;
  {
    std::lock_guard lock(run.lock);
    if (run.job == nullptr) return 0;
    run.socket = &socket;
  }
  ParsedUrl url;
  ParseUrl(run.url, url);
  // The probe's wait is bounded by its caller, who aborts the socket when it gives up.
  OpenGet(socket, url, run.proxy, {run.from, run.to, {}}, 0, run.ca_file);

  const std::int32_t status = socket.GetStatusCode();
  std::string new_url;
  std::int32_t size = 0;
  std::string etag;
  std::string last_modified;
  std::string repr_digest;
  if (StatusBegins(status, '3')) {
    std::string location;
    socket.GetHeaderValue("Location", location);
    new_url = RedirectTarget(location, url.strServer, url.nPort, url.strObject,
                             url.nServiceType == URL_SERVICE_HTTPS);
  } else if (StatusBegins(status, '2')) {
    std::string length;
    socket.GetHeaderValue("Content-Length", length);
    size = ParseContentLength(length);
    socket.GetHeaderValue("ETag", etag);
    socket.GetHeaderValue("Last-Modified", last_modified);
    socket.GetHeaderValue("Repr-Digest", repr_digest);
  }

  {
    std::lock_guard lock(run.lock);
    run.socket = nullptr;
    if (run.job != nullptr) {
      SegmentTask& task = run.job->m_task;
      task.m_nStatusCode = status;
      if (StatusBegins(status, '3')) task.m_strUrl = new_url;
      if (StatusBegins(status, '2')) {
        task.m_nFileLength = size;
        task.m_strETag = etag;
        task.m_strLastModified = last_modified;
        task.m_strReprDigest = repr_digest;
      }
      run.done = true;
      run.job->Wake();
    }
  }
  socket.Close();
  return 0;
}

platform::WaitResult RunProbeAttempt(CDownloadJob& job, std::uint32_t nWaitMs) {
  auto run = std::make_shared<ProbeRun>();
  run->url = job.m_task.m_strUrl;
  run->from = job.m_task.m_nFrom;
  run->to = job.m_task.m_nTo;
  run->proxy = job.m_proxy;
  run->ca_file = job.m_strCaFile;
  run->job = &job;

  auto* param = new (std::nothrow) std::shared_ptr<ProbeRun>(run);
  if (param == nullptr) return platform::WaitResult::failed;
  const platform::ThreadHandle probe = platform::start_thread(ResolveThreadProc, param);
  if (!probe) {
    delete param;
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
  return run->finished() ? platform::WaitResult::signaled : platform::WaitResult::timeout;
}

std::string ResolveRealUrl(const std::string& sUrl, const std::string& sCaFile) {
  CDownloadJob job;
  job.m_strCaFile = sCaFile;
  job.m_task.m_strFileName.clear();
  job.m_task.m_strUrl = sUrl;
  job.m_task.m_nMaxTries = 10;
  job.m_task.m_nTimeout = 500;
  for (std::int32_t n = 1; n <= job.m_task.m_nMaxTries; ++n) {
    const platform::WaitResult result =
        RunProbeAttempt(job, static_cast<std::uint32_t>(job.m_task.m_nTimeout.load() + 500));
    if (result != platform::WaitResult::failed) {
      const std::int32_t status = job.m_task.m_nStatusCode.load();
      if ((StatusBegins(status, '2') && job.m_task.m_nFileLength.load() > 0) || status == 500) {
        break;
      }
    }
    job.m_task.m_nTimeout += 1000;
  }
  return job.m_task.m_strUrl;
}
