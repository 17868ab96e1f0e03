// DownloadRun: the main download thread's course of one download, from the record's opening
// values through the probe, the file and the segment plan, the workers and their restarts and
// take-overs, to DownloadFinished. Its parts live in files named after them: DownloadThread.cpp
// (the course, the probe and the end), DownloadRecord.cpp (the record, the destination and
// resuming), DownloadSupervision.cpp (starting, supervising and the take-overs applied) and
// DownloadUnknownSize.cpp (a reply of unknown size). Used by DownloadThreadProc alone; every
// member is the main download thread's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/DownloadJob.h"
#include "engine/FileDigest.h"
#include "engine/TakeOver.h"
#include "records/RegistryKey.h"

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
  // The slots as they stand at `now`, with what this run remembers of them.
  TakeOverSnapshot Snapshot(std::uint32_t now) const;
  // Notes each slot's progress, to tell stalled and slow connections. Main download thread.
  void Sample(std::uint32_t now);
  // True while a slot is idle (its range done) and another range still has bytes left.
  bool StealMayCome() const;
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
  // Per slot, kept by the main download thread for the take-overs: when each last grew, since
  // when it has been far slower than the others, and whether its range was taken from it whole.
  SlotHistory history_[SEGMENT_COUNT] = {};
};
