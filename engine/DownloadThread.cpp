// The main download thread: carries one download from the record's opening values through the
// probe, the file and the segment plan, the workers and their restarts, to DownloadFinished.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/DownloadJob.h"
#include "engine/FileDigest.h"
#include "engine/OneConnection.h"
#include "engine/ResolveThread.h"
#include "engine/RetryPolicy.h"
#include "http/HttpSocket.h"
#include "platform/os/clock.h"
#include "platform/os/error_text.h"
#include "platform/store/registry.h"
#include "quenlo/quenlo.h"
#include "records/RecordLayout.h"
#include "records/RegistryKey.h"

namespace {

// A worker that ended before any server accepted its request starts again no sooner than this,
// only when the download has made progress since it started, and at most kMaxRestarts times:
// against a server that answers none of them, the download ends once their attempts are spent.
constexpr std::uint32_t kRestartDelayMs = 500;
constexpr int kMaxRestarts = 10;

// A worker whose range is done takes over the upper part of another range when its share is at
// least this: a smaller share takes its own connection about as long as a new connection needs
// to open and ask (two round trips of 20 ms at 50 Mbit/s), so taking it saves nothing.
constexpr std::int64_t kMinStealBytes = 256 * 1024;
// A share is taken only when that makes the range finish at least this much sooner: on a fast
// path a new connection costs more than a few milliseconds saved (and the donor's connection has
// bytes in flight beyond its new end, sent for nothing).
constexpr double kMinStealSavingMs = 100;
// After the probe's answer header, its connection alone carries the file for a moment while its
// speed is sampled: an eighth of the time its attempt took to get that header, within these
// bounds. The other ranges' connections need about that time for their first byte, so a
// connection that would fetch the file in it alone keeps it.
constexpr std::int64_t kSampleMinUs = 4000;
constexpr std::int64_t kSampleMaxUs = 20000;
// A connection under a tenth of the others' speed for this long gives up its last piece, however
// small, to an idle worker.
constexpr std::uint32_t kSlowForMs = 3000;
// A worker that took no byte for this long is treated as stalled: its speed counts as 0.
constexpr std::uint32_t kStalledAfterMs = 2000;
// A transfer's speed is judged from what it has brought once it has run this long.
constexpr std::uint32_t kLiveSpeedAfterMs = 20;
// While a slot is idle and another range still has bytes left, supervision looks for a range
// to take over this often: a slow connection is met soon after the fast ones are done.
constexpr std::uint32_t kStealCheckMs = 20;

// Clock milliseconds from `tick` to `now`; 0 when `tick` is later (stamped after `now` was
// read, e.g. by a worker started since), which unsigned subtraction would make a huge age.
std::uint32_t Since(std::uint32_t now, std::uint32_t tick) {
  const auto age = static_cast<std::int32_t>(now - tick);
  return age > 0 ? static_cast<std::uint32_t>(age) : 0;
}

class DownloadRun {
 public:
  explicit DownloadRun(std::shared_ptr<CDownloadJob> job)
      : job_(std::move(job)), task_(job_->m_task) {}

  void Run();

 private:
  // Ends the download: stops the running timers, reports the code with its one-line detail.
  void Exit(std::int32_t code, const std::string& detail = {});
  // The digests the finished file must have: the expected checksum's and the server's. False,
  // with the detail, when the expected checksum cannot be read.
  bool ExpectedDigests(std::vector<ExpectedDigest>* digests, std::string* detail);
  // Starts hashing the file as its leading bytes are written, when it has digests to match;
  // `complete`: every byte of its length_ is already written.
  void FollowDigests(bool complete = false);
  // False, with the detail, when an expected digest does not match the finished file.
  bool VerifyDigests(std::string* detail);

  void WriteOpeningValues();
  // For a resume: why the record no longer describes the server's file or the destination
  // (empty when it still does); notes whether the bytes below each position must be compared.
  std::string RecordMismatch();
  // Creates the destination at its full length (a character device is written as it is). On
  // failure a file this download created is removed, one it truncated is left empty, and the
  // download has ended.
  bool CreateDestination();
  // Makes other unfinished records of the same destination start again, then stores the size,
  // the plan's positions, the server's validators and the destination's identity in the record,
  // before any worker runs. Committed at once when the record may hold an earlier run's
  // positions or another record was changed; a record made by this start holds none, so its
  // values may wait for the next flush, which commits them before any position a worker stores.
  void CommitPlan();
  // Removes the record; one that cannot be removed is marked finished.
  void CompleteRecord();
  // True when the probe found the size; otherwise the download has ended.
  bool Probe();
  void RecordSize();
  // Positions of the five tasks: a new file at full length, or the record's saved progress.
  bool PrepareSegments();
  // For a resume: sets the destination's length to the file's. On failure the download has
  // ended.
  bool FitDestination();
  void Supervise();
  void Finish();
  // A reply of unknown size: its body, over the probe's connection, is the whole file; nothing
  // of it resumes, so the record goes at every end.
  void RunUnknownSize();
  void FinishUnknownSize();
  void ForgetRecord();
  // The range the probe asks for: on a resume the record's first range still missing (with its
  // end), otherwise the file from its first byte, so that its answer can go on as that range's
  // transfer.
  GetRange ProbeRange();
  // Reads the record's positions into from_/to_ over the plan of a file of `length` bytes
  // (defaults for values it lacks; a position past its range's end is put at that end); *found
  // (when given) counts the values it has. False when the record cannot be opened.
  bool ReadStoredPositions(std::int64_t length, int* found = nullptr);
  // Starts the transfers: the probe's connection goes on as the transfer of the range its
  // answer carries (or of the whole file, when the server ignored the range), the others
  // connect themselves; a new download's empty ranges start no worker. False when the download
  // has ended.
  bool StartTransfers();
  // A new download whose first range the probe's connection carries over the whole file: after
  // a short sample of that connection's speed, either it keeps the file (it would have fetched
  // it before new connections bring their first byte) and the other slots stay empty, or the
  // other slots take the planned ranges from its upper part, as an idle slot takes over a range.
  void SplitAfterSample();
  // Makes slots 1 to 4 empty, in the record and live, the first slot keeping the whole file.
  void KeepWholeFile();
  // Gives slots 1 to 4 their planned ranges (above what the first slot has written) and starts
  // their workers; the first slot's live range ends below them.
  void SplitFirstRange();
  // The server's file changed under a running download: the workers stop, the record goes back
  // to the plan and the download starts over with a new probe. False (nothing done) when it
  // cannot start over; the download then ends as it stands.
  bool StartOver();
  // From now on every flush that commits values of the record first makes the destination's
  // bytes durable, so a position stored never claims a byte a power loss can take.
  void MakePositionsDurable();
  // Makes every byte written so far durable, and stops syncing at flushes. False on failure.
  bool SyncDestination();

  bool AnyRunning() const;
  // Whether segment `index`'s worker, ended before any server accepted it, may start again.
  bool Restartable(int index) const;
  // Starts segment `index`'s worker, noting the progress at its start.
  void StartWorker(int index);
  // The exclusive end of slot `index`'s range as it stands.
  std::int64_t Stop(int index) const;
  // Notes each slot's progress, to tell stalled and slow connections. Main download thread.
  void Sample(std::uint32_t now);
  // True while a slot is idle (its range done) and another range still has bytes left.
  bool StealMayCome() const;
  // Slot `index`'s connection speed in bytes per clock second as of `now`: for a transfer under
  // way, what it has brought since its first answer, so a connection that trickles between rare
  // receives is judged without waiting for them; 0 when not known.
  std::int64_t SpeedOf(int index, std::uint32_t now) const;
  // Gives each idle slot (its range done by its own worker) the upper part of the range that
  // would finish last, while one is worth taking. Main download thread.
  void StealForIdleSlots(std::uint32_t now);
  // Moves [from, stop of `donor`) to slot `thief` and starts its worker: the thief's range is
  // stored first, then the donor's end moves down, so the record never leaves a byte uncovered.
  void Steal(int thief, int donor, std::int64_t from);
  // For a resume: where segment `index`'s worker may start comparing the bytes below its
  // position, which the record counts as written; -1 for none.
  std::int64_t VerifyFrom(int index) const;
  // Why a worker last took nothing from an answer, preferring a segment still incomplete; empty
  // when none said. Only once no worker can write any more (none runs, or they are stopped).
  std::string WorkersLastError() const;

  std::shared_ptr<CDownloadJob> job_;
  // The record handle whose pre-commit hook syncs `sync_file_`, an object of its own on the
  // destination (the hook runs on the store's flushing thread, the only one using it).
  CRegistryKey durable_record_;
  std::shared_ptr<platform::File> sync_file_;
  // Hashes the destination while the workers write it; running only when there are digests.
  CDigestFollower follower_;
  SegmentTask& task_;
  bool elapsed_timer_ = false;
  bool progress_timer_ = false;
  std::int64_t length_ = 0;
  bool verify_tail_ = false;  // resume: compare the bytes below each position first
  bool character_device_ = false;
  std::int64_t from_[SEGMENT_COUNT] = {};
  std::int64_t to_[SEGMENT_COUNT] = {};
  // A new download whose probe's connection carries slot 0 over the whole file until
  // SplitAfterSample decides (from_ and to_, and the record, hold the plan meanwhile).
  bool split_after_sample_ = false;
  // The record may hold positions of an earlier run (or of an earlier round of this one).
  bool record_has_positions_ = true;
  // Per segment: the download's bytes in when its latest worker started, and its restarts.
  std::int64_t started_at_bytes_[SEGMENT_COUNT] = {};
  int restarts_[SEGMENT_COUNT] = {};
  // Per slot, kept by the main download thread for the steals: the position last sampled and
  // when it last grew, since when the connection has been far slower than the others (0: it is
  // not), and whether the range was taken from it whole (such a slot takes nothing itself
  // until it has fetched a range of its own again).
  std::int64_t sampled_at_[SEGMENT_COUNT] = {};
  std::uint32_t grew_tick_[SEGMENT_COUNT] = {};
  std::uint32_t slow_since_[SEGMENT_COUNT] = {};
  bool robbed_[SEGMENT_COUNT] = {};
};

void DownloadRun::Exit(std::int32_t code, const std::string& detail) {
  follower_.Stop();
  // A probe's connection that no transfer took goes now, not with the job.
  job_->m_pProbeSocket.reset();
  if (progress_timer_) job_->StopTimer(TIMER_PROGRESS);
  if (elapsed_timer_) job_->StopTimer(TIMER_ELAPSED);
  progress_timer_ = elapsed_timer_ = false;
  if (code != ERR_SUCCESS && code != ERR_TIMEOUT) {
    // No worker of an abandoned download may write on.
    job_->StopWorkers();
  }
  // No worker writes any more: once the bytes are durable, positions still pending may be
  // committed without a hook.
  SyncDestination();
  // The record is free for the next start once the end is told.
  job_->m_pHold.reset();
  job_->Events().Finished(code, detail);
}

void DownloadRun::WriteOpeningValues() {
  // A record made by this start holds them already, stored before the start returned.
  if (task_.m_bResume == 1 || task_.m_bNewRecord) return;
  CRegistryKey record;
  if (!record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) return;
  // A record found again mostly holds these values: only a value that differs is written, so
  // such a record costs no second commit.
  bool changed = false;
  std::uint32_t image = 0;
  const auto wanted_image = static_cast<std::uint32_t>(task_.m_nImage);
  if (platform::query_dword_value(record.m_hKey, kValueImage, &image) != platform::RegStatus::ok ||
      image != wanted_image) {
    record.SetDwordValue(kValueImage, wanted_image);
    changed = true;
  }
  const auto store = [&record, &changed](const char* name, const std::string& text) {
    std::string now;
    if (record.QueryStringValue(name, now) && now == text) return;
    record.SetStringValue(name, text);
    changed = true;
  };
  store(kValueFileName, task_.m_strFileName);
  store(kValueComment, task_.m_strComment);
  store(kValueUrl, task_.m_strUrl);
  store(kValuePercent, kPercentNew);
  record.CloseKey();
  // Stored at once: a record killed before its values reach the store would match nothing and
  // keep its number for ever.
  if (changed) platform::flush_registry();
}

bool DownloadRun::Probe() {
  RetryPolicy retry(RetryPath::kProbe, task_.m_nMaxTries);
  if (!retry.AttemptsLeft()) {
    Exit(ERR_CONNECT, "no attempt allowed");
    return false;
  }
  job_->m_bKeepProbeConnection = true;
  job_->m_probeRange = ProbeRange();
  for (;;) {
    if (job_->m_bStop.load() != FALSE) {
      Exit(ERR_FORCE_QUIT);
      return false;
    }
    if (retry.NextAttempt() > 1) {
      job_->Events().State("attempt " + std::to_string(retry.NextAttempt()) + " of " +
                           std::to_string(task_.m_nMaxTries));
    }
    const platform::WaitResult result =
        RunProbeAttempt(*job_, static_cast<std::uint32_t>(task_.m_nTimeout.load() + 500));
    AttemptOutcome outcome;  // an attempt whose thread could not start had no answer
    if (result != platform::WaitResult::failed) {
      const std::int32_t status = task_.m_nStatusCode.load();
      if (StatusBegins(status, '2') && (job_->m_probe.size_known || job_->m_probe.size_unknown)) {
        return true;
      }
      outcome.status = status;
      outcome.refused = job_->m_probe.refused;
      outcome.retry_after = job_->m_probe.retry_after;
      // A server whose answer to a range does not tell the size is asked for the whole file.
      if (job_->m_probe.ask_without_range) job_->m_probeRange = {};
    }
    const RetryStep step = retry.After(outcome, static_cast<std::int64_t>(std::time(nullptr)));
    if (step.ends) {
      Exit(ERR_CONNECT, job_->m_probe.detail);
      return false;
    }
    // Waited out unless a stop comes first.
    const std::uint32_t waited_from = platform::tick_count();
    for (std::uint32_t spent = 0; spent < step.wait_ms && job_->m_bStop.load() == FALSE;
         spent = platform::tick_count() - waited_from) {
      job_->WaitForWake(step.wait_ms - spent);
    }
    if (job_->m_bStop.load() != FALSE) {
      Exit(ERR_FORCE_QUIT);
      return false;
    }
    task_.m_nTimeout += step.timeout_raise_ms;
    if (!retry.AttemptsLeft()) {
      Exit(ERR_CONNECT, job_->m_probe.detail);
      return false;
    }
  }
}

void DownloadRun::RecordSize() {
  CRegistryKey record;
  if (!record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) return;
  record.SetStringValue(kValueFileLength, FormatLong(task_.m_nFileLength.load()));
  // Mostly the value it holds: written only when it differs, since the store indexes it.
  std::string file_name;
  if (!record.QueryStringValue(kValueFileName, file_name) || file_name != task_.m_strFileName) {
    record.SetStringValue(kValueFileName, task_.m_strFileName);
  }
  record.CloseKey();
}

namespace {

// Makes every other unfinished record of `dest` start again when it is next started: its
// destination identity no longer matches, since this download now writes the file. Under the
// store lock, so a record being made meanwhile is either seen or made after. True when it
// changed a record.
bool MakeOtherRecordsRestart(const std::string& own, const std::string& dest) {
  platform::StoreLock lock;
  platform::RegKey records = platform::RegKey::null;
  if (platform::open_key(platform::RegKey::current_user, kDownLoadKey, &records) !=
      platform::RegStatus::ok) {
    return false;
  }
  // Only the records of this destination are read: a store may hold thousands. The URL is
  // asked too, unused, as the start's lookup of the record asks it: one query of the store.
  std::vector<platform::SubkeyStrings> found;
  const platform::RegStatus status = platform::query_matching_subkeys(
      records, {{kValueFileName, dest}}, {kValuePercent, kValueUrl}, CRegistryKey::kMaxStringBytes,
      0, &found);
  platform::close_key(records);
  if (status != platform::RegStatus::ok) return false;
  bool changed = false;
  for (const platform::SubkeyStrings& other : found) {
    const std::string path = RecordPath(other.name);
    if (path == own) continue;
    if (other.values[0] && IsFinishedPercent(*other.values[0])) continue;
    CRegistryKey record;
    if (!record.OpenKey(HKEY_CURRENT_USER, path)) continue;
    record.SetStringValue(kValueFileDevice, "0");
    record.SetStringValue(kValueFileInode, "0");
    record.CloseKey();
    changed = true;
  }
  return changed;
}

// Whether the record holds value `name`; *value gets its number (as ParseLong reads it).
bool ReadNumber(CRegistryKey& record, const std::string& name, std::int64_t* value) {
  std::string text;
  if (!record.QueryStringValue(name, text) || text.empty()) return false;
  *value = ParseLong(text);
  return true;
}

// Whether every saved position and end the record holds is a number that lies in a file of
// `length` bytes (an end of -1 is a tiny file's empty range). Values the record lacks are fine:
// their segments start as planned.
bool PositionsUsable(CRegistryKey& record, std::int64_t length) {
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    std::string text;
    std::int64_t value = 0;
    if (record.QueryStringValue(BreakLengthName(i), text) &&
        (!ParseRecordNumber(text, &value) || value < 0 || value > length)) {
      return false;
    }
    if (record.QueryStringValue(ToLengthName(i), text) &&
        (!ParseRecordNumber(text, &value) || value < -1 || value > length)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DownloadRun::RecordMismatch() {
  CRegistryKey record;
  if (!record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) return {};  // said in PrepareSegments
  std::int64_t stored_length = 0;
  const bool has_length = ReadNumber(record, kValueFileLength, &stored_length);
  const std::int64_t length = task_.m_nFileLength.load();
  const bool positions_usable = PositionsUsable(record, length);
  std::string etag;
  std::string modified;
  record.QueryStringValue(kValueETag, etag);
  record.QueryStringValue(kValueLastModified, modified);
  std::int64_t device = 0;
  std::int64_t inode = 0;
  std::int64_t time = 0;
  const bool has_identity =
      ReadNumber(record, kValueFileDevice, &device) && ReadNumber(record, kValueFileInode, &inode);
  const bool has_time = ReadNumber(record, kValueFileTime, &time);
  record.CloseKey();

  if (has_length && stored_length != length) {
    return "the file on the server changed size from " + std::to_string(stored_length) + " to " +
           std::to_string(length) + " bytes";
  }
  if (!positions_usable) return "the record's positions are unusable";
  if (!etag.empty() && etag != task_.m_strETag) return "the file on the server changed (ETag)";
  if (etag.empty() && !modified.empty() && modified != task_.m_strLastModified) {
    return "the file on the server changed (Last-Modified)";
  }
  platform::FileInfo info;
  int error = 0;
  if (!job_->m_pFileSystem->stat(task_.m_strFileName, &info, &error)) return {};
  if (info.character_device) return {};
  if (has_identity && (static_cast<std::uint64_t>(device) != info.device ||
                       static_cast<std::uint64_t>(inode) != info.inode)) {
    return "the destination was replaced";
  }
  if (has_length && info.regular && info.size != stored_length) {
    return "the destination's size changed";
  }
  // Written since the record last looked: by this download before it stopped, or by another
  // program. The bytes below each position tell.
  if (has_time && info.mtime_ns > time) verify_tail_ = true;
  return {};
}

bool DownloadRun::CreateDestination() {
  platform::FileSystem& files = *job_->m_pFileSystem;
  platform::FileInfo info;
  int error = 0;
  const bool existed = files.stat(task_.m_strFileName, &info, &error);
  if (existed && info.character_device) {
    // Written as it is: a device has no length to set or space to reserve.
    character_device_ = true;
    return true;
  }
  // The whole length is reserved now, so a full disk fails here and not halfway.
  error = 0;
  std::unique_ptr<platform::File> file =
      files.open(task_.m_strFileName, platform::File::kWrite | platform::File::kCreate, &error);
  const char* doing = "cannot create ";
  bool ok = file != nullptr;
  if (ok && !file->set_length(length_)) {
    error = file->error();
    doing = "cannot reserve space for ";
    ok = false;
    // No file of the full size may stay behind looking complete.
    if (existed) file->set_length(0);
  }
  if (file && !file->close() && ok) {
    error = file->error();
    doing = "cannot write ";
    ok = false;
  }
  if (ok) return true;
  int ignored = 0;
  if (file && !existed) files.remove(task_.m_strFileName, &ignored);
  Exit(ERR_FILE_CREATE, doing + task_.m_strFileName + ": " + platform::error_text(error));
  return false;
}

void DownloadRun::CommitPlan() {
  // First, while none of this record's new values is pending: the lookup of the other records
  // commits whatever is pending before it reads.
  const bool others_changed = MakeOtherRecordsRestart(task_.m_strRegKey, task_.m_strFileName);
  RecordSize();
  CRegistryKey record;
  if (record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) {
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      record.SetStringValue(BreakLengthName(i), FormatLong(from_[i]));
      record.SetStringValue(ToLengthName(i), FormatLong(to_[i]));
    }
    record.SetStringValue(kValueETag, task_.m_strETag);
    record.SetStringValue(kValueLastModified, task_.m_strLastModified);
    platform::FileInfo info;
    int error = 0;
    if (!character_device_ && job_->m_pFileSystem->stat(task_.m_strFileName, &info, &error)) {
      record.SetStringValue(kValueFileDevice, FormatLong(static_cast<std::int64_t>(info.device)));
      record.SetStringValue(kValueFileInode, FormatLong(static_cast<std::int64_t>(info.inode)));
      record.SetStringValue(kValueFileTime, FormatLong(info.mtime_ns));
      platform::MutexLock lock(job_->m_fileTimeLock);
      job_->m_nFileTime = info.mtime_ns;
    }
    record.CloseKey();
  }
  job_->m_bRecordFileTime = !character_device_;
  // Committed now when a run stopped before its workers write could resume from older
  // positions, or another record's download could resume into this file. A record made by this
  // start without older positions resumes from the plan's starts whatever of it is committed.
  if (record_has_positions_ || others_changed) platform::flush_registry();
  record_has_positions_ = true;
}

void DownloadRun::CompleteRecord() {
  CRegistryKey record;
  if (record.DeleteKey(HKEY_CURRENT_USER, task_.m_strRegKey)) return;
  // A record that cannot be removed is marked finished at least: no start resumes it.
  if (record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) {
    record.SetDwordValue(kValueImage, 0);
    record.SetStringValue(kValuePercent, kPercentFinished);
    record.CloseKey();
  }
}

bool DownloadRun::ReadStoredPositions(std::int64_t length, int* found) {
  PlanSegments(length, from_, to_);
  CRegistryKey record;
  if (!record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) return false;
  int values = 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    std::string text;
    std::int64_t brk = from_[i];
    std::int64_t to = to_[i];
    if (record.QueryStringValue(BreakLengthName(i), text)) {
      brk = ParseLong(text);
      ++values;
    }
    if (record.QueryStringValue(ToLengthName(i), text)) {
      to = ParseLong(text);
      ++values;
    }
    // A position past the range's end means the range is complete: it resumes at its end.
    const std::int64_t stop = SegmentStopOffset(i, to, length);
    if (brk > 0 && brk > stop) brk = stop;
    from_[i] = brk;
    to_[i] = to;
  }
  record.CloseKey();
  if (found != nullptr) *found = values;
  return true;
}

GetRange DownloadRun::ProbeRange() {
  const GetRange whole{0, -1, {}, true};
  if (task_.m_bResume != 1) return whole;
  CRegistryKey record;
  if (!record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) return whole;
  std::string text;
  std::int64_t length = 0;
  const bool known =
      record.QueryStringValue(kValueFileLength, text) && ParseRecordNumber(text, &length);
  record.CloseKey();
  // Without the size the plan's defaults are unknown: only a record with every value tells.
  int found = 0;
  if (!known) length = std::numeric_limits<std::int64_t>::max();
  if (length <= 0 || !ReadStoredPositions(length, &found)) return whole;
  if (!known && found < 2 * SEGMENT_COUNT) return whole;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const std::int64_t stop = SegmentStopOffset(i, to_[i], length);
    if (from_[i] >= 0 && from_[i] < stop) return {from_[i], stop - 1, {}, true};
  }
  // Nothing missing: one byte tells the size and the validators.
  return {0, 0, {}, true};
}

bool DownloadRun::PrepareSegments() {
  length_ = task_.m_nFileLength.load();
  PlanSegments(length_, from_, to_);
  split_after_sample_ = false;

  if (task_.m_bResume != 1) {
    const ProbeFindings& found = job_->m_probe;
    if (length_ < kMinStealBytes) {
      // No other connection would bring its share sooner than this one brings the rest.
      PlanWhole(length_, from_, to_);
    } else if (job_->m_pProbeSocket && found.size_known && !found.ranges_ignored &&
               found.body_offset == 0) {
      // The probe's connection asked for the whole file: its live range spans it until the
      // sample has decided, while the record holds the plan.
      split_after_sample_ = true;
    }
    if (!CreateDestination()) return false;
    CommitPlan();
    return true;
  }

  // The values lie within the file: RecordMismatch has started a record again otherwise.
  if (!ReadStoredPositions(length_)) {
    Exit(ERR_REGISTRY, "cannot open the record " + task_.m_strRegKey + " in " +
                           platform::registry_database_path());
    return false;
  }
  platform::FileInfo info;
  int error = 0;
  job_->m_bRecordFileTime =
      job_->m_pFileSystem->stat(task_.m_strFileName, &info, &error) && info.regular;
  // A record stopped before it stored the size can resume into a destination of another length
  // (an older file of the same name): the file ends at the server's last byte, whatever was there.
  if (job_->m_bRecordFileTime.load() && info.size != length_ && !FitDestination()) return false;
  return true;
}

bool DownloadRun::FitDestination() {
  int error = 0;
  std::unique_ptr<platform::File> file =
      job_->m_pFileSystem->open(task_.m_strFileName, platform::File::kWrite, &error);
  const char* doing = "cannot open ";
  bool ok = file != nullptr;
  if (ok && !file->set_length(length_)) {
    error = file->error();
    doing = "cannot set the length of ";
    ok = false;
  }
  if (file && !file->close() && ok) {
    error = file->error();
    doing = "cannot write ";
    ok = false;
  }
  if (ok) return true;
  Exit(ERR_FILE_OPEN, doing + task_.m_strFileName + ": " + platform::error_text(error));
  return false;
}

std::string DownloadRun::WorkersLastError() const {
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const SegmentTask& task = job_->m_segTasks[i];
    const bool complete = job_->m_segs[i].m_nCurrent.load() >= Stop(i);
    if (!complete && !task.m_strLastError.empty()) return task.m_strLastError;
  }
  for (const SegmentTask& task : job_->m_segTasks) {
    if (!task.m_strLastError.empty()) return task.m_strLastError;
  }
  return {};
}

bool DownloadRun::AnyRunning() const {
  // One worker carrying the whole file is the only one that counts: the others were stopped.
  if (const int owner = job_->WholeFileOwner(); owner >= 0) {
    return job_->m_segTasks[owner].m_bRunning.load() != FALSE;
  }
  for (const auto& task : job_->m_segTasks) {
    if (task.m_bRunning.load() != FALSE) return true;
  }
  return false;
}

void DownloadRun::Supervise() {
  for (;;) {
    if (!AnyRunning()) {
      // The last worker ended: an idle slot may still take over what another left unfinished.
      const std::uint32_t now = platform::tick_count();
      Sample(now);
      StealForIdleSlots(now);
      if (!AnyRunning()) return;
    }
    if (job_->m_bStop.load() != FALSE) return;
    if (job_->m_nWorkerError.load() != 0) return;
    if (job_->m_bServerFileChanged.load() != FALSE || job_->m_bDestinationChanged.load() != FALSE) {
      return;
    }

    // Sleep until the next restart falls due, at most the supervision period; a worker's end
    // or a stop wakes the wait early.
    const std::uint32_t now = platform::tick_count();
    std::uint32_t wait = kRestartDelayMs;
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      if (Restartable(i)) {
        const std::uint32_t since = Since(now, job_->m_segTasks[i].m_nEndTick.load());
        wait = std::min(wait, since >= kRestartDelayMs ? 0u : kRestartDelayMs - since);
      }
    }
    if (StealMayCome()) wait = std::min(wait, kStealCheckMs);
    if (wait > 0) job_->WaitForWake(wait);
    // A worker that ended may have finished the leading range: its bytes can be hashed now.
    follower_.Poke();
    if (job_->m_bStop.load() != FALSE) continue;
    const std::uint32_t sampled = platform::tick_count();
    Sample(sampled);
    StealForIdleSlots(sampled);
    if (!AnyRunning()) continue;

    // The worker that carries the whole file was accepted before it took it; no other starts.
    if (job_->WholeFileOwner() >= 0) continue;
    const std::uint32_t later = platform::tick_count();
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      if (Restartable(i) &&
          Since(later, job_->m_segTasks[i].m_nEndTick.load()) >= kRestartDelayMs) {
        ++restarts_[i];
        StartWorker(i);
      }
    }
  }
}

bool DownloadRun::Restartable(int index) const {
  const SegmentTask& task = job_->m_segTasks[index];
  if (task.m_bRunning.load() != FALSE || job_->m_segs[index].m_bStarted.load() != FALSE) {
    return false;
  }
  if (task.m_nBreak.load() >= Stop(index)) return false;
  return restarts_[index] < kMaxRestarts && job_->m_nBytesIn.load() > started_at_bytes_[index];
}

void DownloadRun::StartWorker(int index) {
  started_at_bytes_[index] = job_->m_nBytesIn.load();
  grew_tick_[index] = platform::tick_count();
  StartSegmentWorker(job_, index);
}

std::int64_t DownloadRun::VerifyFrom(int index) const {
  const std::int64_t position = from_[index];
  if (position <= 0) return -1;
  // Only bytes that no slot still has to fetch are known to be written; the last receive block
  // below the position at most.
  std::int64_t floor = std::max<std::int64_t>(0, position - RECEIVE_BLOCK_SIZE);
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    if (i == index) continue;
    const std::int64_t from = from_[i];
    const std::int64_t stop = SegmentStopOffset(i, to_[i], length_);
    if (from >= stop || from >= position || stop <= floor) continue;
    if (stop >= position) return -1;  // the bytes just below the position are still missing
    floor = stop;
  }
  return floor < position ? floor : -1;
}

std::int64_t DownloadRun::Stop(int index) const {
  return SegmentStopOffset(index, job_->m_segs[index].m_nTo.load(), length_);
}

void DownloadRun::Sample(std::uint32_t now) {
  std::int64_t speeds[SEGMENT_COUNT];
  int n = 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    // Bytes received count as growth too: a worker gathers them before they are written.
    const std::int64_t at = job_->m_segs[i].m_nCurrent.load() + job_->m_segs[i].m_nTaken.load();
    if (at != sampled_at_[i]) {
      sampled_at_[i] = at;
      grew_tick_[i] = now;
    }
    if (const std::int64_t speed = SpeedOf(i, now); speed > 0) speeds[n++] = speed;
  }
  for (int i = 1; i < n; ++i) {  // five at most
    for (int j = i; j > 0 && speeds[j] < speeds[j - 1]; --j) std::swap(speeds[j], speeds[j - 1]);
  }
  const std::int64_t median = n > 0 ? speeds[n / 2] : 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const bool receiving =
        job_->m_segs[i].m_bReceiving.load() != FALSE && job_->m_segs[i].m_nCurrent.load() < Stop(i);
    const bool stalled = Since(now, grew_tick_[i]) >= kStalledAfterMs;
    const bool slow = receiving && median > 0 && (stalled || SpeedOf(i, now) < median / 10);
    if (!slow) {
      slow_since_[i] = 0;
    } else if (slow_since_[i] == 0) {
      slow_since_[i] = now == 0 ? 1 : now;
    }
  }
}

std::int64_t DownloadRun::SpeedOf(int index, std::uint32_t now) const {
  const SegmentInfo& seg = job_->m_segs[index];
  const std::uint32_t since = seg.m_nTakenSince.load();
  if (seg.m_bReceiving.load() != FALSE && since != 0) {
    const std::uint32_t elapsed = Since(now, since);
    if (elapsed >= kLiveSpeedAfterMs) return seg.m_nTaken.load() * 1000 / elapsed;
  }
  return seg.m_nSpeed.load();
}

bool DownloadRun::StealMayCome() const {
  if (job_->WholeFileOwner() >= 0) return false;
  bool idle = false;
  bool left = false;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const bool done = job_->m_segs[i].m_nCurrent.load() >= Stop(i);
    idle |= done && !robbed_[i] && job_->m_segTasks[i].m_bRunning.load() == FALSE;
    left |= !done;
  }
  return idle && left;
}

void DownloadRun::StealForIdleSlots(std::uint32_t now) {
  if (job_->m_bStop.load() != FALSE || job_->m_nWorkerError.load() != 0 ||
      job_->m_bServerFileChanged.load() != FALSE || job_->m_bDestinationChanged.load() != FALSE) {
    return;
  }
  // One connection carries the whole file: no range is anyone else's to take or to give.
  if (job_->WholeFileOwner() >= 0) return;
  for (int thief = 0; thief < SEGMENT_COUNT; ++thief) {
    const SegmentTask& idle = job_->m_segTasks[thief];
    if (idle.m_bRunning.load() != FALSE || robbed_[thief] ||
        job_->m_segs[thief].m_nCurrent.load() < Stop(thief)) {
      continue;
    }
    // The thief's own speed tells what a new connection may reach; else the others'.
    std::int64_t expected = job_->m_segs[thief].m_nSpeed.load();
    // The donor whose range would finish last: first one nobody serves (the largest), then one
    // of unknown speed (the largest), then the longest time left at its speed.
    int best = -1;
    std::pair<int, double> best_finish{-1, 0};
    std::int64_t best_from = 0;
    for (int donor = 0; donor < SEGMENT_COUNT; ++donor) {
      if (donor == thief) continue;
      const SegmentInfo& seg = job_->m_segs[donor];
      const std::int64_t at = seg.m_nCurrent.load();
      const std::int64_t left = Stop(donor) - at;
      if (left <= 0) continue;
      const bool running = job_->m_segTasks[donor].m_bRunning.load() != FALSE;
      const bool stalled = Since(now, grew_tick_[donor]) >= kStalledAfterMs;
      // Nobody fetches this range now: its worker ended, waits for a busy server, or has taken
      // nothing for a while without a transfer under way. It is taken whole.
      const bool unserved = !running || seg.m_bWaiting.load() != FALSE ||
                            (seg.m_bReceiving.load() == FALSE && stalled);
      std::pair<int, double> finish{2, static_cast<double>(left)};
      std::int64_t from = at;
      if (!unserved) {
        const std::int64_t speed = stalled ? 0 : SpeedOf(donor, now);
        // A connection whose speed is not known yet is left alone until it is.
        if (speed == 0 && !stalled) continue;
        const std::int64_t thief_speed = expected > 0 ? expected : speed;
        // The donor keeps what it fetches in the time the thief needs for the rest, judged by
        // their speeds; half when the thief's is not known.
        std::int64_t keep = left / 2;
        if (thief_speed > 0) {
          keep = static_cast<std::int64_t>(static_cast<double>(left) * static_cast<double>(speed) /
                                           static_cast<double>(speed + thief_speed));
        }
        const bool slow = slow_since_[donor] != 0 && Since(now, slow_since_[donor]) >= kSlowForMs;
        if (left - keep < kMinStealBytes) {
          // No split is worth a connection. A connection far slower than the others for a while
          // gives up its whole rest all the same: an idle worker fetches again everything above
          // what it has written, and the slow one stops there, its connection ended.
          if (!slow) continue;
          keep = 0;
        }
        const std::int64_t share = left - keep;
        // Split by speeds, the range then ends when the donor has fetched what it keeps: sooner
        // by the time the donor would have spent on the share.
        if (speed > 0 &&
            static_cast<double>(share) * 1000.0 / static_cast<double>(speed) < kMinStealSavingMs) {
          continue;
        }
        // The donor keeps at least the bytes it has received already.
        from = std::max(at + keep, std::min(seg.m_nReceivedEnd.load(), at + left));
        finish =
            speed > 0
                ? std::pair<int, double>{0, static_cast<double>(left) / static_cast<double>(speed)}
                : std::pair<int, double>{1, static_cast<double>(left)};
      }
      if (finish > best_finish) {
        best = donor;
        best_finish = finish;
        best_from = from;
      }
    }
    if (best >= 0) Steal(thief, best, best_from);
  }
}

void DownloadRun::Steal(int thief, int donor, std::int64_t from) {
  const std::int64_t stop = Stop(donor);
  // The taken part starts above whatever the donor has written or is writing now; the donor
  // checks its end under the same lock before each write.
  const auto above_donor = [&]() REQUIRES(job_->m_rangesLock) {
    const SegmentInfo& seg = job_->m_segs[donor];
    return std::max({from, seg.m_nCurrent.load(), std::min(seg.m_nWriteEnd.load(), stop)});
  };
  {
    platform::MutexLock lock(job_->m_rangesLock);
    from = above_donor();
  }
  if (from >= stop) return;
  // The slot conventions differ: the last slot's "ToLength" is its exclusive end, the others'
  // their last byte.
  const auto stored_end = [](int slot, std::int64_t exclusive) {
    return slot == SEGMENT_COUNT - 1 ? exclusive : exclusive - 1;
  };
  const std::int64_t thief_to = stored_end(thief, stop);
  const bool donor_running = job_->m_segTasks[donor].m_bRunning.load() != FALSE;

  // First the record: the new range, then (when no worker of the donor runs to write it) the
  // donor's end. The store commits writes in the order they were made.
  CRegistryKey record;
  if (record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) {
    record.SetStringValue(BreakLengthName(thief), FormatLong(from));
    record.SetStringValue(ToLengthName(thief), FormatLong(thief_to));
    if (!donor_running) {
      record.SetStringValue(ToLengthName(donor), FormatLong(stored_end(donor, from)));
    }
    record.CloseKey();
  }
  bool emptied = false;
  {
    // Then the live ranges, both at once for the progress update, which never counts a byte
    // twice or drops one. A donor that has written past `from` meanwhile keeps what it has
    // (the thief's range may come out empty): the record's new range starts lower, which only
    // overlaps.
    platform::MutexLock lock(job_->m_rangesLock);
    const std::int64_t asked = from;
    from = above_donor();
    // The donor is left nothing to fetch beyond what it has written.
    const SegmentInfo& seg = job_->m_segs[donor];
    emptied = asked <= from &&
              from == std::max(seg.m_nCurrent.load(), std::min(seg.m_nWriteEnd.load(), stop));
    // Or it holds every byte it keeps: its transfer ends, so it writes them now rather than
    // once its server sends more.
    emptied = emptied || (seg.m_bReceiving.load() != FALSE && seg.m_nReceivedEnd.load() >= from);
    job_->m_segs[thief].m_nCurrent = from;
    job_->m_segs[thief].m_nTo = thief_to;
    job_->m_segs[thief].m_nWriteEnd = from;
    job_->m_segs[thief].m_nReceivedEnd = from;
    job_->m_segs[thief].m_nTakenSince = 0;
    job_->m_segs[thief].m_nSpeed = 0;
    job_->m_segs[thief].m_nTaken = 0;
    job_->m_segs[donor].m_nTo = stored_end(donor, from);
  }
  SegmentTask& task = job_->m_segTasks[thief];
  task.m_nFrom = from;
  task.m_nBreak = from;
  task.m_nTo = thief_to;
  task.m_nVerifyFrom = -1;
  robbed_[thief] = false;
  slow_since_[thief] = 0;
  if (from <= job_->m_segs[donor].m_nCurrent.load()) robbed_[donor] = true;
  // A donor waiting for a busy server learns at once that its range is gone; one left nothing
  // to fetch drops its connection at once, however slow or silent its server.
  job_->WakeWorker(donor, emptied);
  StartWorker(thief);
}

void DownloadRun::Finish() {
  if (job_->m_bStop.load() != FALSE) {
    Exit(ERR_FORCE_QUIT);
    return;
  }
  if (const std::int32_t code = job_->m_nWorkerError.load(); code != 0) {
    Exit(code, job_->WorkerErrorDetail());
    return;
  }
  if (job_->m_bServerFileChanged.load() != FALSE || job_->m_bDestinationChanged.load() != FALSE) {
    // The positions no longer describe this file: nothing more is written on them.
    job_->StopWorkers();
    Exit(ERR_CONNECT, WorkersLastError());
    return;
  }
  job_->StopTimer(TIMER_PROGRESS);
  job_->StopTimer(TIMER_ELAPSED);
  progress_timer_ = elapsed_timer_ = false;
  job_->m_bStop = TRUE;
  const ProgressCounts counts = job_->UpdateProgress();
  if (!counts.reported || counts.downloaded != counts.total || !counts.complete) {
    std::string detail = "received " + std::to_string(counts.downloaded) + " of " +
                         std::to_string(length_) + " bytes";
    if (const std::string why = WorkersLastError(); !why.empty()) detail += "; " + why;
    Exit(ERR_TIMEOUT, detail);
    return;
  }
  // The rest is hashed while the last bytes are made durable.
  follower_.Poke();
  if (!SyncDestination()) {
    // A file the disk failed to keep is no success; its record stays for a resume.
    Exit(ERR_FILE_OPEN,
         "cannot write " + task_.m_strFileName + ": the data did not reach the disk");
    return;
  }
  if (std::string detail; !VerifyDigests(&detail)) {
    // The file stays for the user to look at; its record goes, so that the same download
    // started again fetches every byte afresh.
    CRegistryKey record;
    record.DeleteKey(HKEY_CURRENT_USER, task_.m_strRegKey);
    Exit(ERR_CHECKSUM, detail);
    return;
  }
  CompleteRecord();
  Exit(ERR_SUCCESS);
}

void DownloadRun::MakePositionsDurable() {
  // A device or a pipe keeps nothing a power loss could take (and opening a pipe may block).
  platform::FileInfo info;
  if (!job_->m_pFileSystem->stat(task_.m_strFileName, &info, nullptr) || !info.regular) return;
  int error = 0;
  std::unique_ptr<platform::File> file =
      job_->m_pFileSystem->open(task_.m_strFileName, platform::File::kWrite, &error);
  if (!file || !durable_record_.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) return;
  sync_file_ = std::move(file);
  std::shared_ptr<platform::File> sync = sync_file_;
  platform::set_pre_commit_hook(durable_record_.m_hKey, [sync] { return sync->sync(); });
}

bool DownloadRun::SyncDestination() {
  if (!sync_file_) return true;
  // The last sync first, then the hook goes (closing the handle waits for a sync in progress):
  // whatever a later flush commits lies below bytes already durable.
  const bool synced = sync_file_->sync();
  durable_record_.CloseKey();
  sync_file_.reset();
  return synced;
}

bool DownloadRun::ExpectedDigests(std::vector<ExpectedDigest>* digests, std::string* detail) {
  *digests = ParseReprDigest(task_.m_strReprDigest);
  if (!job_->m_strChecksum.empty()) {
    ExpectedDigest expected;
    if (!ParseChecksum(job_->m_strChecksum, &expected, detail)) return false;
    digests->insert(digests->begin(), expected);
  }
  return true;
}

void DownloadRun::FollowDigests(bool complete) {
  std::vector<ExpectedDigest> digests;
  std::string ignored;  // told at the end, by VerifyDigests
  if (!ExpectedDigests(&digests, &ignored) || digests.empty() || character_device_) return;
  platform::FileInfo info;
  // Only a regular file reads back what was written to it.
  if (!job_->m_pFileSystem->stat(task_.m_strFileName, &info, nullptr) || !info.regular) return;
  const CDownloadJob* job = job_.get();  // outlives the follower, which this run owns
  const std::int64_t length = length_;
  std::function<std::int64_t()> finished = [job] { return job->WrittenPrefix(); };
  if (complete) finished = [length] { return length; };
  follower_.Start(job_->m_pFileSystem, task_.m_strFileName, length_, std::move(digests),
                  std::move(finished));
}

bool DownloadRun::VerifyDigests(std::string* detail) {
  if (follower_.Running()) return follower_.Finish(detail);
  std::vector<ExpectedDigest> digests;
  if (!ExpectedDigests(&digests, detail)) return false;
  return VerifyFile(*job_->m_pFileSystem, task_.m_strFileName, length_, digests, detail);
}

void DownloadRun::ForgetRecord() {
  CRegistryKey record;
  record.DeleteKey(HKEY_CURRENT_USER, task_.m_strRegKey);
}

void DownloadRun::RunUnknownSize() {
  task_.m_bResume = FALSE;
  length_ = 0;
  PlanSegments(0, from_, to_);
  if (!CreateDestination()) return;
  // A record of length 0 whose file is longer never resumes: a later start begins again.
  CommitPlan();
  SegmentTask& seg = job_->m_segTasks[0];
  seg.m_strFileName = task_.m_strFileName;
  seg.m_strUrl = task_.m_strUrl;
  seg.m_strRegKey = task_.m_strRegKey;
  seg.m_nMaxTries = task_.m_nMaxTries;
  seg.m_nIndex = 0;
  seg.m_pJob = job_.get();
  job_->m_bSizeUnknown = true;
  job_->TakeOverWholeFile(0);
  if (!StartUnknownSizeTransfer(job_, 0, std::move(job_->m_pProbeSocket))) {
    ForgetRecord();
    Exit(ERR_NO_MEMORY, "cannot start the transfer thread");
    return;
  }
  job_->StartTimer(TIMER_PROGRESS);
  progress_timer_ = true;
  Supervise();
  FinishUnknownSize();
}

void DownloadRun::FinishUnknownSize() {
  if (job_->m_bStop.load() != FALSE) {
    ForgetRecord();
    // Unlike a stop of a download of known size, nothing is kept to go on from.
    Exit(ERR_FORCE_QUIT, "this download cannot be resumed: the server gave no size");
    return;
  }
  if (const std::int32_t code = job_->m_nWorkerError.load(); code != 0) {
    ForgetRecord();
    Exit(code, job_->WorkerErrorDetail());
    return;
  }
  job_->StopTimer(TIMER_PROGRESS);
  job_->StopTimer(TIMER_ELAPSED);
  progress_timer_ = elapsed_timer_ = false;
  job_->m_bStop = TRUE;
  job_->UpdateProgress();
  const std::int64_t bytes = job_->m_nStreamBytes.load();
  if (!job_->m_bStreamComplete.load()) {
    std::string detail = "received " + std::to_string(bytes) + " bytes of a reply of unknown size";
    if (const std::string why = WorkersLastError(); !why.empty()) detail += "; " + why;
    ForgetRecord();
    Exit(ERR_TIMEOUT, detail);
    return;
  }
  // Every byte is final now: the file is hashed while it is made durable.
  length_ = bytes;
  FollowDigests(true);
  if (!SyncDestination()) {
    ForgetRecord();
    Exit(ERR_FILE_OPEN,
         "cannot write " + task_.m_strFileName + ": the data did not reach the disk");
    return;
  }
  if (std::string detail; !VerifyDigests(&detail)) {
    ForgetRecord();
    Exit(ERR_CHECKSUM, detail);
    return;
  }
  CompleteRecord();
  // Nothing but the close ended the body: a connection cut short would look the same.
  Exit(ERR_SUCCESS, job_->m_bStreamUnverified.load()
                        ? "size unverified: the server gave no size and closed the connection "
                          "after " +
                              std::to_string(bytes) + " bytes"
                        : std::string());
}

bool DownloadRun::StartTransfers() {
  std::unique_ptr<CHttpSocket> probe = std::move(job_->m_pProbeSocket);
  const ProbeFindings& found = job_->m_probe;
  // Positions compared first are fetched again below the position: not what the probe asked.
  if (probe && verify_tail_ && !found.ranges_ignored) probe.reset();
  int first_missing = -1;
  int carried = -1;  // the range whose transfer the probe's answer is
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    if (from_[i] >= SegmentStopOffset(i, to_[i], length_)) continue;
    if (first_missing < 0) first_missing = i;
    if (probe && carried < 0 && !found.ranges_ignored && from_[i] == found.body_offset) {
      carried = i;
    }
  }
  if (probe && found.ranges_ignored && first_missing >= 0) {
    // The server ignores ranges: its answer carries the whole file, and no other connection
    // would get less.
    job_->TakeOverWholeFile(first_missing);
    if (!StartWholeFileTransfer(job_, first_missing, std::move(probe), 0)) {
      Exit(ERR_NO_MEMORY, "cannot start the transfer thread");
      return false;
    }
    return true;
  }
  if (carried < 0) probe.reset();
  const bool sample = split_after_sample_ && carried == 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    if (i == carried) {
      started_at_bytes_[i] = job_->m_nBytesIn.load();
      grew_tick_[i] = platform::tick_count();
      StartWorkerThread(job_, i, SegmentThreadProc, std::move(probe), found.body_offset);
    } else if (task_.m_bResume == 1 || (!split_after_sample_ && from_[i] < Stop(i))) {
      StartWorker(i);
    }
  }
  if (split_after_sample_ && !sample) {
    // No connection to sample: every planned range goes to its own worker at once.
    SplitFirstRange();
    StartWorker(0);
  }
  if (sample) SplitAfterSample();
  return true;
}

void DownloadRun::SplitAfterSample() {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  const std::int64_t reply_us = std::max<std::int64_t>(job_->m_probe.reply_us, 0);
  const std::int64_t sample_us = std::clamp<std::int64_t>(reply_us / 8, kSampleMinUs, kSampleMaxUs);
  const auto since = [&began] {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
  };
  const auto ended = [this] {
    return job_->m_segTasks[0].m_bRunning.load() == FALSE || job_->m_bStop.load() != FALSE ||
           job_->m_nWorkerError.load() != 0 || job_->m_bServerFileChanged.load() != FALSE;
  };
  // Waits until `until` microseconds into the sample, or until the first slot's worker ends.
  const auto wait_until = [&](std::int64_t until) {
    for (std::int64_t spent = since(); spent < until && !ended(); spent = since()) {
      job_->WaitForWake(static_cast<std::uint32_t>((until - spent + 999) / 1000));
    }
  };
  // The speed is judged on the second half alone: the first holds whatever had queued up behind
  // the header, and a connection that then stalls is no fast one.
  wait_until(sample_us / 2);
  const std::int64_t half_taken = job_->m_segs[0].m_nTaken.load();
  const std::int64_t half_us = since();
  // Bytes still coming in the last quarter tell a connection that streams from one that let
  // out a burst and stalled.
  wait_until(sample_us * 3 / 4);
  const std::int64_t late_taken = job_->m_segs[0].m_nTaken.load();
  wait_until(sample_us);
  if (job_->m_bStop.load() != FALSE || job_->m_nWorkerError.load() != 0 ||
      job_->m_bServerFileChanged.load() != FALSE) {
    return;
  }
  const std::int64_t taken = job_->m_segs[0].m_nTaken.load();
  const std::int64_t spent = std::max<std::int64_t>(since() - half_us, 1);
  const std::int64_t streamed = taken > late_taken ? taken - half_taken : 0;
  // At that speed, what the connection will have once new connections could bring their first
  // byte.
  const double by_then = static_cast<double>(taken) + static_cast<double>(streamed) *
                                                          static_cast<double>(reply_us) /
                                                          static_cast<double>(spent);
  if (taken >= length_ || job_->m_segs[0].m_nCurrent.load() >= length_ ||
      by_then >= static_cast<double>(length_)) {
    KeepWholeFile();
    return;
  }
  SplitFirstRange();
}

void DownloadRun::SplitFirstRange() {
  // The record holds the plan already; only the live ranges change. Bytes the first slot has
  // written past its planned end stay its own, and the ranges above start after them.
  bool start[SEGMENT_COUNT] = {};
  {
    platform::MutexLock lock(job_->m_rangesLock);
    // Above whatever the first slot has written or is writing now: no byte is written twice.
    const SegmentInfo& first = job_->m_segs[0];
    const std::int64_t at =
        std::max(first.m_nCurrent.load(), std::min(first.m_nWriteEnd.load(), length_));
    job_->m_segs[0].m_nTo = std::max(from_[1], at) - 1;
    for (int k = 1; k < SEGMENT_COUNT; ++k) {
      const std::int64_t stop = SegmentStopOffset(k, to_[k], length_);
      const std::int64_t from = std::min(std::max(from_[k], at), stop);
      SegmentTask& task = job_->m_segTasks[k];
      task.m_nFrom = from;
      task.m_nBreak = from;
      task.m_nTo = to_[k];
      job_->m_segs[k].m_nCurrent = from;
      job_->m_segs[k].m_nTo = to_[k];
      job_->m_segs[k].m_nWriteEnd = from;
      start[k] = from < stop;
    }
  }
  // A first slot whose worker has ended records its end here; a running one does so itself.
  if (job_->m_segTasks[0].m_bRunning.load() == FALSE) {
    CRegistryKey record;
    if (record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) {
      record.SetStringValue(ToLengthName(0), FormatLong(job_->m_segs[0].m_nTo.load()));
      record.CloseKey();
    }
  }
  job_->m_segTasks[0].m_nTo = job_->m_segs[0].m_nTo.load();
  job_->WakeWorker(0);
  for (int k = 1; k < SEGMENT_COUNT; ++k) {
    if (start[k]) StartWorker(k);
  }
}

void DownloadRun::KeepWholeFile() {
  // The first slot's range spans the file in the record before the others' empty: no byte is
  // left uncovered (its worker writes the same end when it next records its position).
  CRegistryKey record;
  if (record.OpenKey(HKEY_CURRENT_USER, task_.m_strRegKey)) {
    record.SetStringValue(ToLengthName(0), FormatLong(length_ - 1));
    for (int k = 1; k < SEGMENT_COUNT; ++k) {
      record.SetStringValue(BreakLengthName(k), FormatLong(length_));
      record.SetStringValue(ToLengthName(k),
                            FormatLong(k == SEGMENT_COUNT - 1 ? length_ : length_ - 1));
    }
    record.CloseKey();
  }
  platform::MutexLock lock(job_->m_rangesLock);
  for (int k = 1; k < SEGMENT_COUNT; ++k) {
    const std::int64_t to = k == SEGMENT_COUNT - 1 ? length_ : length_ - 1;
    SegmentTask& task = job_->m_segTasks[k];
    task.m_nFrom = length_;
    task.m_nBreak = length_;
    task.m_nTo = to;
    job_->m_segs[k].m_nCurrent = length_;
    job_->m_segs[k].m_nTo = to;
    job_->m_segs[k].m_nWriteEnd = length_;
  }
}

bool DownloadRun::StartOver() {
  job_->StopWorkers();
  // What it hashed is another file's.
  follower_.Stop();
  if (progress_timer_) job_->StopTimer(TIMER_PROGRESS);
  progress_timer_ = false;
  // The stopped workers write nothing more; their tasks are refilled only once they have ended.
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const platform::ThreadHandle worker = job_->SegmentThread(i);
    if (worker && worker.wait(10000) != platform::WaitResult::signaled) return false;
  }
  if (!job_->AllowWorkersAgain()) return false;
  // Every worker has ended, a stopped one without saying so: no slot runs until started again.
  for (SegmentTask& task : job_->m_segTasks) task.m_bRunning = FALSE;
  SyncDestination();
  // The record goes back to the plan at once: none of its positions describes the new file.
  PlanSegments(length_, from_, to_);
  CommitPlan();
  job_->m_bServerFileChanged = FALSE;
  job_->m_nTotalLength = 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    job_->m_segs[i].m_nCurrent = 0;
    job_->m_segs[i].m_nTo = 0;
    job_->m_segs[i].m_nWriteEnd = 0;
    job_->m_segs[i].m_nReceivedEnd = 0;
    job_->m_segs[i].m_bStarted = FALSE;
    job_->m_segTasks[i].m_strLastError.clear();
  }
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    restarts_[i] = 0;
    sampled_at_[i] = 0;
    slow_since_[i] = 0;
    robbed_[i] = false;
  }
  task_.m_bResume = FALSE;
  job_->Events().State("starting again: the file on the server changed");
  return true;
}

void DownloadRun::Run() {
  record_has_positions_ = !task_.m_bNewRecord;
  WriteOpeningValues();
  job_->StartTimer(TIMER_ELAPSED);
  elapsed_timer_ = true;
  // A file that changes under the download is fetched once more from the start; a second
  // change ends it.
  for (int round = 1;; ++round) {
    if (!Probe()) return;
    if (job_->m_probe.size_unknown) {
      RunUnknownSize();
      return;
    }
    if (task_.m_bResume == 1) {
      // A record that no longer describes the file starts again from the first byte.
      if (const std::string why = RecordMismatch(); !why.empty()) {
        job_->Events().State("starting again: " + why);
        task_.m_bResume = FALSE;
      }
    }
    // A new plan stores the size with itself.
    if (task_.m_bResume == 1) RecordSize();
    if (!PrepareSegments()) return;
    if (length_ == 0) {
      // An empty file is complete as soon as it exists.
      job_->m_pProbeSocket.reset();
      job_->StopTimer(TIMER_ELAPSED);
      elapsed_timer_ = false;
      CompleteRecord();
      Exit(ERR_SUCCESS);
      return;
    }

    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      SegmentTask& seg = job_->m_segTasks[i];
      seg.m_strFileName = task_.m_strFileName;
      seg.m_strUrl = task_.m_strUrl;
      seg.m_strRegKey = task_.m_strRegKey;
      seg.m_nFileLength = length_;
      seg.m_nFrom = from_[i];
      seg.m_nBreak = from_[i];
      seg.m_nTo = to_[i];
      seg.m_nMaxTries = task_.m_nMaxTries;
      seg.m_nIndex = i;
      seg.m_pJob = job_.get();
      seg.m_strETag = task_.m_strETag;
      seg.m_strLastModified = task_.m_strLastModified;
      seg.m_nVerifyFrom = verify_tail_ ? VerifyFrom(i) : -1;
      // Every slot's range is live before any worker runs: the progress update counts what is
      // missing in them.
      job_->m_segs[i].m_nCurrent = from_[i];
      job_->m_segs[i].m_nTo = to_[i];
      job_->m_segs[i].m_nWriteEnd = from_[i];
      job_->m_segs[i].m_nReceivedEnd = from_[i];
    }
    if (split_after_sample_) {
      // Until the sample decides, the first slot's connection may take the whole file.
      job_->m_segTasks[0].m_nTo = length_ - 1;
      job_->m_segs[0].m_nTo = length_ - 1;
    }
    MakePositionsDurable();
    if (!StartTransfers()) return;
    FollowDigests();
    job_->StartTimer(TIMER_PROGRESS);
    progress_timer_ = true;

    Supervise();
    if (round == 1 && job_->m_bServerFileChanged.load() != FALSE &&
        job_->m_bDestinationChanged.load() == FALSE && job_->m_nWorkerError.load() == 0 &&
        job_->m_bStop.load() == FALSE && StartOver()) {
      continue;
    }
    Finish();
    return;
  }
}

}  // namespace

unsigned DownloadThreadProc(void* pParam) {
  std::unique_ptr<std::shared_ptr<CDownloadJob>> owned(
      static_cast<std::shared_ptr<CDownloadJob>*>(pParam));
  DownloadRun run(*owned);
  owned.reset();
  run.Run();
  return 0;
}
