#include "engine/OneConnection.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "engine/ResolveThread.h"
#include "engine/RetryPolicy.h"
#include "http/ChunkedDecoder.h"
#include "http/HeaderFields.h"
#include "http/HttpGet.h"
#include "http/HttpSocket.h"
#include "http/ParseUrl.h"
#include "platform/os/clock.h"
#include "platform/os/error_text.h"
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

// What an attempt on `socket` saw whose answer was not taken; its Retry-After goes into
// *retry_after, which the outcome refers to.
AttemptOutcome Unanswered(const CHttpSocket& socket, std::string* retry_after) {
  AttemptOutcome outcome;
  outcome.status = socket.GetStatusCode();
  outcome.refused = outcome.status < 0 && socket.WasRefused();
  if (outcome.status > 0) socket.GetHeaderValue("Retry-After", *retry_after);
  outcome.retry_after = *retry_after;
  return outcome;
}

// Waits `ms` clock milliseconds before the next attempt, or less when `run` is stopped. False
// when it has been stopped.
bool WaitToRetry(WorkerRun& run, std::uint32_t ms) {
  const std::uint32_t start = platform::tick_count();
  for (;;) {
    {
      platform::MutexLock lock(run.lock);
      if (run.stopped) return false;
    }
    const std::uint32_t spent = platform::tick_count() - start;
    if (spent >= ms) return true;
    run.wake.wait(ms - spent);
  }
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
    job_.FailWorker(run_, index_, code, detail);
  }

  // Opens the destination (for reading too when `read_back`: bytes already there are compared
  // with what the server sends) and enters it in the job's table; marks the segment accepted,
  // so it is never started again. False when stopped or the file failed.
  bool Open(bool read_back = false) {
    int error = 0;
    const unsigned mode = platform::File::kWrite | (read_back ? platform::File::kRead : 0u);
    std::unique_ptr<platform::File> file =
        job_.m_pFileSystem->open(task_.m_strFileName, mode, &error);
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
  bool Register(CHttpSocket& socket) { return run_.Attach(&socket); }

  void Forget() { run_.Detach(); }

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
    RetryPolicy retry(RetryPath::kOneConnection, task_.m_nMaxTries);
    while (retry.AttemptsLeft()) {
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
      std::string retry_after;
      AttemptOutcome outcome;
      if (ready) {
        outcome.status = socket->GetStatusCode();
        outcome.taken = true;
      } else {
        outcome = Unanswered(*socket, &retry_after);
      }
      const Result result = ready ? Body(*socket) : Result::kRetry;
      Forget();
      socket->Close();
      if (result == Result::kStopped) return;
      if (result == Result::kDone) break;
      const RetryStep step = retry.After(outcome, static_cast<std::int64_t>(std::time(nullptr)));
      if (step.ends) break;
      if (step.wait_ms > 0 && !WaitToRetry(run_, step.wait_ms)) return;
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

// --- The whole file of known size ---

// Judges the 2xx answer to a request for bytes `from` to the end of a file of `length` bytes
// whose probe saw `etag` and `last_modified`: where its body starts (*offset), or why it cannot
// be used. *changed tells that the answer is another file.
bool JudgeWholeFileAnswer(const CHttpSocket& socket, std::int64_t from, std::int64_t length,
                          const std::string& etag, const std::string& last_modified,
                          std::int64_t* offset, bool* changed, std::string* why) {
  *changed = false;
  const int status = socket.GetStatusCode();
  const std::string_view header = socket.GetHeader();
  if (!StatusBegins(status, '2')) {
    *why = socket.GetErrorDetail().empty() ? "answer " + std::to_string(status)
                                           : socket.GetErrorDetail();
    return false;
  }
  if (std::string fault = HeaderFault(header); !fault.empty()) {
    *why = fault;
    return false;
  }
  const TransferCoding coding = ReadTransferCoding(header);
  if (coding == TransferCoding::kUnsupported) {
    *why = "unsupported Transfer-Encoding";
    return false;
  }
  const ContentLength content_length = socket.GetContentLength();
  if (status == 206) {
    std::string value;
    ContentRange range;
    socket.GetHeaderValue("Content-Range", value);
    if (!ReadContentRange(value, &range) || range.first != from || range.last < range.first ||
        range.last >= length || range.total != length) {
      *why = "206 with Content-Range \"" + value + "\" when bytes " + std::to_string(from) + "-" +
             std::to_string(length - 1) + "/" + std::to_string(length) + " were asked";
      *changed = range.total >= 0 && range.total != length;
      return false;
    }
    if (coding == TransferCoding::kNone && content_length.kind == ContentLength::kValid &&
        content_length.value != range.last - range.first + 1) {
      *why = "206 whose Content-Length is not the length of its range";
      return false;
    }
    *offset = range.first;
    return true;
  }
  if (status == 204 || status == 205) {
    *why = "answer " + std::to_string(status) + " without a body";
    return false;
  }
  std::string their_etag;
  std::string their_date;
  socket.GetHeaderValue("ETag", their_etag);
  socket.GetHeaderValue("Last-Modified", their_date);
  const bool same = !etag.empty()            ? their_etag == etag
                    : !last_modified.empty() ? their_date == last_modified
                                             : true;
  if (!same || (coding == TransferCoding::kNone && content_length.kind == ContentLength::kValid &&
                content_length.value != length)) {
    *why = "a " + std::to_string(status) + " that is another file than the probe's";
    *changed = true;
    return false;
  }
  if (coding == TransferCoding::kNone && content_length.kind != ContentLength::kValid) {
    *why = "a " + std::to_string(status) + " without the file's size";
    return false;
  }
  *offset = 0;
  return true;
}

class WholeFile {
 public:
  WholeFile(CDownloadJob& job, WorkerRun& run, int index, platform::File* file,
            CRegistryKey& record)
      : job_(job), run_(run), index_(index), file_(file), record_(record) {}

  bool Run(CHttpSocket& first_socket, std::int64_t body_offset);

 private:
  struct Slot {
    std::int64_t position = 0;      // bytes below it are in the file and recorded
    std::int64_t written = 0;       // bytes below it are in the file
    std::int64_t taken = 0;         // bytes below it are in the file or gathered for it
    std::int64_t verify_from = -1;  // bytes from here to position are compared first; -1: none
    std::int64_t to = 0;            // the slot's stored end
    std::int64_t stop = 0;          // the slot's exclusive end
  };

  template <typename Fn>
  bool Locked(Fn&& write) {
    return run_.IfRunning(std::forward<Fn>(write));
  }
  void Fail(std::int32_t code, const std::string& detail) {
    job_.FailWorker(run_, index_, code, detail);
  }
  void Note(const std::string& why) {
    Locked([&] { job_.m_segTasks[index_].m_strLastError = why; });
  }

  bool Done() const {
    for (const Slot& slot : slots_) {
      if (slot.position < slot.stop) return false;
    }
    return true;
  }
  // The first byte still missing; the file's length when none is.
  std::int64_t FirstMissing() const {
    std::int64_t first = length_;
    for (const Slot& slot : slots_) {
      if (slot.position < slot.stop) {
        first = std::min(first, slot.verify_from >= 0 ? slot.verify_from : slot.taken);
      }
    }
    return first;
  }
  // Reads one answer's body from file offset `offset`. False when the worker must end now.
  bool Body(CHttpSocket& socket, std::int64_t offset);
  // Takes `size` payload bytes at file offset `at`. False as for Body.
  bool Take(std::int64_t at, const char* data, std::int64_t size);
  // Gathers `size` bytes for slot `index` at file offset `at`, writing a block once it is whole,
  // reaches the slot's end or does not go on from what is gathered. False as for Body.
  bool Gather(int index, std::int64_t at, const char* data, std::int64_t size);
  // Writes what is gathered. False as for Body.
  bool Flush();
  // Records every slot's bytes written below `confirmed`. False when stopped.
  bool Confirm(std::int64_t confirmed);

  CDownloadJob& job_;
  WorkerRun& run_;
  const int index_;
  platform::File* file_;
  CRegistryKey& record_;
  std::int64_t length_ = 0;
  Slot slots_[SEGMENT_COUNT];
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<char[]> compare_;
  // Bytes on their way to the file: `gathered_` of them for slot `gather_slot_` from file offset
  // `gather_from_`, the first taken at `gather_tick_`.
  std::unique_ptr<char[]> gather_;
  int gather_slot_ = -1;
  std::int64_t gather_from_ = 0;
  std::int64_t gathered_ = 0;
  std::uint32_t gather_tick_ = 0;
  bool ended_ = false;  // the file changed: no further attempt
};

bool WholeFile::Run(CHttpSocket& first_socket, std::int64_t body_offset) {
  const SegmentTask& own = job_.m_segTasks[index_];
  length_ = own.m_nFileLength.load();
  bool verify = false;
  for (int j = 0; j < SEGMENT_COUNT; ++j) {
    const SegmentTask& task = job_.m_segTasks[j];
    Slot& slot = slots_[j];
    slot.position = slot.written = slot.taken = task.m_nBreak.load();
    slot.to = task.m_nTo;
    slot.stop = SegmentStopOffset(j, slot.to, length_);
    if (task.m_nVerifyFrom >= 0 && task.m_nVerifyFrom < slot.position &&
        slot.position < slot.stop) {
      // The bytes just below the position pass by: they must be the destination's.
      slot.verify_from = task.m_nVerifyFrom;
      verify = true;
    }
  }
  buffer_.reset(new (std::nothrow) char[RECEIVE_BLOCK_SIZE]);
  gather_.reset(new (std::nothrow) char[WRITE_BLOCK_SIZE]);
  if (verify) compare_.reset(new (std::nothrow) char[RECEIVE_BLOCK_SIZE]);
  if (!buffer_ || !gather_ || (verify && !compare_)) {
    Fail(ERR_NO_MEMORY, "out of memory for a receive buffer");
    return false;
  }
  // Every segment is this worker's now: the progress update counts each from its position.
  if (!Locked([&] {
        job_.m_nTotalLength = length_;
        for (int j = 0; j < SEGMENT_COUNT; ++j) {
          job_.m_segs[j].m_nTo = slots_[j].to;
          job_.m_segs[j].m_nCurrent = slots_[j].position;
          job_.m_segs[j].m_bStarted = TRUE;
        }
      })) {
    return false;
  }
  first_socket.SetTimeout(static_cast<std::int32_t>(std::max(0, job_.m_task.m_nTimeout.load())));
  if (!Body(first_socket, body_offset)) return false;

  const std::string& etag = own.m_strETag;
  const std::string& date = own.m_strLastModified;
  const std::string if_range = !etag.empty() && etag.front() == '"' ? etag : date;
  // The first answer counts as the first attempt.
  RetryPolicy retry(RetryPath::kOneConnection, own.m_nMaxTries);
  AttemptOutcome first;
  first.status = first_socket.GetStatusCode();
  first.taken = true;
  RetryStep step = retry.After(first, static_cast<std::int64_t>(std::time(nullptr)));
  while (retry.AttemptsLeft() && !step.ends && !Done() && !ended_) {
    // No connection is held while waiting: the server may count them.
    if (step.wait_ms > 0 && !WaitToRetry(run_, step.wait_ms)) return false;
    CHttpSocket socket;
    if (!run_.Attach(&socket)) return false;
    WorkerRun::Attached forget{run_};
    ParsedUrl url;
    ParseUrl(own.m_strUrl, url);
    const std::int64_t from = FirstMissing();
    OpenGet(socket, url, job_.m_proxy, {from, length_ - 1, if_range, true},
            static_cast<std::uint32_t>(std::max(0, job_.m_task.m_nTimeout.load())),
            job_.m_strCaFile);
    std::int64_t offset = 0;
    bool changed = false;
    std::string why;
    std::string retry_after;
    AttemptOutcome outcome;
    outcome.status = socket.GetStatusCode();
    if (JudgeWholeFileAnswer(socket, from, length_, etag, date, &offset, &changed, &why)) {
      outcome.taken = true;
      if (!Body(socket, offset)) return false;
    } else if (changed) {
      ended_ = true;
      Locked([&] {
        job_.m_segTasks[index_].m_strLastError = why;
        job_.m_bServerFileChanged = TRUE;
        job_.Wake();
      });
    } else {
      outcome = Unanswered(socket, &retry_after);
      Note(why);
    }
    socket.Close();
    step = retry.After(outcome, static_cast<std::int64_t>(std::time(nullptr)));
  }
  return true;
}

bool WholeFile::Body(CHttpSocket& socket, std::int64_t offset) {
  const Framing framing = FramingOf(socket);
  const std::int64_t end =
      framing.length >= 0 ? std::min(length_, offset + framing.length) : length_;
  CChunkedDecoder decoder;
  std::int64_t at = offset;
  char* const buffer = buffer_.get();
  while (at < end && !Done() && !ended_) {
    const std::int64_t want =
        framing.chunked ? RECEIVE_BLOCK_SIZE : std::min<std::int64_t>(end - at, RECEIVE_BLOCK_SIZE);
    const int got = socket.Receive(buffer, static_cast<int>(want));
    if (got <= 0) {
      Note("the connection ended at byte " + std::to_string(at) +
           (socket.GetErrorDetail().empty() ? "" : ": " + socket.GetErrorDetail()));
      break;
    }
    std::int64_t payload = got;
    if (framing.chunked) {
      payload = static_cast<std::int64_t>(decoder.Decode(buffer, static_cast<std::size_t>(got)));
      if (decoder.Failed()) {
        Note("chunked body: " + decoder.Error());
        break;
      }
    }
    payload = std::min(payload, end - at);
    if (!Take(at, buffer, payload)) return false;
    at += payload;
    // Gathered bytes wait a second at most.
    if (gathered_ > 0 && platform::tick_count() - gather_tick_ >= 1000 && !Flush()) return false;
    // Chunked payload counts once its framing has been read whole.
    if (!Confirm(framing.chunked ? offset + decoder.ConfirmedBytes() : at)) return false;
    if (framing.chunked && decoder.Done()) break;
  }
  // What came is the server's: it goes to the file before the next answer.
  if (!Flush()) return false;
  if (!framing.chunked || decoder.Done()) return Confirm(at);
  return Confirm(offset + decoder.ConfirmedBytes());
}

bool WholeFile::Gather(int index, std::int64_t at, const char* data, std::int64_t size) {
  while (size > 0) {
    if (gathered_ > 0 && (gather_slot_ != index || gather_from_ + gathered_ != at) && !Flush()) {
      return false;
    }
    if (gathered_ == 0) {
      gather_slot_ = index;
      gather_from_ = at;
      gather_tick_ = platform::tick_count();
    }
    const std::int64_t piece = std::min<std::int64_t>(size, WRITE_BLOCK_SIZE - gathered_);
    std::memcpy(gather_.get() + gathered_, data, static_cast<std::size_t>(piece));
    gathered_ += piece;
    at += piece;
    data += piece;
    size -= piece;
    if ((gathered_ == WRITE_BLOCK_SIZE || gather_from_ + gathered_ == slots_[index].stop) &&
        !Flush()) {
      return false;
    }
  }
  return true;
}

bool WholeFile::Flush() {
  if (gathered_ == 0) return true;
  bool written = true;
  int error = 0;
  if (!Locked([&] {
        written = file_->write_at(gather_from_, gather_.get(), static_cast<std::size_t>(gathered_));
        if (!written) error = file_->error();
      })) {
    return false;
  }
  if (!written) {
    Fail(ERR_FILE_OPEN, "cannot write " + job_.m_segTasks[index_].m_strFileName + ": " +
                            platform::error_text(error));
    return false;
  }
  slots_[gather_slot_].written = gather_from_ + gathered_;
  gathered_ = 0;
  return true;
}

bool WholeFile::Take(std::int64_t at, const char* data, std::int64_t size) {
  const std::int64_t stop = at + size;
  for (int j = 0; j < SEGMENT_COUNT && !ended_; ++j) {
    Slot& slot = slots_[j];
    if (slot.position >= slot.stop) continue;
    if (slot.verify_from >= 0 && at <= slot.verify_from && stop > slot.verify_from) {
      // Compared a block at a time: the bytes that pass by from verify_from.
      const std::int64_t from = slot.verify_from;
      const std::int64_t to = std::min(stop, slot.position);
      int error = 0;
      const auto compared = CDownloadJob::CompareWithFile(
          run_, file_, from, to - from, data + (from - at), compare_.get(), &error);
      if (compared == CDownloadJob::FileCompare::kStopped) return false;
      if (compared == CDownloadJob::FileCompare::kReadFailed) {
        Fail(ERR_FILE_OPEN, "cannot read " + job_.m_segTasks[index_].m_strFileName + ": " +
                                platform::error_text(error));
        return false;
      }
      if (compared == CDownloadJob::FileCompare::kDiffers) {
        ended_ = true;
        Locked([&] {
          job_.m_segTasks[index_].m_strLastError =
              "the destination differs from the file below byte " + std::to_string(slot.position);
          job_.m_bDestinationChanged = TRUE;
          job_.Wake();
        });
        return true;
      }
      slot.verify_from = to == slot.position ? -1 : to;
    }
    // Taken only where it goes on from the slot's last byte taken, never past its end.
    const std::int64_t from = std::max(at, slot.taken);
    const std::int64_t to = std::min(stop, slot.stop);
    if (from >= to || from > slot.taken || slot.verify_from >= 0) continue;
    if (!Gather(j, from, data + (from - at), to - from)) return false;
    slot.taken = to;
  }
  return true;
}

bool WholeFile::Confirm(std::int64_t confirmed) {
  return Locked([&] {
    bool moved = false;
    for (int j = 0; j < SEGMENT_COUNT; ++j) {
      Slot& slot = slots_[j];
      const std::int64_t to = std::min(slot.written, std::max(confirmed, slot.position));
      if (to <= slot.position) continue;
      slot.position = to;
      moved = true;
      job_.m_segTasks[j].m_nBreak = to;
      job_.m_segs[j].m_nCurrent = to;
      record_.SetStringValue(BreakLengthName(j), FormatLong(to));
      record_.SetStringValue(ToLengthName(j), FormatLong(slot.to));
    }
    if (moved) job_.RecordFileTime(record_);
  });
}

// The thread that carries the whole file from the probe's connection.
class WholeFileThread : public Transfer {
 public:
  explicit WholeFileThread(WorkerStart& start)
      : Transfer(start), socket_(std::move(start.socket)), offset_(start.body_offset) {}

  void Run() {
    // A resume reads back the bytes below the positions it must check as they pass by.
    bool read_back = false;
    for (const SegmentTask& task : job_.m_segTasks)
      read_back = read_back || task.m_nVerifyFrom >= 0;
    if (!Open(read_back)) return;
    record_.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey);
    if (!socket_ || !Adopt(*socket_)) return;
    const bool go_on = CarryWholeFile(job_, run_, index_, *socket_, offset_, file_, record_);
    Forget();
    socket_->Close();
    if (!go_on) return;
    record_.CloseKey();
    End();
  }

 private:
  std::unique_ptr<CHttpSocket> socket_;
  std::int64_t offset_;
  CRegistryKey record_;
};

unsigned WholeFileThreadProc(void* pParam) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(pParam));
  WholeFileThread(*start).Run();
  return 0;
}

}  // namespace

bool CarryWholeFile(CDownloadJob& job, WorkerRun& run, int index, CHttpSocket& socket,
                    std::int64_t body_offset, platform::File* file, CRegistryKey& record) {
  return WholeFile(job, run, index, file, record).Run(socket, body_offset);
}

bool StartWholeFileTransfer(const std::shared_ptr<CDownloadJob>& job, int index,
                            std::unique_ptr<CHttpSocket> socket, std::int64_t body_offset) {
  return StartWorkerThread(job, index, WholeFileThreadProc, std::move(socket), body_offset);
}

bool StartUnknownSizeTransfer(const std::shared_ptr<CDownloadJob>& job, int index,
                              std::unique_ptr<CHttpSocket> socket) {
  return StartWorkerThread(job, index, UnknownSizeThreadProc, std::move(socket), 0);
}
