// The segment worker: fetches one byte range of the file, writes every block at its own offset
// and stores its position in the record after every block, so an interrupted download resumes
// from the last block written.
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/DownloadJob.h"
#include "engine/ResolveThread.h"
#include "http/HttpSocket.h"
#include "http/ParseUrl.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "quenlo/quenlo.h"
#include "records/RecordLayout.h"
#include "records/RegistryKey.h"

namespace {

// The offset at which a 2xx answer's body starts: a 206 tells it in "Content-Range"
// ("bytes FIRST-LAST/LENGTH"), any other 2xx carries the file from its first byte. -1 when a 206
// does not say where it starts.
std::int64_t BodyOffset(CHttpSocket& socket, std::int32_t status) {
  if (status != 206) return 0;
  std::string range;
  socket.GetHeaderValue("Content-Range", range);
  std::size_t i = 0;
  while (i < range.size() && range[i] == ' ') ++i;
  if (range.compare(i, 5, "bytes") != 0) return -1;
  i += 5;
  while (i < range.size() && range[i] == ' ') ++i;
  const platform::ascii::Decimal first =
      platform::ascii::read_decimal(std::string_view(range).substr(i), INT32_MAX);
  i += first.length;
  if (first.overflow || first.length == 0 || i >= range.size() || range[i] != '-') return -1;
  return first.value;
}

class SegmentWorker {
 public:
  explicit SegmentWorker(WorkerStart& start)
      : job_(*start.job), task_(*start.task), run_(*start.run), index_(task_.m_nIndex),
        break_name_(BreakLengthName(index_)),
        to_name_(ToLengthName(index_)) {}

  void Run();

 private:
  // Runs `write` under the run's lock unless the worker has been stopped. False when stopped.
  template <typename Fn>
  bool Locked(Fn&& write) {
    std::lock_guard lock(run_.lock);
    if (run_.stopped) return false;
    write();
    return true;
  }

  // Ends the download with `code`: the file cannot be allocated, opened or written.
  void Fail(std::int32_t code);
  // One connection attempt from the current position. False when the worker must end now
  // (stopped, or the file failed).
  bool Attempt();
  // Receives the body of an accepted answer that starts at `body_offset`. False as for Attempt.
  bool ReceiveBody(CHttpSocket& socket, std::int64_t body_offset);

  CDownloadJob& job_;
  SegmentTask& task_;
  WorkerRun& run_;
  const int index_;
  const std::string break_name_;
  const std::string to_name_;

  std::uint32_t timeout_ = 0;
  std::int32_t position_ = 0;
  std::int32_t end_ = 0;
  std::int32_t stop_ = 0;  // exclusive end of the range: the worker is done at this offset
  std::int64_t received_ = 0;
  bool ticking_ = false;
  std::uint32_t start_tick_ = 0;
  CRegistryKey record_;
  platform::File* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
};

void SegmentWorker::Fail(std::int32_t code) {
  Locked([&] {
    job_.Events().Outcome(code, "");
    std::int32_t none = 0;
    job_.m_nWorkerError.compare_exchange_strong(none, code);
    job_.ReleaseSegmentFile(index_);
    job_.Wake();
  });
}

void SegmentWorker::Run() {
  timeout_ = static_cast<std::uint32_t>(std::max(0, job_.m_task.m_nTimeout.load()));
  position_ = task_.m_nBreak.load();
  end_ = task_.m_nTo;
  const std::int32_t length = task_.m_nFileLength.load();
  stop_ = SegmentStopOffset(index_, end_, length);
  if (!Locked([&] {
        job_.m_nTotalLength = length;
        job_.m_segs[index_].m_nTo = end_;
      })) {
    return;
  }
  record_.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey);

  buffer_.reset(new (std::nothrow) char[RECEIVE_BLOCK_SIZE]);
  if (!buffer_) {
    Fail(ERR_NO_MEMORY);
    return;
  }
  // Opened before it is entered in the job's table: a stop that comes while the open is slow
  // finds nothing to release, and this worker closes what it opened.
  std::unique_ptr<platform::File> file =
      job_.m_pFileSystem->open(task_.m_strFileName, platform::File::kWrite, nullptr);
  if (!file) {
    Fail(ERR_FILE_OPEN);
    return;
  }
  if (!Locked([&] {
        file_ = file.release();
        job_.m_pSegmentFile[index_] = file_;
      })) {
    return;
  }

  if (position_ >= stop_) {
    // Finished before: nothing to fetch.
    if (!Locked([&] { job_.m_segs[index_].m_nCurrent = position_; })) return;
  } else {
    for (std::int32_t attempt = 1; attempt <= task_.m_nMaxTries && position_ < stop_; ++attempt) {
      if (!Attempt()) return;
    }
  }

  record_.CloseKey();
  Locked([&] {
    job_.ReleaseSegmentFile(index_);
    task_.m_nEndTick = platform::tick_count();
    task_.m_bRunning = FALSE;
    job_.Wake();
  });
}

bool SegmentWorker::Attempt() {
  ParsedUrl url;
  ParseUrl(task_.m_strUrl, url);
  CHttpSocket socket;
  socket.m_bUseProxy = job_.m_bUseProxy;
  socket.m_bSecure = url.nServiceType == URL_SERVICE_HTTPS ? TRUE : FALSE;
  socket.m_strCaFile = job_.m_strCaFile;
  socket.BuildRequest(url.strServer, url.strObject, position_, end_, url.nPort);
  if (!Locked([&] { run_.socket = &socket; })) return false;
  // Whatever happens below, the run forgets the connection before it goes.
  struct Forget {
    WorkerRun& run;
    ~Forget() {
      std::lock_guard lock(run.lock);
      run.socket = nullptr;
    }
  } forget{run_};

  socket.Close();
  socket.Create();
  // The connect, the TLS handshake and the answer header are each awaited no longer than any
  // later receive.
  socket.SetTimeout(timeout_);
  if (job_.m_bUseProxy != FALSE) {
    socket.Connect(job_.m_strProxyHost, job_.m_nProxyPort, url.strServer, url.nPort);
  } else {
    socket.Connect(url.strServer, url.nPort, url.strServer, url.nPort);
  }
  socket.SendRequest();

  const std::int32_t status = socket.GetStatusCode();
  if (!Locked([&] { task_.m_nStatusCode = status; })) return false;
  bool keep_going = true;
  if (StatusBegins(status, '2')) {
    const std::int64_t body_offset = position_ > 0 ? BodyOffset(socket, status) : 0;
    // A body that starts past the position would put bytes at the wrong offsets: not accepted.
    if (body_offset >= 0 && body_offset <= position_) keep_going = ReceiveBody(socket, body_offset);
  }
  socket.Close();
  return keep_going;
}

bool SegmentWorker::ReceiveBody(CHttpSocket& socket, std::int64_t body_offset) {
  if (!Locked([&] { job_.m_segs[index_].m_bStarted = TRUE; })) return false;
  if (!ticking_) {
    ticking_ = true;
    start_tick_ = platform::tick_count();
  }
  // A server that ignored the range sends bytes before the position: read past them.
  std::int64_t skip = position_ - body_offset;
  char* const buffer = buffer_.get();
  while (position_ < stop_) {
    const std::int64_t wanted = skip > 0 ? skip : std::int64_t{stop_} - position_;
    const int size = static_cast<int>(std::min<std::int64_t>(wanted, RECEIVE_BLOCK_SIZE));
    const int got = socket.Receive(buffer, size);
    const std::uint32_t now = platform::tick_count();
    if (got <= 0) break;
    if (skip > 0) {
      skip -= got;
      continue;
    }
    bool written = true;
    const bool live = Locked([&] {
      if (!file_->write_at(position_, buffer, static_cast<std::size_t>(got))) {
        written = false;
        return;
      }
      position_ += got;
      received_ += got;
      task_.m_nBreak = position_;
      std::uint32_t elapsed = now - start_tick_;
      if (elapsed == 0) elapsed = 10;
      const float speed = static_cast<float>(received_) / (static_cast<float>(elapsed) * 0.001f);
      job_.m_segs[index_].m_nCurrent = position_;
      record_.SetStringValue(break_name_, FormatLong(position_));
      record_.SetStringValue(to_name_, FormatLong(end_));
      if (index_ == 0) {
        char bps[48];
        std::snprintf(bps, sizeof bps, "%.0f", static_cast<double>(speed));
        record_.SetStringValue(kValueBps0, bps);
      }
    });
    if (!live) return false;
    if (!written) {
      Fail(ERR_FILE_OPEN);
      return false;
    }
  }
  return true;
}

}  // namespace

unsigned SegmentThreadProc(void* pParam) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(pParam));
  SegmentWorker worker(*start);
  worker.Run();
  return 0;
}
