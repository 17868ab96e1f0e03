#include "engine/OneConnection.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/ResolveThread.h"
#include "http/ChunkedDecoder.h"
#include "http/HeaderFields.h"
#include "http/HttpGet.h"
#include "http/HttpSocket.h"
#include "http/ParseUrl.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "quenlo/quenlo.h"
#include "records/RecordLayout.h"
#include "records/RegistryKey.h"

namespace {

// How an answer's body ends.
struct Framing {
  bool chunked = false;      // at the last chunk
  std::int64_t length = -1;  // after this many bytes; -1: at the server's close (unless chunked)
};

// The framing of a 2xx answer whose header has no fault: chunks, a Content-Length, or the close.
Framing FramingOf(const CHttpSocket& socket) {
  Framing framing;
  framing.chunked = ReadTransferCoding(socket.GetHeader()) == TransferCoding::kChunked;
  const ContentLength length = socket.GetContentLength();
  if (!framing.chunked && length.kind == ContentLength::kValid) framing.length = length.value;
  return framing;
}

// What one transfer thread shares with the rest of the job: its run's lock, its file and its
// end. The thread procedures below build on it.
class Transfer {
 public:
  explicit Transfer(WorkerStart& start)
      : job_(*start.job), task_(*start.task), run_(*start.run), index_(task_.m_nIndex) {}

 protected:
  template <typename Fn>
  bool Locked(Fn&& write) {
    return run_.IfRunning(std::forward<Fn>(write));
  }

  // Ends the download with `code`.
  void Fail(std::int32_t code, const std::string& detail) {
    Locked([&] {
      job_.Events().Outcome(code, detail);
      job_.SetWorkerError(code, detail);
      job_.ReleaseSegmentFile(index_);
      job_.Wake();
    });
  }

  // Opens the destination and enters it in the job's table; marks the segment accepted, so it
  // is never started again. False when stopped or the file failed.
  bool Open() {
    int error = 0;
    std::unique_ptr<platform::File> file =
        job_.m_pFileSystem->open(task_.m_strFileName, platform::File::kWrite, &error);
    if (!file) {
      Fail(ERR_FILE_OPEN,
           "cannot open " + task_.m_strFileName + ": " + platform::error_text(error));
      return false;
    }
    return Locked([&] {
      file_ = file.release();
      job_.m_pSegmentFile[index_] = file_;
      job_.m_segs[index_].m_bStarted = TRUE;
    });
  }

  // The orderly end: the file released, the task no longer running.
  void End() {
    Locked([&] {
      job_.ReleaseSegmentFile(index_);
      task_.m_nEndTick = platform::tick_count();
      task_.m_bRunning = FALSE;
      job_.Wake();
    });
  }

  // Opens a new GET of the task's URL for `range` on `socket`, registered with the run so a
  // stop aborts it. False when stopped.
  bool Connect(CHttpSocket& socket, const GetRange& range) {
    if (!Register(socket)) return false;
    ParsedUrl url;
    ParseUrl(task_.m_strUrl, url);
    OpenGet(socket, url, job_.m_proxy, range, Timeout(), job_.m_strCaFile);
    const std::int32_t status = socket.GetStatusCode();
    return Locked([&] { task_.m_nStatusCode = status; });
  }

  // Registers a connection opened elsewhere (the probe's) with the run and bounds its receives.
  bool Adopt(CHttpSocket& socket) {
    socket.SetTimeout(static_cast<std::int32_t>(Timeout()));
    return Register(socket);
  }

  // Enters `socket` as the run's connection, so a stop aborts it. False when stopped.
  bool Register(CHttpSocket& socket) {
    platform::MutexLock lock(run_.lock);
    if (run_.stopped) return false;
    run_.socket = &socket;
    return true;
  }

  void Forget() {
    platform::MutexLock lock(run_.lock);
    run_.socket = nullptr;
  }

  void Note(const std::string& why) {
    Locked([&] { task_.m_strLastError = why; });
  }

  std::uint32_t Timeout() const {
    return static_cast<std::uint32_t>(std::max(0, job_.m_task.m_nTimeout.load()));
  }

  CDownloadJob& job_;
  SegmentTask& task_;
  WorkerRun& run_;
  const int index_;
  platform::File* file_ = nullptr;  // entered in the job's table; used under run_.lock
};

// --- A reply of unknown size ---

class UnknownSizeTransfer : public Transfer {
 public:
  explicit UnknownSizeTransfer(WorkerStart& start)
      : Transfer(start), probe_socket_(std::move(start.socket)) {}

  void Run() {
    buffer_.reset(new (std::nothrow) char[RECEIVE_BLOCK_SIZE]);
    if (!buffer_) {
      Fail(ERR_NO_MEMORY, "out of memory for a receive buffer");
      return;
    }
    if (!Open()) return;
    platform::FileInfo info;
    device_ =
        job_.m_pFileSystem->stat(task_.m_strFileName, &info, nullptr) && info.character_device;
    for (std::int32_t attempt = 1; attempt <= task_.m_nMaxTries; ++attempt) {
      std::unique_ptr<CHttpSocket> socket = std::move(probe_socket_);
      bool ready = false;
      if (socket) {
        ready = Adopt(*socket);
        if (!ready) return;
      } else {
        socket.reset(new (std::nothrow) CHttpSocket);
        if (!socket) {
          Fail(ERR_NO_MEMORY, "out of memory for a connection");
          return;
        }
        if (!Connect(*socket, {})) return;
        ready = Usable(*socket);
      }
      const Result result = ready ? Body(*socket) : Result::kRetry;
      Forget();
      socket->Close();
      if (result == Result::kStopped) return;
      if (result == Result::kDone) break;
    }
    End();
  }

 private:
  enum class Result { kDone, kRetry, kStopped };

  // An answer of a later attempt: a 2xx whose body is the whole file.
  bool Usable(CHttpSocket& socket) {
    const int status = socket.GetStatusCode();
    if (!StatusBegins(status, '2')) {
      Note(socket.GetErrorDetail().empty() ? "answer " + std::to_string(status)
                                           : socket.GetErrorDetail());
      return false;
    }
    std::string fault = HeaderFault(socket.GetHeader());
    if (fault.empty() && ReadTransferCoding(socket.GetHeader()) == TransferCoding::kUnsupported) {
      fault = "unsupported Transfer-Encoding";
    }
    if (fault.empty() && (status == 204 || status == 205 || status == 206)) {
      fault = "answer " + std::to_string(status) + " is not the whole file";
    }
    if (!fault.empty()) Note(fault);
    return fault.empty();
  }

  // Reads the body from byte 0 to its end, writing it as it comes.
  Result Body(CHttpSocket& socket) {
    const Framing framing = FramingOf(socket);
    CChunkedDecoder decoder;
    std::int64_t at = 0;
    if (!Locked([&] { job_.m_nStreamBytes = 0; })) return Result::kStopped;
    char* const buffer = buffer_.get();
    for (;;) {
      if (framing.length >= 0 && at >= framing.length) break;
      const std::int64_t want =
          framing.length >= 0 ? std::min<std::int64_t>(framing.length - at, RECEIVE_BLOCK_SIZE)
                              : RECEIVE_BLOCK_SIZE;
      const int got = socket.Receive(buffer, static_cast<int>(want));
      if (got == 0 && !framing.chunked && framing.length < 0) break;  // the server's close
      if (got <= 0) {
        Note("the connection ended after " + std::to_string(at) + " bytes" +
             (framing.chunked       ? " before the last chunk"
              : framing.length >= 0 ? " of " + std::to_string(framing.length)
                                    : std::string()) +
             (socket.GetErrorDetail().empty() ? "" : ": " + socket.GetErrorDetail()));
        return Result::kRetry;
      }
      std::int64_t payload = got;
      if (framing.chunked) {
        payload = static_cast<std::int64_t>(decoder.Decode(buffer, static_cast<std::size_t>(got)));
        if (decoder.Failed()) {
          Note("chunked body: " + decoder.Error());
          return Result::kRetry;
        }
      }
      if (payload > 0 && !Write(at, buffer, payload)) return Result::kStopped;
      at += payload;
      if (framing.chunked && decoder.Done()) break;
    }
    // An earlier attempt may have written further: the file ends where this body ended.
    bool cut = true;
    int error = 0;
    if (!Locked([&] {
          if (!device_ && written_ > at) {
            cut = file_->set_length(at);
            if (!cut) error = file_->error();
          }
        })) {
      return Result::kStopped;
    }
    if (!cut) {
      Fail(ERR_FILE_OPEN,
           "cannot write " + task_.m_strFileName + ": " + platform::error_text(error));
      return Result::kStopped;
    }
    Locked([&] {
      job_.m_bStreamUnverified = !framing.chunked && framing.length < 0;
      job_.m_bStreamComplete = true;
    });
    return Result::kDone;
  }

  bool Write(std::int64_t at, const char* data, std::int64_t size) {
    bool written = true;
    int error = 0;
    if (!Locked([&] {
          written = file_->write_at(at, data, static_cast<std::size_t>(size));
          if (!written) {
            error = file_->error();
            return;
          }
          written_ = std::max(written_, at + size);
          job_.m_nStreamBytes = at + size;
        })) {
      return false;
    }
    if (!written) {
      Fail(ERR_FILE_OPEN,
           "cannot write " + task_.m_strFileName + ": " + platform::error_text(error));
      return false;
    }
    return true;
  }

  std::unique_ptr<CHttpSocket> probe_socket_;
  std::unique_ptr<char[]> buffer_;
  bool device_ = false;       // a character device: written as it is, never cut
  std::int64_t written_ = 0;  // the furthest byte any attempt wrote
};

unsigned UnknownSizeThreadProc(void* pParam) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(pParam));
  UnknownSizeTransfer(*start).Run();
  return 0;
}

}  // namespace

bool StartUnknownSizeTransfer(const std::shared_ptr<CDownloadJob>& job, int index,
                              std::unique_ptr<CHttpSocket> socket) {
  return StartWorkerThread(job, index, UnknownSizeThreadProc, std::move(socket), 0);
}
