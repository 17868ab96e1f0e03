// CDownloadJob: everything the threads of one download share, and the window whose timers drive
// the progress reports on the host's thread.
//
// Threads and sharing:
// - The host's thread constructs the job, creates its window (the timer ticks arrive there) and
//   calls StopDownload. The main download thread probes, plans and supervises. At most one probe
//   thread and up to SEGMENT_COUNT segment workers run beside it.
// - A job is shared: the control holds the newest, and every thread working on it holds it, so
//   it lives while any of them needs it. The segment tasks belong to the job.
// - Values that several threads read while one writes are atomics; strings and task fields are
//   written before the thread that reads them starts.
// - Stopping is cooperative and immediate: each worker run has a WorkerRun whose lock guards
//   every write the worker makes to shared state (file, record, task, m_segs entry); StopWorkers
//   marks every run stopped under its lock and aborts its connection, so once it returns no
//   stopped worker writes anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/DownloadEvents.h"
#include "http/HttpGet.h"
#include "platform/os/file.h"
#include "platform/os/message_queue.h"
#include "platform/os/mutex.h"
#include "platform/os/thread.h"
#include "quenlo/automation.h"
#include "records/RecordLayout.h"

class CDownloadJob;
class CHttpSocket;
class CRegistryKey;

inline constexpr int SEGMENT_COUNT = 5;
inline constexpr std::uint32_t TIMER_ELAPSED = 1;
inline constexpr std::uint32_t TIMER_PROGRESS = 2;
inline constexpr std::uint32_t TIMER_PERIOD_MS = 1000;

// Bytes a worker asks for in one receive: large enough that five workers keep up with a fast
// server (small receives cost far more CPU than the transfer).
inline constexpr std::int32_t RECEIVE_BLOCK_SIZE = 64 * 1024;

// A worker gathers received blocks and writes them to the file in one write once this many
// bytes are in, at the end of its range or body, or once the oldest has waited
// WRITE_FLUSH_DELAY_MS clock milliseconds. Five writers of small blocks into one file spend most
// of their time on the file's lock; one write per mebibyte does not. Positions and the record
// count only bytes written; a stop drops what is still gathered.
inline constexpr std::int32_t WRITE_BLOCK_SIZE = 1024 * 1024;
inline constexpr std::uint32_t WRITE_FLUSH_DELAY_MS = 1000;

// The start values of a download job, filled by the control; the job copies them at
// construction.
struct DownloadParams {
  std::string strFileName;
  std::string strComment;
  std::string strUrl;
  std::string strRegKey;
  std::int32_t nMaxTries = 0;
  BOOL bResume = FALSE;
  std::int32_t nImage = 0;
  // The record was made by this start and holds its opening values (FileName, URL, Comment,
  // Image, Percent) and nothing else: no position of an earlier run.
  bool bNewRecord = false;
  // Where the job reports; null for a job nobody listens to.
  std::shared_ptr<DownloadEvents> pEvents;
  // Whatever keeps the record this download's while it runs; released before its end is told.
  std::shared_ptr<void> pHold;
  // The control's settings as the download starts: its proxy, a PEM file of CA certificates
  // trusted for https besides the system's (empty for none), the checksum the finished file must
  // match ("sha256=HEX", as ParseChecksum reads it; empty for none), and where the destination
  // is opened, sized, written and synced (null: the system's files).
  ProxySettings proxy;
  std::string strCaFile;
  std::string strChecksum;
  std::shared_ptr<platform::FileSystem> pFileSystem;
};

// One download task: the job's own whole-file task (probe parameters and results), or one
// segment's byte range. In a segment task, m_nTo is the last byte of the range for segments 0 to
// 3 and one past the file's last byte for the last segment. Sizes and offsets here and in
// SegmentInfo and the job are signed 64-bit byte counts, within 0..2^63-1 (an end of -1 is a tiny
// file's empty range).
struct SegmentTask {
  // Start values: set by the job's constructor (a light job's by its one thread before it
  // probes; a segment's copied by the main download thread before its worker starts), then only
  // read. Not const: the segment tasks are filled again for each round.
  std::string m_strFileName;
  std::string m_strComment;
  std::string m_strRegKey;
  std::int32_t m_nMaxTries = 0;
  std::int32_t m_nImage = 0;
  // The job's task: the start values' bNewRecord.
  bool m_bNewRecord = false;
  std::int32_t m_nIndex = 0;
  CDownloadJob* m_pJob = nullptr;

  // Set first at construction but changed later, so no start values: the probe replaces the
  // job's m_strUrl when the server redirects, and the main download thread clears the job's
  // m_bResume when the record no longer describes the file. Written by the probe (published
  // under its lock, read after it has ended or been abandoned) or by the main download thread,
  // always before the thread that reads them starts.
  std::string m_strUrl;
  BOOL m_bResume = FALSE;
  std::int64_t m_nFrom = 0;
  std::int64_t m_nTo = 0;
  // The file's validators as the probe's 2xx answer sent them ("ETag" and "Last-Modified"
  // values; empty when absent): a segment worker sends If-Range with them and judges a 200 to a
  // ranged request by them.
  std::string m_strETag;
  std::string m_strLastModified;
  // The probe's "Repr-Digest" value (digests of the whole file); empty when absent.
  std::string m_strReprDigest;
  // Atomic, shared: read by other threads while one writes.
  // When not -1: a segment worker first fetches again the bytes from here to m_nBreak (bytes
  // the record counts as written) and compares them with the destination's; a difference raises
  // the job's m_bDestinationChanged instead of writing on. Every worker reads every slot's (it
  // may carry the whole file); the main download thread clears a slot's when it takes a range.
  std::atomic<std::int64_t> m_nVerifyFrom{-1};
  std::atomic<std::int64_t> m_nFileLength{0};
  std::atomic<std::int64_t> m_nBreak{0};
  std::atomic<std::int32_t> m_nStatusCode{0};
  std::atomic<BOOL> m_bRunning{FALSE};
  std::atomic<std::int32_t> m_nTimeout{0};
  // Tick count when the last worker on this task ended; paces restarts.
  std::atomic<std::uint32_t> m_nEndTick{0};

  // The segment's worker, under its run lock: why it last took nothing from an answer (one
  // line; empty when it took every answer). Read by the main download thread once the worker
  // has ended.
  std::string m_strLastError;
};

// What a probe attempt found beside the status, size and validators (which it writes into the
// job's task).
struct ProbeFindings {
  bool size_known = false;  // a 2xx reply with one valid Content-Length (0 included)
  // A 2xx reply without any Content-Length, or chunked: its body is the whole file, of a size
  // nobody knows until it ends.
  bool size_unknown = false;
  // size_unknown and not chunked: the body ends where the server closes.
  bool read_to_close = false;
  // The body of a reply of known size: the file's bytes from body_offset; a 200 to a ranged
  // request (the server ignores ranges) carries the whole file from byte 0.
  std::int64_t body_offset = 0;
  bool ranges_ignored = false;
  // The ranged request could not tell the size (a 206 or 416 without a usable Content-Range):
  // the next attempt asks without a range.
  bool ask_without_range = false;
  std::string detail;  // why the attempt did not succeed; empty when it did
  // What the next attempt waits for: no answer because the connection was refused, and the
  // answer's Retry-After value (empty: none).
  bool refused = false;
  std::string retry_after;
  // Real microseconds from the start of the attempt (resolving, connecting, tunnel, TLS) to
  // its answer header: about what a new connection to the same server needs for its first byte.
  std::int64_t reply_us = 0;
};

// What one progress update counted.
struct ProgressCounts {
  bool reported = false;        // the sum lay within 1..total and was reported
  std::int64_t downloaded = 0;  // bytes in
  std::int64_t total = 0;       // the file's size
  bool complete = false;        // every segment had every byte of its range
};

// One record slot's live range and progress. Every field is atomic and read by any thread.
struct SegmentInfo {
  // The range: set by the main download thread before the slot's worker starts, m_nTo moved
  // down by it (under the job's m_rangesLock) when an idle worker takes over the upper part;
  // the positions then advanced by the slot's worker alone.
  std::atomic<std::int64_t> m_nCurrent{0};  // the next byte to fetch
  std::atomic<std::int64_t> m_nTo{0};       // the range's end ("ToLength" convention of the slot)
  // The end of what the slot's worker has written of its range or is writing now: set under
  // m_rangesLock before each write, together with its check of the range's end. A range taken
  // over starts at or above it, so no byte is written by two slots. Reset with m_nCurrent
  // whenever the main download thread gives the slot a range.
  std::atomic<std::int64_t> m_nWriteEnd{0};
  // One past the last byte of the range the current answer has brought (gathered or written);
  // a range taken over from this slot leaves it the bytes it holds. Reset with m_nWriteEnd.
  std::atomic<std::int64_t> m_nReceivedEnd{0};

  // The worker's state and speed: written by the slot's worker; reset by the main download
  // thread when it gives the slot a range or starts the download over.
  std::atomic<BOOL> m_bStarted{FALSE};
  std::atomic<BOOL> m_bReceiving{FALSE};  // the worker takes the body of an accepted answer
  std::atomic<BOOL> m_bWaiting{FALSE};    // the worker waits for a busy server
  // The worker's speed since its first accepted answer (bytes received, written or not), in bytes
  // per clock second; 0 until known.
  std::atomic<std::int64_t> m_nSpeed{0};
  // Bytes the worker has received in its run, written or not, and the tick of its first accepted
  // answer (0 until then): the main download thread judges the speed of a connection between
  // its receives from them.
  std::atomic<std::int64_t> m_nTaken{0};
  std::atomic<std::uint32_t> m_nTakenSince{0};
};

// The stop token of one worker run, shared by the worker and whoever stops or wakes it.
struct WorkerRun {
  explicit WorkerRun(bool stopped_at_start) : stopped(stopped_at_start) {}

  // Any thread, under the lock.
  platform::Mutex lock;
  bool stopped GUARDED_BY(lock) = false;
  CHttpSocket* socket GUARDED_BY(lock) = nullptr;  // the current attempt's connection
  // Ends the worker's back-off wait early: set by a stop and when its range changes. Any thread.
  platform::Event wake;

  // Makes `connection` the run's current one, so a stop aborts it; false when the run has been
  // stopped. Detach (or an Attached guard) forgets it before the connection goes. Any thread.
  bool Attach(CHttpSocket* connection) EXCLUDES(lock) {
    platform::MutexLock held(lock);
    if (stopped) return false;
    socket = connection;
    return true;
  }
  void Detach() EXCLUDES(lock) {
    platform::MutexLock held(lock);
    socket = nullptr;
  }
  // Forgets the run's connection when it goes out of scope.
  struct Attached {
    WorkerRun& run;
    ~Attached() { run.Detach(); }
  };

  // Runs `write` under the lock unless the run has been stopped; false when stopped, and then
  // `write` did not run. Any thread; `write` must not take the lock itself.
  template <typename Fn>
  bool IfRunning(Fn&& write) EXCLUDES(lock) {
    platform::MutexLock held(lock);
    if (stopped) return false;
    write();
    return true;
  }
};

class CDownloadJob : public platform::Window, public std::enable_shared_from_this<CDownloadJob> {
 public:
  // Light job: every member zero, empty or null but the system's files and `strCaFile`, trusted
  // for https besides the system's certificates; no window, no record.
  explicit CDownloadJob(std::string strCaFile = {});
  // Full job from the start values; m_nTimeout 5000; the system's files when they name none.
  explicit CDownloadJob(const DownloadParams& params);
  ~CDownloadJob() override;

  // Window timers of 1000 ms on the job's window; any thread. Results are the window's.
  BOOL StartTimer(std::uint32_t nIDEvent);
  BOOL StopTimer(std::uint32_t nIDEvent);

  // The timer message handler, on the window's thread: a TIMER_PROGRESS tick runs the progress
  // update.
  void OnTimer(std::uint32_t nIDEvent);

  // Runs one progress update on the calling thread, then answers whether the whole file is in,
  // judged on that update's own counts.
  BOOL CheckComplete();

  // The progress update: reads every segment's position once, sums them, stores "Percent" in
  // the record, remembers the sizes and reports the progress. Returns the counts it reported
  // (reported false when the sum was outside 1..size and nothing was reported). A download of
  // unknown size reports only its bytes written, against a total of 0, as exact counts, and
  // returns nothing reported. Any thread.
  ProgressCounts UpdateProgress();

  // True when every segment has every byte of its range. Any thread.
  bool AllSegmentsComplete() const;

  // How many leading bytes of the file are written: those below the first byte any slot still
  // misses. Bytes below a position are never written again with other content, so they are
  // final. Any thread.
  std::int64_t WrittenPrefix() const;

  // Stops every worker of the job at once and releases their files; new workers started later
  // are stopped at birth. Returns only when no stopped worker can write anything. Any thread.
  void StopWorkers();

  // Ends the back-off wait of segment `index`'s worker early (its range changed); with
  // `end_transfer`, also aborts its current connection (its range has nothing left to fetch), so
  // a worker blocked on a slow or silent server ends at once. The worker is not stopped: it finds
  // its range done. Any thread.
  void WakeWorker(int index, bool end_transfer = false);

  // Creates the run for a new worker on segment `index`, stopped already when the job's workers
  // have been stopped, or when another segment's worker carries the whole file. Main download
  // thread.
  std::shared_ptr<WorkerRun> NewWorkerRun(int index);

  // Makes the worker of segment `index` the one that carries the whole file over its connection
  // (the server ignores ranges): every other worker is stopped as StopWorkers stops them and
  // none starts again; their segments become the owner's. True when `index` is (now) the owner;
  // false when another worker took the file first or the workers are stopped. Any thread.
  bool TakeOverWholeFile(int index);
  // The segment whose worker carries the whole file; -1 while each segment has its own. Any thread.
  int WholeFileOwner() const { return m_nWholeFileOwner.load(); }
  // After StopWorkers: lets new workers run again, each on its own segment, for a download that
  // starts over. False (nothing changed) once the job's stop flag is raised. Main download thread,
  // once no worker of the job writes any more.
  bool AllowWorkersAgain();

  // Releases the file object of segment `index` exactly once, whoever comes first.
  void ReleaseSegmentFile(int index);

  // Where the job reports: the start values' events, or one that drops every report. Any thread.
  DownloadEvents& Events() const;

  // The worker of segment `index`, on run `run`, ends the download with `code` and `detail`
  // (reported, kept as the worker's error) and lets go of its file; nothing when the run has
  // been stopped. The worker's thread.
  void FailWorker(WorkerRun& run, int index, std::int32_t code, const std::string& detail);

  // What comparing bytes a worker received with the destination's found.
  enum class FileCompare { kSame, kDiffers, kReadFailed, kStopped };
  // Compares the destination's bytes [from, from + size) with `data`, reading them into
  // `scratch` (at least `size` bytes), under the run's lock, since a stop may release the file
  // as soon as the lock goes. On kReadFailed, `*error` is the file's error. The worker's thread.
  static FileCompare CompareWithFile(WorkerRun& run, platform::File* file, std::int64_t from,
                                     std::int64_t size, const char* data, char* scratch,
                                     int* error);

  // A worker that cannot go on ends the download with `code` (the first such code counts) and
  // `detail`, saying why in one line; WorkerErrorDetail gives the detail of the code that counts.
  // Any thread.
  void SetWorkerError(std::int32_t code, const std::string& detail);
  std::string WorkerErrorDetail() const;

  // Wakes the main download thread's supervision or probe wait. Any thread.
  void Wake() { m_wake.set(); }
  // Waits at most `ms` clock milliseconds for a Wake(). The main download thread, or the one
  // thread that probes with a light job.
  platform::WaitResult WaitForWake(std::uint32_t ms) { return m_wake.wait(ms); }

  void window_proc(const platform::Message& message) override;

  // Start values: set at construction, never changed; any thread reads them.
  // Where the job reports; null for a job nobody listens to (Events() then drops every report).
  const std::shared_ptr<DownloadEvents> m_pEvents;
  // Where the destination is opened, sized, written and synced; never null.
  const std::shared_ptr<platform::FileSystem> m_pFileSystem;
  // The control's proxy settings.
  const ProxySettings m_proxy;
  // A PEM file of CA certificates trusted for https besides the system's; empty for none.
  const std::string m_strCaFile;
  // The checksum the finished file must match ("sha256=HEX", as ParseChecksum reads it); empty
  // for none.
  const std::string m_strChecksum;

  // The job's own task: the whole file, the probe's parameters and results. Its start values
  // are set at construction; the rest is the main download thread's and its probe's (see
  // SegmentTask).
  SegmentTask m_task;
  // The last probe attempt's further results; published like the task's (see RunProbeAttempt).
  ProbeFindings m_probe;

  // The main download thread's; another thread reads one only once it has been handed over.
  // Set before each probe attempt, which reads them: a probe whose 2xx answer can carry the file
  // keeps its connection and leaves it in m_pProbeSocket; it asks for m_probeRange when that is
  // explicit (as bytes=FROM-TO, or bytes=FROM- for TO below FROM).
  bool m_bKeepProbeConnection = false;
  GetRange m_probeRange;
  // The probe's connection with its answer header read and its body untouched; published with
  // the probe's results, then the main download thread's until it hands it to a transfer.
  std::unique_ptr<CHttpSocket> m_pProbeSocket;
  // The five segment tasks, filled by the main download thread before their workers start.
  SegmentTask m_segTasks[SEGMENT_COUNT];
  // The start values' hold on the record; the main download thread releases it as it ends (the
  // control, when that thread cannot be started).
  std::shared_ptr<void> m_pHold;

  // Atomic, shared by every thread of the job.
  // Live progress of every segment.
  SegmentInfo m_segs[SEGMENT_COUNT];
  // The file size as the workers were given it; each worker writes it when it starts.
  std::atomic<std::int64_t> m_nTotalLength{0};
  // Raised by StopDownload, and by the main download thread once no worker runs any more.
  std::atomic<BOOL> m_bStop{FALSE};
  // The file objects of the running workers; exchanged to null by whoever releases one.
  std::atomic<platform::File*> m_pSegmentFile[SEGMENT_COUNT];
  // Sizes of the last progress update that reported.
  std::atomic<std::int64_t> m_nTotal{0};
  std::atomic<std::int64_t> m_nDownloaded{0};
  // Bytes every worker of this run has taken in so far. A worker that waits for a busy server
  // spends no attempt while this grows: the download is making progress meanwhile.
  std::atomic<std::int64_t> m_nBytesIn{0};
  // A code a worker ended the download with (it could not open or write the file); 0 if none.
  std::atomic<std::int32_t> m_nWorkerError{0};
  // Raised by a segment worker, which then ends and wakes the main download thread: the
  // server's file is not the one the download began (a 200 to a ranged request with another
  // validator, or none where the probe had one), or the destination no longer holds the bytes
  // the record says were written (m_nVerifyFrom). The download cannot go on from its positions.
  std::atomic<BOOL> m_bServerFileChanged{FALSE};
  std::atomic<BOOL> m_bDestinationChanged{FALSE};
  // Raised by the main download thread before the transfer starts when the server gives no
  // size: one connection carries the file, progress counts m_nStreamBytes alone.
  std::atomic<bool> m_bSizeUnknown{false};
  // Written by that transfer: the bytes written so far, whether the body has ended as its
  // framing says (or at the server's close), and whether that end was only the close.
  std::atomic<std::int64_t> m_nStreamBytes{0};
  std::atomic<bool> m_bStreamComplete{false};
  std::atomic<bool> m_bStreamUnverified{false};
  // Raised by the main download thread once the record describes a regular destination: each
  // progress update then stores the destination's modification time as "FileTime".
  std::atomic<bool> m_bRecordFileTime{false};

  // Any thread, under the lock named.
  // Held while a range moves from one slot to another and while a progress update reads the
  // slots, so that an update sees the move whole or not at all.
  mutable platform::Mutex m_rangesLock;
  // The destination's modification time the record holds; set with m_bRecordFileTime.
  platform::Mutex m_fileTimeLock;
  std::int64_t m_nFileTime GUARDED_BY(m_fileTimeLock) = 0;

  // After a worker has recorded its position: stores the destination's modification time as
  // "FileTime" in `record` when it is newer, so that every write the record counts is no newer
  // than it. A resume that finds the file newer compares the bytes below each position first.
  // Segment workers.
  void RecordFileTime(CRegistryKey& record);

  // Guarded by m_lock: the job's threads, written by the thread that starts them.
  platform::ThreadHandle SegmentThread(int index) const;
  void SetSegmentThread(int index, platform::ThreadHandle handle);
  void SetDownloadThread(platform::ThreadHandle handle);

  // Waits at most `ms` clock milliseconds for the main download thread and the latest worker of
  // every segment to end. True when they all have. Any thread but the job's own.
  bool WaitForThreads(std::uint32_t ms) const;

 private:
  // Any thread, under m_lock.
  mutable platform::Mutex m_lock;
  platform::ThreadHandle m_hDownloadThread GUARDED_BY(m_lock);
  platform::ThreadHandle m_hSegmentThread[SEGMENT_COUNT] GUARDED_BY(m_lock);
  std::shared_ptr<WorkerRun> m_runs[SEGMENT_COUNT] GUARDED_BY(m_lock);
  bool m_bWorkersStopped GUARDED_BY(m_lock) = false;
  std::string m_strWorkerError GUARDED_BY(m_lock);
  // Written under m_lock; read by any thread.
  std::atomic<int> m_nWholeFileOwner{-1};

  // Any thread: Wake and WaitForWake.
  platform::Event m_wake;
};

// The exclusive end of segment `index`'s range for a task end `nTo` in a file of `nLength`
// bytes: segments before the last end after their last byte nTo, the last one at nTo itself;
// never past the file's length.
std::int64_t SegmentStopOffset(int index, std::int64_t nTo, std::int64_t nLength);

// The plan of a new download of `nLength` bytes: with q = nLength / 5, segment i covers [i*q,
// (i+1)*q - 1] and the last one [4*q, nLength], its end one past the last byte.
void PlanSegments(std::int64_t nLength, std::int64_t (&nFrom)[SEGMENT_COUNT],
                  std::int64_t (&nTo)[SEGMENT_COUNT]);

// The plan of a download that one connection carries: segment 0 covers [0, nLength - 1], the
// others are empty at the file's end (from nLength; ends nLength - 1, the last one nLength).
void PlanWhole(std::int64_t nLength, std::int64_t (&nFrom)[SEGMENT_COUNT],
               std::int64_t (&nTo)[SEGMENT_COUNT]);

// The pair DownloadProgress carries for `down` of `total` bytes (0 <= down <= total): both
// exact while total is below 2^31, otherwise both shifted right by the same number of bits, the
// fewest that bring total below 2^31, so their ratio stays true. A non-zero `down` never
// becomes 0, so a report within 1..total stays within 1..total.
struct ScaledProgress {
  std::int32_t down = 0;
  std::int32_t total = 0;
};
ScaledProgress ScaleProgress(std::int64_t down, std::int64_t total);

// Thread procedures. Each takes ownership of its heap-allocated start block and returns 0.
unsigned DownloadThreadProc(void* pParam);  // std::shared_ptr<CDownloadJob>*
unsigned SegmentThreadProc(void* pParam);   // WorkerStart*

// What a segment worker is started with.
struct WorkerStart {
  std::shared_ptr<CDownloadJob> job;
  SegmentTask* task = nullptr;
  std::shared_ptr<WorkerRun> run;
  // A connection whose answer header is read (the probe's), for the first attempt; null: the
  // worker connects itself. Its body starts at file offset `body_offset`.
  std::unique_ptr<CHttpSocket> socket;
  std::int64_t body_offset = 0;
};

// Starts a worker on segment `index` of `job`: marks the task running, starts the thread and
// stores its handle. False when the thread cannot be started (the task is then not running).
bool StartSegmentWorker(const std::shared_ptr<CDownloadJob>& job, int index);
// The same with thread procedure `proc` (which takes its WorkerStart*), handing it `socket`
// (may be null) whose body starts at `body_offset`.
bool StartWorkerThread(const std::shared_ptr<CDownloadJob>& job, int index, unsigned (*proc)(void*),
                       std::unique_ptr<CHttpSocket> socket, std::int64_t body_offset);
