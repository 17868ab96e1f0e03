#include "engine/DownloadJob.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "http/HttpSocket.h"
#include "platform/os/clock.h"
#include "records/RecordLayout.h"
#include "records/RegistryKey.h"

namespace {

// The control's proxy settings with a memory of the answers this download's tunnels had
// accepted, for its own tunnels only: it holds their user and password anyway, for as long as it
// runs.
ProxySettings WithOwnAuthMemory(ProxySettings proxy) {
  proxy.pAuthMemory = std::make_shared<ProxyAuthMemory>();
  return proxy;
}

}  // namespace

CDownloadJob::CDownloadJob(std::string strCaFile)
    : m_pFileSystem(platform::system_file_system()), m_strCaFile(std::move(strCaFile)) {}

CDownloadJob::CDownloadJob(const DownloadParams& params)
    : m_pEvents(params.pEvents),
      m_pFileSystem(params.pFileSystem ? params.pFileSystem : platform::system_file_system()),
      m_proxy(WithOwnAuthMemory(params.proxy)),
      m_strCaFile(params.strCaFile),
      m_strChecksum(params.strChecksum) {
  m_task.m_strFileName = params.strFileName;
  m_task.m_strComment = params.strComment;
  m_task.m_strUrl = params.strUrl;
  m_task.m_strRegKey = params.strRegKey;
  m_task.m_nMaxTries = params.nMaxTries;
  m_task.m_bResume = params.bResume;
  m_task.m_nImage = params.nImage;
  m_task.m_bNewRecord = params.bNewRecord;
  m_task.m_nTimeout = 5000;
  m_pHold = params.pHold;
}

DownloadEvents& CDownloadJob::Events() const {
  // Never destroyed: a job's thread may still report while the process exits.
  static auto* const nobody = new NullDownloadEvents;
  return m_pEvents ? *m_pEvents : *nobody;
}

CDownloadJob::~CDownloadJob() {
  destroy();
  for (int i = 0; i < SEGMENT_COUNT; ++i) ReleaseSegmentFile(i);
}

BOOL CDownloadJob::StartTimer(std::uint32_t nIDEvent) {
  return set_timer(nIDEvent, TIMER_PERIOD_MS) ? TRUE : FALSE;
}

BOOL CDownloadJob::StopTimer(std::uint32_t nIDEvent) { return kill_timer(nIDEvent) ? TRUE : FALSE; }

void CDownloadJob::window_proc(const platform::Message& message) {
  if (message.id == platform::kMsgTimer) OnTimer(static_cast<std::uint32_t>(message.wparam));
  platform::Window::window_proc(message);
}

void CDownloadJob::OnTimer(std::uint32_t nIDEvent) {
  if (nIDEvent == TIMER_PROGRESS) UpdateProgress();
}

std::int64_t SegmentStopOffset(int index, std::int64_t nTo, std::int64_t nLength) {
  // A stored end may be any number: INT64_MAX + 1 must not wrap.
  const std::int64_t stop = index == SEGMENT_COUNT - 1 || nTo == INT64_MAX ? nTo : nTo + 1;
  return std::min(stop, nLength);
}

void PlanSegments(std::int64_t nLength, std::int64_t (&nFrom)[SEGMENT_COUNT],
                  std::int64_t (&nTo)[SEGMENT_COUNT]) {
  const std::int64_t q = nLength / SEGMENT_COUNT;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    nFrom[i] = i * q;
    nTo[i] = i == SEGMENT_COUNT - 1 ? nLength : (i + 1) * q - 1;
  }
}

void PlanWhole(std::int64_t nLength, std::int64_t (&nFrom)[SEGMENT_COUNT],
               std::int64_t (&nTo)[SEGMENT_COUNT]) {
  nFrom[0] = 0;
  nTo[0] = nLength - 1;
  for (int i = 1; i < SEGMENT_COUNT; ++i) {
    nFrom[i] = nLength;
    nTo[i] = i == SEGMENT_COUNT - 1 ? nLength : nLength - 1;
  }
}

namespace {

// The segments' positions and ends as one update reads them, each value once.
struct SegmentsSnapshot {
  std::int64_t total = 0;
  std::int64_t current[SEGMENT_COUNT] = {};
  std::int64_t to[SEGMENT_COUNT] = {};

  bool complete() const {
    if (total <= 0) return false;
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      if (current[i] < SegmentStopOffset(i, to[i], total)) return false;
    }
    return true;
  }

  // Bytes the slots still miss, each counted once: the size of the union of [current, stop).
  std::int64_t missing() const {
    std::pair<std::int64_t, std::int64_t> gaps[SEGMENT_COUNT];
    int n = 0;
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      const std::int64_t from = std::max<std::int64_t>(current[i], 0);
      const std::int64_t stop = SegmentStopOffset(i, to[i], total);
      if (from < stop) gaps[n++] = {from, stop};
    }
    for (int i = 1; i < n; ++i) {  // by start: five at most
      for (int j = i; j > 0 && gaps[j] < gaps[j - 1]; --j) std::swap(gaps[j], gaps[j - 1]);
    }
    std::int64_t sum = 0;
    std::int64_t covered = 0;  // everything below this is counted
    for (int i = 0; i < n; ++i) {
      const std::int64_t from = std::max(gaps[i].first, covered);
      if (gaps[i].second > from) sum += gaps[i].second - from;
      covered = std::max(covered, gaps[i].second);
    }
    return sum;
  }
};

SegmentsSnapshot TakeSnapshot(const CDownloadJob& job) {
  platform::MutexLock lock(job.m_rangesLock);
  SegmentsSnapshot s;
  s.total = job.m_nTotalLength.load();
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    s.current[i] = job.m_segs[i].m_nCurrent.load();
    s.to[i] = job.m_segs[i].m_nTo.load();
  }
  return s;
}

}  // namespace

bool CDownloadJob::AllSegmentsComplete() const { return TakeSnapshot(*this).complete(); }

std::int64_t CDownloadJob::WrittenPrefix() const {
  const SegmentsSnapshot s = TakeSnapshot(*this);
  if (s.total <= 0) return 0;
  // Every byte below the first one a slot still misses is in, whatever ranges the slots hold.
  std::int64_t prefix = s.total;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const std::int64_t stop = SegmentStopOffset(i, s.to[i], s.total);
    if (s.current[i] < stop) prefix = std::min(prefix, std::max<std::int64_t>(s.current[i], 0));
  }
  return prefix;
}

ProgressCounts CDownloadJob::UpdateProgress() {
  if (m_bSizeUnknown.load()) {
    // No size to count against: the exact bytes alone, as DownloadProgress64 tells them.
    if (const std::int64_t bytes = m_nStreamBytes.load(); bytes > 0) Events().Progress64(bytes, 0);
    return {};
  }
  CRegistryKey reg;
  reg.OpenKey(HKEY_CURRENT_USER, m_task.m_strRegKey);
  const SegmentsSnapshot s = TakeSnapshot(*this);
  const std::int64_t total = s.total;
  if (total <= 0) return {};
  // The slots' ranges cover the file; every byte outside what they still miss is in. Ranges
  // that overlap for a while (a range being taken over) count their missing bytes once.
  std::int64_t done = total - s.missing();
  if (done > total || done <= 0) return {};
  ProgressCounts counts;
  counts.reported = true;
  counts.downloaded = done;
  counts.total = total;
  counts.complete = s.complete();

  // Whole kibibytes, as the record has always shown it; files under 1 KiB by bytes. Below 2^63
  // bytes, (done / 1024) * 100 fits.
  std::int64_t percent = total >= 1024 ? (counts.downloaded / 1024) * 100 / (total / 1024)
                                       : counts.downloaded * 100 / total;
  // kPercentFinished marks a finished record; while any byte is missing it must still resume.
  if (percent >= 100 && !counts.complete) percent = 99;
  reg.SetStringValue(kValuePercent, PercentText(static_cast<long>(percent)));
  reg.CloseKey();

  m_nTotal = total;
  m_nDownloaded = counts.downloaded;
  const ScaledProgress scaled = ScaleProgress(counts.downloaded, total);
  Events().Progress(scaled.down, scaled.total);
  Events().Progress64(counts.downloaded, total);
  return counts;
}

ScaledProgress ScaleProgress(std::int64_t down, std::int64_t total) {
  int shift = 0;
  while ((total >> shift) > INT32_MAX) ++shift;
  ScaledProgress out;
  out.down = static_cast<std::int32_t>(down >> shift);
  out.total = static_cast<std::int32_t>(total >> shift);
  if (down > 0 && out.down == 0) out.down = 1;
  return out;
}

BOOL CDownloadJob::CheckComplete() {
  // Judged on this update's own counts: a progress tick on the host's thread may overwrite the
  // shared sizes meanwhile.
  const ProgressCounts counts = UpdateProgress();
  return counts.reported && counts.downloaded == counts.total && counts.complete ? TRUE : FALSE;
}

void CDownloadJob::StopWorkers() {
  std::shared_ptr<WorkerRun> runs[SEGMENT_COUNT];
  {
    platform::MutexLock lock(m_lock);
    m_bWorkersStopped = true;
    for (int i = 0; i < SEGMENT_COUNT; ++i) runs[i] = m_runs[i];
  }
  for (auto& run : runs) {
    if (!run) continue;
    platform::MutexLock lock(run->lock);
    run->stopped = true;
    if (run->socket != nullptr) run->socket->Abort();
    run->wake.set();
  }
  for (int i = 0; i < SEGMENT_COUNT; ++i) ReleaseSegmentFile(i);
  Wake();
}

void CDownloadJob::WakeWorker(int index, bool end_transfer) {
  std::shared_ptr<WorkerRun> run;
  {
    platform::MutexLock lock(m_lock);
    run = m_runs[index];
  }
  if (!run) return;
  if (end_transfer) {
    platform::MutexLock lock(run->lock);
    if (run->socket != nullptr) run->socket->Abort();
  }
  run->wake.set();
}

std::shared_ptr<WorkerRun> CDownloadJob::NewWorkerRun(int index) {
  platform::MutexLock lock(m_lock);
  const int owner = m_nWholeFileOwner.load();
  auto run = std::make_shared<WorkerRun>(m_bWorkersStopped || (owner >= 0 && owner != index));
  m_runs[index] = run;
  return run;
}

bool CDownloadJob::TakeOverWholeFile(int index) {
  std::shared_ptr<WorkerRun> runs[SEGMENT_COUNT];
  {
    platform::MutexLock lock(m_lock);
    if (m_bWorkersStopped) return false;
    const int owner = m_nWholeFileOwner.load();
    if (owner >= 0) return owner == index;
    m_nWholeFileOwner = index;
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      if (i != index) runs[i] = m_runs[i];
    }
  }
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    if (!runs[i]) continue;
    {
      platform::MutexLock lock(runs[i]->lock);
      runs[i]->stopped = true;
      if (runs[i]->socket != nullptr) runs[i]->socket->Abort();
    }
    ReleaseSegmentFile(i);
  }
  Wake();
  return true;
}

bool CDownloadJob::AllowWorkersAgain() {
  platform::MutexLock lock(m_lock);
  if (m_bStop.load() != FALSE) return false;
  m_bWorkersStopped = false;
  m_nWholeFileOwner = -1;
  return true;
}

void CDownloadJob::FailWorker(WorkerRun& run, int index, std::int32_t code,
                              const std::string& detail) {
  run.IfRunning([&] {
    Events().Outcome(code, detail);
    SetWorkerError(code, detail);
    ReleaseSegmentFile(index);
    Wake();
  });
}

CDownloadJob::FileCompare CDownloadJob::CompareWithFile(WorkerRun& run, platform::File* file,
                                                        std::int64_t from, std::int64_t size,
                                                        const char* data, char* scratch,
                                                        int* error) {
  FileCompare result = FileCompare::kSame;
  if (!run.IfRunning([&] {
        const std::int64_t n = file->read_at(from, scratch, static_cast<std::size_t>(size));
        if (n < 0) {
          *error = file->error();
          result = FileCompare::kReadFailed;
        } else if (n != size || std::memcmp(scratch, data, static_cast<std::size_t>(size)) != 0) {
          result = FileCompare::kDiffers;
        }
      })) {
    return FileCompare::kStopped;
  }
  return result;
}

void CDownloadJob::ReleaseSegmentFile(int index) {
  platform::File* file = m_pSegmentFile[index].exchange(nullptr);
  if (file != nullptr) {
    file->close();
    delete file;
  }
}

void CDownloadJob::RecordFileTime(CRegistryKey& record) {
  if (!m_bRecordFileTime.load()) return;
  platform::FileInfo info;
  int error = 0;
  if (!m_pFileSystem->stat(m_task.m_strFileName, &info, &error)) return;
  // Never backwards: of two workers the later time stands.
  platform::MutexLock lock(m_fileTimeLock);
  if (info.mtime_ns <= m_nFileTime) return;
  m_nFileTime = info.mtime_ns;
  record.SetStringValue(kValueFileTime, FormatLong(info.mtime_ns));
}

void CDownloadJob::SetWorkerError(std::int32_t code, const std::string& detail) {
  platform::MutexLock lock(m_lock);
  std::int32_t none = 0;
  if (!m_nWorkerError.compare_exchange_strong(none, code)) return;
  try {
    m_strWorkerError = detail;
  } catch (const std::bad_alloc&) {
    m_strWorkerError.clear();
  }
}

std::string CDownloadJob::WorkerErrorDetail() const {
  platform::MutexLock lock(m_lock);
  return m_strWorkerError;
}

platform::ThreadHandle CDownloadJob::SegmentThread(int index) const {
  platform::MutexLock lock(m_lock);
  return m_hSegmentThread[index];
}

void CDownloadJob::SetSegmentThread(int index, platform::ThreadHandle handle) {
  platform::MutexLock lock(m_lock);
  m_hSegmentThread[index] = std::move(handle);
}

void CDownloadJob::SetDownloadThread(platform::ThreadHandle handle) {
  platform::MutexLock lock(m_lock);
  m_hDownloadThread = std::move(handle);
}

bool CDownloadJob::WaitForThreads(std::uint32_t ms) const {
  const std::uint32_t deadline = platform::tick_count() + ms;
  const auto wait = [&](const platform::ThreadHandle& h) {
    if (!h) return true;
    const auto left = static_cast<std::int32_t>(deadline - platform::tick_count());
    return h.wait(static_cast<std::uint32_t>(std::max(left, 0))) == platform::WaitResult::signaled;
  };
  platform::ThreadHandle main;
  {
    platform::MutexLock lock(m_lock);
    main = m_hDownloadThread;
  }
  // The main thread first: once it has ended, it starts no worker any more.
  if (!wait(main)) return false;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    if (!wait(SegmentThread(i))) return false;
  }
  return true;
}

bool StartSegmentWorker(const std::shared_ptr<CDownloadJob>& job, int index) {
  return StartWorkerThread(job, index, SegmentThreadProc, nullptr, 0);
}

bool StartWorkerThread(const std::shared_ptr<CDownloadJob>& job, int index, unsigned (*proc)(void*),
                       std::unique_ptr<CHttpSocket> socket, std::int64_t body_offset) {
  SegmentTask& task = job->m_segTasks[index];
  task.m_bRunning = TRUE;
  auto* start = new (std::nothrow)
      WorkerStart{job, &task, job->NewWorkerRun(index), std::move(socket), body_offset};
  platform::ThreadHandle handle;
  if (start != nullptr) handle = platform::start_thread(proc, start);
  if (!handle) {
    delete start;
    task.m_nEndTick = platform::tick_count();
    task.m_bRunning = FALSE;
    return false;
  }
  job->SetSegmentThread(index, std::move(handle));
  return true;
}
