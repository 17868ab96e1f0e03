// The main download thread's side of the record and the destination: the size, the plan and
// the positions stored and read back, whether a resume still describes the server's file and
// the destination, the destination created or fitted, and positions made durable with it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/DownloadJob.h"
#include "engine/DownloadRun.h"
#include "engine/TakeOver.h"
#include "platform/os/error_text.h"
#include "platform/store/registry.h"
#include "quenlo/quenlo.h"
#include "records/RecordLayout.h"
#include "records/RegistryKey.h"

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

// Whether the record's positions and ends can describe a file of `length` bytes: every value it
// holds a number within the file (an end of -1 is a tiny file's empty range) and every position
// within its own range. Bytes outside every range still to fetch count as written, so a position
// past its range's end would count bytes no run fetched. Ranges that overlap (as a take-over
// leaves them between its two steps) only fetch some bytes twice, and ranges that stop short of
// the size are what a slot leaves when its range was done and it took over another. Values the
// record lacks are as planned.
bool PositionsUsable(CRegistryKey& record, std::int64_t length) {
  std::int64_t from[SEGMENT_COUNT];
  std::int64_t to[SEGMENT_COUNT];
  PlanSegments(length, from, to);
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    std::string text;
    if (record.QueryStringValue(BreakLengthName(i), text) &&
        (!ParseRecordNumber(text, &from[i]) || from[i] < 0 || from[i] > length)) {
      return false;
    }
    if (record.QueryStringValue(ToLengthName(i), text) &&
        (!ParseRecordNumber(text, &to[i]) || to[i] < -1 || to[i] > length)) {
      return false;
    }
    if (from[i] > SegmentStopOffset(i, to[i], length)) return false;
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

namespace {

// What a destination that is no regular file is, for the detail.
const char* KindOf(const platform::FileInfo& info) {
  if (info.fifo) return "a named pipe";
  if (info.socket) return "a socket";
  if (info.directory) return "a directory";
  if (info.block_device) return "a block device";
  return "of another kind";
}

}  // namespace

bool DownloadRun::CreateDestination() {
  platform::FileSystem& files = *job_->m_pFileSystem;
  platform::FileInfo info;
  int error = 0;
  // Only to know whether a failure leaves a file of this download's making to remove.
  const bool existed = files.stat(task_.m_strFileName, &info, &error);
  error = 0;
  // Judged by what the open descriptor is, never by an earlier look at the path. A named pipe
  // that nothing reads fails the open itself (ENXIO), and so does a socket.
  std::unique_ptr<platform::File> file =
      files.open(task_.m_strFileName, platform::File::kWrite | platform::File::kCreate, &error);
  if (!file) {
    const std::string reason = platform::error_text(error);
    const bool no_file = error == ENXIO || error == EISDIR;
    Exit(ERR_FILE_CREATE, "cannot create " + task_.m_strFileName + ": " +
                              (no_file ? "not a regular file (" + reason + ")" : reason));
    return false;
  }
  if (!file->info(&info)) {
    error = file->error();
    file->close();
    Exit(ERR_FILE_CREATE,
         "cannot create " + task_.m_strFileName + ": " + platform::error_text(error));
    return false;
  }
  if (info.character_device) {
    // Written as it is: a device has no length to set or space to reserve.
    character_device_ = true;
    return true;
  }
  if (!info.regular) {
    // A pipe, a socket or a disk would take bytes that no resume can read back or find again.
    file->close();
    Exit(ERR_FILE_CREATE,
         "cannot create " + task_.m_strFileName + ": not a regular file (" + KindOf(info) + ")");
    return false;
  }
  // The whole length is reserved now, so a full disk fails here and not halfway.
  const char* doing = "cannot reserve space for ";
  bool ok = file->set_length(length_);
  if (!ok) {
    error = file->error();
    // No file of the full size may stay behind looking complete.
    if (existed) file->set_length(0);
  }
  if (!file->close() && ok) {
    error = file->error();
    doing = "cannot write ";
    ok = false;
  }
  if (ok) return true;
  int ignored = 0;
  if (!existed) files.remove(task_.m_strFileName, &ignored);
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

void DownloadRun::ForgetRecord() {
  CRegistryKey record;
  record.DeleteKey(HKEY_CURRENT_USER, task_.m_strRegKey);
}
