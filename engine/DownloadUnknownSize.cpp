// A reply of unknown size: one connection, the probe's, carries the whole file until its body
// ends; nothing of it can resume, so the record goes at every end.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/DownloadJob.h"
#include "engine/DownloadRun.h"
#include "engine/OneConnection.h"
#include "http/HttpSocket.h"
#include "quenlo/quenlo.h"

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
