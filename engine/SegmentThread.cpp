// The segment worker: fetches one byte range of the file, gathers the received blocks and writes
// them at their own offset about a mebibyte at a time, and stores its position in the record
// after every write, so an interrupted download resumes from the last byte written.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "engine/DownloadJob.h"
#include "engine/OneConnection.h"
#include "engine/ResolveThread.h"
#include "engine/RetryPolicy.h"
#include "http/ChunkedDecoder.h"
#include "http/HeaderFields.h"
#include "http/HttpGet.h"
#include "http/HttpSocket.h"
#include "http/ParseUrl.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/error_text.h"
#include "quenlo/quenlo.h"
#include "records/RecordLayout.h"
#include "records/RegistryKey.h"

namespace {

// A connection's speed is told once measured over this long or this many bytes, and when its
// body ends: a connection that stays far behind the others is seen early, and a worker that is
// done knows what a connection of its own reaches.
constexpr std::uint32_t kSpeedAfterMs = 100;
constexpr std::int64_t kSpeedAfterBytes = 1 << 20;

// What the header of a 2xx answer promises, once checked against the request and the known size.
struct BodyPlan {
  std::int64_t offset = 0;  // file offset of the body's first payload byte
  std::int64_t end = 0;     // file offset one past the body's last payload byte
  bool chunked = false;     // the payload comes in chunks (Transfer-Encoding: chunked)
};

enum class Verdict {
  kAccept,       // write the body as planned
  kReject,       // a failed attempt: nothing of it is written
  kFileChanged,  // the server's file is another one now
};

// "4 s" or "0.5 s": a wait of `ms` clock milliseconds as the host is told it.
std::string WaitText(std::uint32_t ms) {
  char text[32];
  if (ms % 1000 == 0) {
    std::snprintf(text, sizeof text, "%u s", ms / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  }
  return text;
}

// What turned an attempt away, for the host: the status and its reason phrase ("503 Service
// Unavailable"), or "connection refused".
std::string TurnedAwayText(const CHttpSocket& socket, std::int32_t status) {
  if (status <= 0) return "connection refused";
  std::string_view line = socket.GetHeader();
  line = line.substr(0, line.find('\n'));
  // The reason phrase follows the version and the code.
  const std::size_t code = line.find(' ');
  const std::size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
  std::string text = std::to_string(status);
  if (reason != std::string_view::npos) {
    std::string_view phrase = line.substr(reason + 1);
    while (!phrase.empty() && (phrase.back() == ' ' || phrase.back() == '\r')) {
      phrase.remove_suffix(1);
    }
    if (!phrase.empty()) text += " " + ServerText(phrase);
  }
  return text;
}

// True for an entity tag that may stand in If-Range: a strong one ("x"), not a weak W/"x".
bool IsStrongETag(const std::string& etag) { return !etag.empty() && etag.front() == '"'; }

// Judges a 2xx answer to a request for bytes `from` to `last` (no Range when `from` is 0) of a
// file of `length` bytes whose probe saw the validators `etag` and `last_modified`. On kAccept
// fills `plan`; otherwise `why` says what was wrong.
Verdict JudgeReply(CHttpSocket& socket, int status, std::int64_t from, std::int64_t last,
                   std::int64_t length, const std::string& etag, const std::string& last_modified,
                   BodyPlan* plan, std::string* why) {
  const std::string_view header = socket.GetHeader();
  if (std::string fault = HeaderFault(header); !fault.empty()) {
    *why = fault;
    return Verdict::kReject;
  }
  const TransferCoding coding = ReadTransferCoding(header);
  if (coding == TransferCoding::kUnsupported) {
    *why = "unsupported Transfer-Encoding";
    return Verdict::kReject;
  }
  plan->chunked = coding == TransferCoding::kChunked;
  const ContentLength content_length = socket.GetContentLength();
  std::string their_etag;
  std::string their_date;
  socket.GetHeaderValue("ETag", their_etag);
  socket.GetHeaderValue("Last-Modified", their_date);

  if (status == 206) {
    std::string range;
    ContentRange parsed;
    socket.GetHeaderValue("Content-Range", range);
    if (!ReadContentRange(range, &parsed) || parsed.first < 0) {
      *why = "206 without a usable Content-Range";
      return Verdict::kReject;
    }
    const std::int64_t first = parsed.first;
    const std::int64_t range_last = parsed.last;
    const std::int64_t total = parsed.total;
    if (first != from || range_last < first || range_last > last || total != length) {
      *why = "206 for bytes " + std::to_string(first) + "-" + std::to_string(range_last) + "/" +
             std::to_string(total) + " when bytes " + std::to_string(from) + "-" +
             std::to_string(last) + "/" + std::to_string(length) + " were asked";
      return total != length ? Verdict::kFileChanged : Verdict::kReject;
    }
    if (!plan->chunked && content_length.kind == ContentLength::kValid &&
        content_length.value != range_last - first + 1) {
      *why = "206 whose Content-Length " + std::to_string(content_length.value) +
             " is not the length of its range";
      return Verdict::kReject;
    }
    // A strong tag that differs is another file, whatever the server made of If-Range.
    if (IsStrongETag(etag) && IsStrongETag(their_etag) && their_etag != etag) {
      *why = "the file's ETag changed";
      return Verdict::kFileChanged;
    }
    plan->offset = first;
    plan->end = range_last + 1;
    return Verdict::kAccept;
  }

  if (status == 204 || status == 205) {
    *why = "answer " + std::to_string(status) + " without a body";
    return Verdict::kReject;
  }
  // The whole file from its first byte: its validator must be the probe's, and its size the
  // known one.
  const bool same = !etag.empty()            ? their_etag == etag
                    : !last_modified.empty() ? their_date == last_modified
                                             : true;
  if (!same) {
    *why = "a " + std::to_string(status) + " with another validator than the probe's";
    return Verdict::kFileChanged;
  }
  if (!plan->chunked) {
    if (content_length.kind != ContentLength::kValid) {
      *why = "a " + std::to_string(status) + " without the file's size";
      return Verdict::kReject;
    }
    if (content_length.value != length) {
      *why = "a " + std::to_string(status) + " of " + std::to_string(content_length.value) +
             " bytes for a file of " + std::to_string(length);
      return Verdict::kFileChanged;
    }
  }
  plan->offset = 0;
  plan->end = length;
  return Verdict::kAccept;
}

class SegmentWorker {
 public:
  explicit SegmentWorker(WorkerStart& start)
      : job_(*start.job),
        task_(*start.task),
        run_(*start.run),
        index_(task_.m_nIndex),
        break_name_(BreakLengthName(index_)),
        to_name_(ToLengthName(index_)),
        handed_(std::move(start.socket)),
        handed_offset_(start.body_offset) {}

  void Run();

 private:
  // Runs `write` under the run's lock unless the worker has been stopped. False when stopped.
  template <typename Fn>
  bool Locked(Fn&& write) {
    return run_.IfRunning(std::forward<Fn>(write));
  }

  // Ends the download with `code`: the file cannot be allocated, opened or written.
  void Fail(std::int32_t code, const std::string& detail);
  // Raises `flag` of the job (the file changed) and ends this worker's attempts.
  void Changed(std::atomic<BOOL>& flag, const std::string& why);
  // Notes why an answer was not used.
  void Rejected(const std::string& why);
  // One connection attempt from the current position. False when the worker must end now
  // (stopped, or the file failed). Sets outcome_ to what the attempt saw.
  bool Attempt();
  // Waits `ms` clock milliseconds, or less when woken. False when the worker has been stopped.
  bool Pause(std::uint32_t ms);
  // Takes the range's end as it stands now: another worker may have taken over its upper part.
  void RefreshStop();
  // Receives the body of an accepted answer. False as for Attempt.
  bool ReceiveBody(CHttpSocket& socket, const BodyPlan& plan);
  // A 200 to the ranged request, of the probe's file: the server ignores ranges, and this
  // connection goes on with the whole file unless another worker's already does. False as for
  // Attempt.
  bool CarryAll(CHttpSocket& socket);
  // Takes the `size` payload bytes for file offset `at` that were received at `block`, the
  // first free byte of buffer_ (compared, skipped or gathered for the next write). False as for
  // Attempt.
  bool TakePayload(std::int64_t at, char* block, std::int64_t size);
  // Writes the gathered bytes at written_to_, none at or past `end` or the range's end as it
  // stands, and forgets them. False as for Attempt.
  bool WriteGathered(std::int64_t end);
  // Moves the position to `to` (bytes below it written and confirmed) and records it.
  bool Advance(std::int64_t to, std::uint32_t now);

  CDownloadJob& job_;
  SegmentTask& task_;
  WorkerRun& run_;
  const int index_;
  const std::string break_name_;
  const std::string to_name_;

  std::uint32_t timeout_ = 0;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
  std::int64_t recorded_to_ = 0;   // the end this worker last wrote as its "ToLength"
  std::int64_t stop_ = 0;          // exclusive end of the range: the worker is done at this offset
  std::int64_t verify_from_ = -1;  // bytes [verify_from_, position_) are compared first; -1: none
  std::int64_t written_to_ = 0;    // this attempt has written the bytes from position_ to here
  // buffer_ holds the gathered_ bytes that belong at written_to_ (received, not yet written);
  // the first of them came at gathered_tick_.
  std::int64_t buffer_size_ = 0;
  std::int64_t gathered_ = 0;
  std::uint32_t gathered_tick_ = 0;
  std::string if_range_;
  bool ended_ = false;       // no further attempt: the file changed
  AttemptOutcome outcome_;   // what the last attempt saw; its Retry-After is retry_after_
  std::string retry_after_;  // the last answer's Retry-After value; empty: none
  std::string turned_away_;  // why it was turned away, for the host ("503 Service Unavailable")
  std::int64_t received_ = 0;
  std::int64_t taken_ = 0;  // payload bytes received in this run, written or not
  bool ticking_ = false;
  std::uint32_t start_tick_ = 0;
  CRegistryKey record_;
  platform::File* file_ = nullptr;
  // A connection opened for the first attempt (the probe's), its answer header read: the bytes
  // from handed_offset_ onwards, at most to the file's end.
  std::unique_ptr<CHttpSocket> handed_;
  std::int64_t handed_offset_ = 0;
  // The last attempt's connection, done with; closed when the next attempt starts or once the
  // worker has told its end.
  std::unique_ptr<CHttpSocket> spent_;
  // The current answer may go on past the range (the probe asked up to the file's end): the
  // window offered shrinks to what the range still needs, so little is sent beyond it.
  bool limit_window_ = false;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<char[]> compare_;
};

void SegmentWorker::Fail(std::int32_t code, const std::string& detail) {
  job_.FailWorker(run_, index_, code, detail);
}

void SegmentWorker::Changed(std::atomic<BOOL>& flag, const std::string& why) {
  ended_ = true;
  Locked([&] {
    task_.m_strLastError = why;
    flag = TRUE;
    job_.Wake();
  });
}

void SegmentWorker::Rejected(const std::string& why) {
  Locked([&] { task_.m_strLastError = why; });
}

void SegmentWorker::Run() {
  timeout_ = static_cast<std::uint32_t>(std::max(0, job_.m_task.m_nTimeout.load()));
  position_ = task_.m_nBreak.load();
  const std::int64_t length = task_.m_nFileLength.load();
  length_ = length;
  RefreshStop();
  recorded_to_ = job_.m_segs[index_].m_nTo.load();
  // If-Range takes a strong entity tag, else a date; never a weak tag.
  if (IsStrongETag(task_.m_strETag)) {
    if_range_ = task_.m_strETag;
  } else if (!task_.m_strLastModified.empty()) {
    if_range_ = task_.m_strLastModified;
  }
  if (task_.m_nVerifyFrom >= 0 && task_.m_nVerifyFrom < position_) {
    verify_from_ = std::max<std::int64_t>(task_.m_nVerifyFrom, position_ - RECEIVE_BLOCK_SIZE);
  }
  if (!Locked([&] {
        job_.m_nTotalLength = length;
        platform::MutexLock ranges(job_.m_rangesLock);
        job_.m_segs[index_].m_nWriteEnd = position_;
        job_.m_segs[index_].m_nReceivedEnd = position_;
      })) {
    return;
  }
  record_.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey);

  // A range smaller than a write gathers no more than itself.
  buffer_size_ = std::clamp<std::int64_t>(stop_ - position_, RECEIVE_BLOCK_SIZE, WRITE_BLOCK_SIZE);
  buffer_.reset(new (std::nothrow) char[static_cast<std::size_t>(buffer_size_)]);
  if (verify_from_ >= 0) compare_.reset(new (std::nothrow) char[RECEIVE_BLOCK_SIZE]);
  if (!buffer_ || (verify_from_ >= 0 && !compare_)) {
    Fail(ERR_NO_MEMORY, "out of memory for a receive buffer");
    return;
  }
  // Opened before it is entered in the job's table: a stop that comes while the open is slow
  // finds nothing to release, and this worker closes what it opened.
  // Read too when any slot's bytes below its position must be compared: this worker compares
  // its own, and all of them when it finds ranges ignored and carries the whole file.
  bool read_back = false;
  for (const SegmentTask& task : job_.m_segTasks) read_back = read_back || task.m_nVerifyFrom >= 0;
  const unsigned mode = platform::File::kWrite | (read_back ? platform::File::kRead : 0u);
  int error = 0;
  std::unique_ptr<platform::File> file =
      job_.m_pFileSystem->open(task_.m_strFileName, mode, &error);
  if (!file) {
    Fail(ERR_FILE_OPEN, "cannot open " + task_.m_strFileName + ": " + platform::error_text(error));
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
    RetryPolicy retry(RetryPath::kSegmentWorker, task_.m_nMaxTries);
    while (retry.AttemptsLeft() && position_ < stop_ && !ended_) {
      const std::int64_t others = job_.m_nBytesIn.load();
      if (!Attempt()) return;
      RefreshStop();
      const RetryStep step = retry.After(outcome_, static_cast<std::int64_t>(std::time(nullptr)));
      if (step.ends) break;
      if (step.wait_ms == 0) continue;
      // No connection is held while waiting: the server may count them.
      spent_.reset();
      // Once per wait the host hears what the worker waits for, and why.
      ParsedUrl url;
      ParseUrl(task_.m_strUrl, url);
      job_.Events().State("waiting " + WaitText(step.wait_ms) + " for " + url.strServer + ":" +
                          std::to_string(url.nPort) + " (" + turned_away_ + ")");
      if (!Pause(step.wait_ms)) return;
      // Another worker of the download may have made progress meanwhile.
      retry.Waited(job_.m_nBytesIn.load() != others);
    }
  }
  // An end moved down while no byte came (the rest taken over by another worker) is recorded
  // by this slot's worker, its only writer.
  if (!Locked([&] {
        const std::int64_t to = job_.m_segs[index_].m_nTo.load();
        if (to != recorded_to_) record_.SetStringValue(to_name_, FormatLong(to));
        recorded_to_ = to;
      })) {
    return;
  }

  record_.CloseKey();
  Locked([&] {
    job_.ReleaseSegmentFile(index_);
    task_.m_nEndTick = platform::tick_count();
    task_.m_bRunning = FALSE;
    job_.Wake();
  });
  spent_.reset();
}

bool SegmentWorker::Attempt() {
  // One connection at a time: a server may count them.
  spent_.reset();
  outcome_ = {};
  retry_after_.clear();
  ParsedUrl url;
  ParseUrl(task_.m_strUrl, url);
  std::unique_ptr<CHttpSocket> handed = std::move(handed_);
  if (handed && (handed_offset_ != position_ || verify_from_ >= 0)) handed.reset();
  // A connection of its own only when none was handed on: the object is large (its request
  // and header buffers), and clearing one that is not used cost a fresh thread its stack pages.
  std::unique_ptr<CHttpSocket> own;
  if (!handed) {
    own.reset(new (std::nothrow) CHttpSocket);
    if (!own) {
      Fail(ERR_NO_MEMORY, "out of memory for a connection");
      return false;
    }
  }
  CHttpSocket& socket = handed ? *handed : *own;
  std::int64_t from = verify_from_ >= 0 ? verify_from_ : position_;
  // The last byte asked is the file's last at most: the last segment's stored end is one past it.
  std::int64_t last = stop_ - 1;
  limit_window_ = handed != nullptr;
  if (handed) {
    // Asked up to the file's end at most; the worker reads its own range of it.
    from = handed_offset_;
    last = length_ - 1;
  }
  if (!run_.Attach(&socket)) return false;
  // Whatever happens below, the run forgets the connection before it goes.
  WorkerRun::Attached forget{run_};

  // The connect, the tunnel, the TLS handshake and the answer header are each awaited no
  // longer than any later receive.
  // Always an explicit range, so that no server sends past the segment's end.
  if (handed) {
    socket.SetTimeout(static_cast<std::int32_t>(std::min<std::uint32_t>(timeout_, INT32_MAX)));
  } else {
    OpenGet(socket, url, job_.m_proxy, {from, last, if_range_, true}, timeout_, job_.m_strCaFile);
  }

  const std::int32_t status = socket.GetStatusCode();
  if (!Locked([&] { task_.m_nStatusCode = status; })) return false;
  outcome_.status = status;
  bool keep_going = true;
  if (StatusBegins(status, '2')) {
    BodyPlan plan;
    std::string why;
    switch (JudgeReply(socket, status, from, last, length_, task_.m_strETag,
                       task_.m_strLastModified, &plan, &why)) {
      case Verdict::kAccept:
        keep_going = status == 206 ? ReceiveBody(socket, plan) : CarryAll(socket);
        break;
      case Verdict::kReject: Rejected(why); break;
      case Verdict::kFileChanged: Changed(job_.m_bServerFileChanged, why); break;
    }
  } else {
    // A server (or proxy) that is busy or limits its connections may be asked again later.
    outcome_.refused = status < 0 && socket.WasRefused();
    if (RetryPolicy::TurnsAway(outcome_)) {
      turned_away_ = TurnedAwayText(socket, status);
      if (status > 0) socket.GetHeaderValue("Retry-After", retry_after_);
      outcome_.retry_after = retry_after_;
    }
    std::string why = socket.GetErrorDetail();
    if (why.empty()) why = ReplyStatusDetail(socket, status, task_.m_strUrl);
    Rejected(why);
  }
  // Closed later, once the worker has told its end: a close takes a while (the peer is told),
  // and nothing of the download waits for it.
  spent_ = handed ? std::move(handed) : std::move(own);
  return keep_going;
}

bool SegmentWorker::Pause(std::uint32_t ms) {
  // Woken early only for a stop or when the range is gone; a wake meant for an earlier change
  // of the range does not cut the wait short.
  job_.m_segs[index_].m_bWaiting = TRUE;
  const std::uint32_t start = platform::tick_count();
  bool stopped = false;
  for (;;) {
    const std::uint32_t spent = platform::tick_count() - start;
    if (spent >= ms) break;
    run_.wake.wait(ms - spent);
    {
      platform::MutexLock lock(run_.lock);
      stopped = run_.stopped;
    }
    RefreshStop();
    if (stopped || position_ >= stop_) break;
  }
  job_.m_segs[index_].m_bWaiting = FALSE;
  RefreshStop();
  platform::MutexLock lock(run_.lock);
  return !run_.stopped;
}

void SegmentWorker::RefreshStop() {
  stop_ = SegmentStopOffset(index_, job_.m_segs[index_].m_nTo.load(), length_);
}

bool SegmentWorker::ReceiveBody(CHttpSocket& socket, const BodyPlan& plan) {
  if (!Locked([&] { job_.m_segs[index_].m_bStarted = TRUE; })) return false;
  outcome_.taken = true;
  job_.m_segs[index_].m_bReceiving = TRUE;
  struct NotReceiving {
    std::atomic<BOOL>& flag;
    ~NotReceiving() { flag = FALSE; }
  } not_receiving{job_.m_segs[index_].m_bReceiving};
  if (!ticking_) {
    ticking_ = true;
    start_tick_ = platform::tick_count();
    job_.m_segs[index_].m_nTakenSince = start_tick_ == 0 ? 1 : start_tick_;
  }
  job_.m_segs[index_].m_nReceivedEnd = position_;
  CChunkedDecoder decoder;
  // Bytes past the segment, or past what the answer promises, are never taken. The segment's
  // end is read again before every receive: it moves down when another worker takes over the
  // upper part of the range.
  std::int64_t end = 0;
  std::int64_t at = plan.offset;  // file offset of the next payload byte
  // Only payload whose framing has been read whole counts: a chunk's bytes once its line end
  // has come, so a lying chunk size never advances the position over framing text.
  std::int64_t confirmed = at;
  written_to_ = position_;
  gathered_ = 0;
  // Writes what is gathered, then moves the position over the bytes now in the file. Gathered
  // bytes past the end as it stands are dropped.
  const auto write_out = [&] {
    return WriteGathered(end) &&
           Advance(std::min({confirmed, written_to_, end}), platform::tick_count());
  };
  for (;;) {
    RefreshStop();
    end = std::min<std::int64_t>(stop_, plan.end);
    if (position_ >= end || ended_) break;
    if (gathered_ > 0) {
      // Gathered bytes wait no longer than the flush delay for more to come, and not at all
      // once they reach the end (which may have moved down).
      const std::uint32_t waited = platform::tick_count() - gathered_tick_;
      if (written_to_ + gathered_ >= end || waited >= WRITE_FLUSH_DELAY_MS ||
          !socket.WaitForData(WRITE_FLUSH_DELAY_MS - waited)) {
        if (!write_out()) return false;
        continue;
      }
    }
    // Received straight behind the gathered bytes, so that most payload is never copied.
    char* const block = buffer_.get() + gathered_;
    // Without chunks no receive asks beyond the bytes still needed, so a server that keeps the
    // connection open after them is not waited for.
    const std::int64_t wanted = plan.chunked ? RECEIVE_BLOCK_SIZE : end - at;
    const int size = static_cast<int>(
        std::min<std::int64_t>({wanted, RECEIVE_BLOCK_SIZE, buffer_size_ - gathered_}));
    const int got = socket.Receive(block, size);
    if (limit_window_ && got > 0) {
      // Half of what is left: what the system holds already and what it may still take together
      // stay within the range.
      socket.LimitReceiveWindow(std::max<std::int64_t>((end - at - got) / 2, RECEIVE_BLOCK_SIZE));
    }
    if (got <= 0) break;
    std::int64_t payload = got;
    if (plan.chunked) {
      payload = static_cast<std::int64_t>(decoder.Decode(block, static_cast<std::size_t>(got)));
      if (decoder.Failed()) {
        Rejected("chunked body: " + decoder.Error());
        break;
      }
    }
    if (!TakePayload(at, block, std::min(payload, end - at))) return false;
    at += payload;
    // What the connection brings, gathered bytes included, for the main thread's choice of
    // ranges to take over: its speed once measured over half a second or a mebibyte.
    taken_ += payload;
    job_.m_segs[index_].m_nTaken = taken_;
    const std::uint32_t elapsed = platform::tick_count() - start_tick_;
    if (elapsed >= kSpeedAfterMs || (taken_ >= kSpeedAfterBytes && elapsed > 0)) {
      job_.m_segs[index_].m_nSpeed = taken_ * 1000 / elapsed;
    }
    if (at >= end) {
      job_.m_segs[index_].m_nSpeed = taken_ * 1000 / std::max<std::uint32_t>(elapsed, 1);
    }
    confirmed = plan.chunked ? plan.offset + decoder.ConfirmedBytes() : at;
    job_.m_segs[index_].m_nReceivedEnd = std::min(confirmed, end);
    if (plan.chunked && decoder.Done()) break;
    if (gathered_ == buffer_size_ || written_to_ + gathered_ >= end) {
      if (!write_out()) return false;
    }
  }
  // The destination differs from the record: nothing more goes into it.
  if (ended_) return true;
  // Written bytes of a body that ended are the server's own, framed whole; bytes of a body cut
  // short are written too, and counted as far as their framing was read.
  if (!plan.chunked || decoder.Done()) confirmed = end;
  return write_out();
}

bool SegmentWorker::CarryAll(CHttpSocket& socket) {
  ended_ = true;
  // Refused when another worker carries the file (this run is then stopped) or all are stopped.
  if (!job_.TakeOverWholeFile(index_)) return false;
  return CarryWholeFile(job_, run_, index_, socket, 0, file_, record_);
}

bool SegmentWorker::TakePayload(std::int64_t at, char* block, std::int64_t size) {
  if (size <= 0) return true;
  const std::int64_t stop = at + size;
  if (verify_from_ >= 0 && at < position_) {
    // Bytes the record says are written already: they must be the destination's.
    const std::int64_t from = std::max(at, verify_from_);
    const std::int64_t to = std::min(stop, position_);
    if (from < to) {
      int read_error = 0;
      const auto compared = CDownloadJob::CompareWithFile(
          run_, file_, from, to - from, block + (from - at), compare_.get(), &read_error);
      if (compared == CDownloadJob::FileCompare::kStopped) return false;
      if (compared == CDownloadJob::FileCompare::kReadFailed) {
        Fail(ERR_FILE_OPEN,
             "cannot read " + task_.m_strFileName + ": " + platform::error_text(read_error));
        return false;
      }
      if (compared == CDownloadJob::FileCompare::kDiffers) {
        Changed(job_.m_bDestinationChanged,
                "the destination differs from the file below byte " + std::to_string(position_));
        return true;
      }
      if (to == position_) verify_from_ = -1;
    }
  }
  // Bytes before the next one to gather (a server that ignored the range, or the compared ones)
  // are passed over; the rest joins the gathered bytes, which lie just before `block`.
  const std::int64_t next = written_to_ + gathered_;
  const std::int64_t from = std::max(at, next);
  if (from >= stop || from > next) return true;
  if (from > at) std::memmove(block, block + (from - at), static_cast<std::size_t>(stop - from));
  if (gathered_ == 0) gathered_tick_ = platform::tick_count();
  gathered_ += stop - from;
  return true;
}

bool SegmentWorker::WriteGathered(std::int64_t end) {
  std::int64_t size = 0;
  bool written = true;
  int write_error = 0;
  if (!Locked([&] {
        {
          // The range's end as it stands, read where a takeover reads what this worker writes:
          // gathered bytes at or past it are another slot's now and are dropped.
          platform::MutexLock ranges(job_.m_rangesLock);
          RefreshStop();
          size = std::min({gathered_, end - written_to_, stop_ - written_to_});
          if (size > 0) job_.m_segs[index_].m_nWriteEnd = written_to_ + size;
        }
        if (size <= 0) return;
        written = file_->write_at(written_to_, buffer_.get(), static_cast<std::size_t>(size));
        if (!written) write_error = file_->error();
        // The disk starts on the block now rather than at the final sync.
        if (written) file_->start_writeback(written_to_, size);
      })) {
    return false;
  }
  gathered_ = 0;
  if (size <= 0) return true;
  if (!written) {
    Fail(ERR_FILE_OPEN,
         "cannot write " + task_.m_strFileName + ": " + platform::error_text(write_error));
    return false;
  }
  written_to_ += size;
  return true;
}

bool SegmentWorker::Advance(std::int64_t to, std::uint32_t now) {
  if (to <= position_) return true;
  return Locked([&] {
    {
      // Never past the end as it stands (bytes written beyond it are another slot's now), and
      // under the lock that orders positions against ranges moving between slots.
      platform::MutexLock ranges(job_.m_rangesLock);
      RefreshStop();
      to = std::max(position_, std::min(to, stop_));
      job_.m_segs[index_].m_nCurrent = to;
    }
    job_.m_nBytesIn += to - position_;
    received_ += to - position_;
    position_ = to;
    task_.m_nBreak = position_;
    std::uint32_t elapsed = now - start_tick_;
    if (elapsed == 0) elapsed = 10;
    const float speed = static_cast<float>(received_) / (static_cast<float>(elapsed) * 0.001f);
    // The end as it stands: it is written after the slot that took over the rest was stored.
    recorded_to_ = job_.m_segs[index_].m_nTo.load();
    record_.SetStringValue(break_name_, FormatLong(position_));
    record_.SetStringValue(to_name_, FormatLong(recorded_to_));
    job_.RecordFileTime(record_);
    if (index_ == 0) {
      char bps[48];
      std::snprintf(bps, sizeof bps, "%.0f", static_cast<double>(speed));
      record_.SetStringValue(kValueBps0, bps);
    }
  });
}

}  // namespace

unsigned SegmentThreadProc(void* pParam) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(pParam));
  SegmentWorker worker(*start);
  worker.Run();
  return 0;
}
