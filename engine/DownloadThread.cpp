// The main download thread: carries one download from the record's opening values through the
// probe, the file and the segment plan, the workers and their restarts, to DownloadFinished.
// Here: the course of the run, the probe, starting over and the end.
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
#include "engine/DownloadRun.h"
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
    history_[i].sampled_at = 0;
    history_[i].slow_since = 0;
    history_[i].robbed = false;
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

unsigned DownloadThreadProc(void* pParam) {
  std::unique_ptr<std::shared_ptr<CDownloadJob>> owned(
      static_cast<std::shared_ptr<CDownloadJob>*>(pParam));
  DownloadRun run(*owned);
  owned.reset();
  run.Run();
  return 0;
}
