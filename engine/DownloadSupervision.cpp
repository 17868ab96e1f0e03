// The main download thread's supervision: starting the transfers, restarting workers that
// ended early, and applying the take-overs TakeOver decides, so that idle slots fetch what
// slower ones have left.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/DownloadJob.h"
#include "engine/DownloadRun.h"
#include "engine/OneConnection.h"
#include "engine/TakeOver.h"
#include "http/HttpSocket.h"
#include "platform/os/clock.h"
#include "quenlo/quenlo.h"
#include "records/RecordLayout.h"
#include "records/RegistryKey.h"

namespace {

// A worker that ended before any server accepted its request starts again no sooner than this,
// only when the download has made progress since it started, and at most kMaxRestarts times:
// against a server that answers none of them, the download ends once their attempts are spent.
constexpr std::uint32_t kRestartDelayMs = 500;
constexpr int kMaxRestarts = 10;

// While a slot is idle and another range still has bytes left, supervision looks for a range
// to take over this often: a slow connection is met soon after the fast ones are done.
constexpr std::uint32_t kStealCheckMs = 20;

}  // namespace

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
        const std::uint32_t since = TicksSince(now, job_->m_segTasks[i].m_nEndTick.load());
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
          TicksSince(later, job_->m_segTasks[i].m_nEndTick.load()) >= kRestartDelayMs) {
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
  history_[index].grew_tick = platform::tick_count();
  StartSegmentWorker(job_, index);
}

std::int64_t DownloadRun::Stop(int index) const {
  return SegmentStopOffset(index, job_->m_segs[index].m_nTo.load(), length_);
}

TakeOverSnapshot DownloadRun::Snapshot(std::uint32_t now) const {
  TakeOverSnapshot snapshot;
  snapshot.now = now;
  snapshot.one_connection = job_->WholeFileOwner() >= 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const SegmentInfo& seg = job_->m_segs[i];
    SlotView& slot = snapshot.slots[i];
    slot.current = seg.m_nCurrent.load();
    slot.stop = Stop(i);
    slot.running = job_->m_segTasks[i].m_bRunning.load() != FALSE;
    slot.receiving = seg.m_bReceiving.load() != FALSE;
    slot.waiting = seg.m_bWaiting.load() != FALSE;
    slot.speed = seg.m_nSpeed.load();
    slot.taken = seg.m_nTaken.load();
    slot.taken_since = seg.m_nTakenSince.load();
    slot.received_end = seg.m_nReceivedEnd.load();
    snapshot.history[i] = history_[i];
  }
  return snapshot;
}

void DownloadRun::Sample(std::uint32_t now) { NoteSample(Snapshot(now).slots, now, history_); }

bool DownloadRun::StealMayCome() const { return TakeOverMayCome(Snapshot(platform::tick_count())); }

void DownloadRun::StealForIdleSlots(std::uint32_t now) {
  if (job_->m_bStop.load() != FALSE || job_->m_nWorkerError.load() != 0 ||
      job_->m_bServerFileChanged.load() != FALSE || job_->m_bDestinationChanged.load() != FALSE) {
    return;
  }
  // Each take-over changes the slots it moves a range between: the next idle slot decides on
  // them as they stand after it.
  for (int first = 0; first < SEGMENT_COUNT;) {
    const TakeOverDecision decision = ChooseTakeOver(Snapshot(now), first);
    if (decision.kind == TakeOverKind::kNone) return;
    Steal(decision.thief, decision.donor, decision.from);
    first = decision.thief + 1;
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
  history_[thief].robbed = false;
  history_[thief].slow_since = 0;
  if (from <= job_->m_segs[donor].m_nCurrent.load()) history_[donor].robbed = true;
  // A donor waiting for a busy server learns at once that its range is gone; one left nothing
  // to fetch drops its connection at once, however slow or silent its server.
  job_->WakeWorker(donor, emptied);
  StartWorker(thief);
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
      history_[i].grew_tick = platform::tick_count();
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
  const std::int64_t sample_us = SampleDurationUs(job_->m_probe.reply_us);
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
  FirstSample sample;
  sample.half_taken = half_taken;
  sample.late_taken = late_taken;
  sample.taken = job_->m_segs[0].m_nTaken.load();
  sample.spent_us = since() - half_us;
  sample.current = job_->m_segs[0].m_nCurrent.load();
  sample.reply_us = job_->m_probe.reply_us;
  sample.length = length_;
  if (FirstConnectionKeepsFile(sample)) {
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
