// StartDownload, StopDownload and GetRealDownloadUrl: the control's download methods.
#include "control/StartDownload.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>

#include "control/ControlEvents.h"
#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/RecordHold.h"
#include "engine/DownloadJob.h"
#include "engine/ResolveThread.h"
#include "engine/RetryPolicy.h"
#include "http/ParseUrl.h"
#include "platform/automation/automation.h"
#include "platform/os/file.h"
#include "platform/store/registry.h"
#include "records/RecordLayout.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"

std::shared_ptr<CDownloadJob> g_pJob;

namespace {
// The image index a running download's record shows.
constexpr std::int32_t kDownloadImage = 1;
}  // namespace

void CQuenloCtrl::StartDownload(const std::string& sUrl, const std::string& sDest,
                                const std::string& /*sUser*/, const std::string& /*sPwd*/) {
  // An address of another scheme can never be fetched: no attempt, no record.
  if (const std::string scheme = UrlScheme(sUrl); !scheme.empty() && !IsFetchedScheme(sUrl)) {
    SetOwnOutcome(ERR_CONNECT, "unsupported scheme " + scheme + " in " + UrlForDetail(sUrl) +
                                   ": only http and https are fetched");
    FireDownloadStarted();
    FireDownloadFinished(FALSE);
    return;
  }
  // A setting that cannot be used ends the start as one that cannot begin.
  if (const std::string fault = SettingFault(); !fault.empty()) {
    SetOwnOutcome(ERR_SETTING, fault);
    FireDownloadStarted();
    FireDownloadFinished(FALSE);
    return;
  }
  PrepareStore();

  std::string key_name;
  std::string path;
  BOOL found = FALSE;
  bool made = false;    // a new record holds its opening values
  bool stored = false;  // a new record's values are in the store
  std::shared_ptr<RecordHold> hold;
  long holder = 0;
  std::string held_detail;  // why the start fails, when something it needs is held
  {
    // Another process may be starting a download at this very moment: the number picked, the
    // holds taken and the record made must be one step for the two of them. Holds are taken
    // before the store lock goes, so that a second start of the same download, or another
    // download into the same file, finds them held.
    platform::StoreLock lock;
    std::int32_t n = -1;
    found = FindRecord(sUrl, sDest, key_name, &n);
    if (found != FALSE) {
      path = RecordPath(key_name);
      hold = RecordHold::Take(key_name, &holder);
      if (!hold) {
        // The same URL into the same file is running already: a second run would share its
        // record and write into its file.
        held_detail = "the download of " + UrlForDetail(sUrl) + " into " + sDest +
                      " is running already, in process ";
      }
    } else {
      // A number whose record is gone may still be held a moment by the download that
      // finished with it; a record made under it would be taken for that download's.
      for (int tries = 0; n >= 0 && tries < 10000; ++tries) {
        hold = RecordHold::Take(RecordKeyName(n), &holder);
        if (hold) break;
        n = NextRecordNumberAfter(n);
      }
      if (!hold) held_detail = "every record number tried is held, the last in process ";
    }
    if (hold && !hold->TakeDestination(sDest, &holder)) {
      // Two downloads into one file would write over each other's bytes.
      hold.reset();
      held_detail = "a download into " + sDest + " is running already, in process ";
    }
    if (hold && found == FALSE) {
      key_name = RecordKeyName(n);
      path = RecordPath(n);
      // Stored before the store lock goes: a start of the same download in the next instant
      // must find this record (and its hold) rather than make a second one for the same file.
      CRegistryKey record;
      CreateRecord(path, n, &record);
      if (record.m_hKey != platform::RegKey::null) {
        const BOOL written[] = {record.SetDwordValue(kValueImage, kDownloadImage),
                                record.SetStringValue(kValueFileName, sDest),
                                record.SetStringValue(kValueComment, ""),
                                record.SetStringValue(kValueUrl, sUrl),
                                record.SetStringValue(kValuePercent, kPercentNew)};
        made = std::all_of(std::begin(written), std::end(written),
                           [](BOOL ok) { return ok != FALSE; });
        record.CloseKey();
        stored = platform::flush_registry() == platform::RegStatus::ok;
      }
    }
  }
  if (!hold) {
    SetOwnOutcome(ERR_FILE_OPEN,
                  held_detail + (holder > 0 ? std::to_string(holder) : std::string("unknown")));
    FireDownloadStarted();
    FireDownloadFinished(FALSE);
    return;
  }
  // A store that cannot keep the record does not stop the download; the host is told once. A new
  // record whose values were just saved is kept: no further write is needed to tell.
  const std::string not_kept = stored ? std::string() : RecordNotKeptNotice(path);
  // A record whose file has gone is reused, but the download starts again from the first byte.
  const BOOL resume = found != FALSE && m_pFileSystem->exists(sDest) ? TRUE : FALSE;

  DownloadParams params;
  params.strFileName = sDest;
  params.strComment.clear();
  params.strUrl = sUrl;
  params.strRegKey = path;
  params.nMaxTries = kDefaultMaxTries;
  params.bResume = resume;
  params.nImage = kDownloadImage;
  params.bNewRecord = made;
  params.pEvents = ControlDownloadEvents(link_);
  params.pHold = hold;
  params.proxy.bUse = m_bUseProxy != FALSE;
  params.proxy.strHost = m_strProxyHost;
  params.proxy.nPort = m_nProxyPort;
  params.proxy.strUser = m_strProxyUser;
  params.proxy.strPassword = m_strProxyPassword;
  params.pFileSystem = m_pFileSystem;
  params.strCaFile = m_strCaFile;
  params.strChecksum = m_strChecksum;

  const platform::Rect rect = GetClientRect();
  std::shared_ptr<CDownloadJob> job;
  auto* param = new (std::nothrow) std::shared_ptr<CDownloadJob>();
  if (!params.pEvents) {
    delete param;
    return;
  }
  try {
    job = std::make_shared<CDownloadJob>(params);
  } catch (const std::bad_alloc&) {
    // No job, no download: nothing is fired that would pretend one started.
    delete param;
    return;
  }
  if (param == nullptr) return;
  g_pJob = job;
  last_job_ = job;
  job->create(this, rect);
  job->m_bStop = FALSE;
  FireDownloadStarted();
  if (!not_kept.empty()) FireDownloadState(not_kept);

  *param = job;
  platform::ThreadHandle thread = platform::start_thread(DownloadThreadProc, param);
  if (thread) {
    job->SetDownloadThread(std::move(thread));
  } else {
    delete param;
    // Without its thread the download cannot run; the host is told it ended rather than left
    // waiting for an end that never comes.
    job->m_pHold.reset();
    SetOwnOutcome(ERR_NO_MEMORY, "the download thread cannot be started");
    FireDownloadFinished(FALSE);
  }
}

void CQuenloCtrl::StopDownload() {
  // This control's newest download; another control's goes on.
  if (!last_job_) return;
  last_job_->m_bStop = TRUE;
  last_job_->StopWorkers();
}

BSTR CQuenloCtrl::GetRealDownloadUrl(const std::string& sUrl, const std::string& /*sUserName*/,
                                     const std::string& /*sPwd*/) {
  // The code stays as it was; the detail says whether and why the address did not resolve.
  std::string detail;
  const std::string url = ResolveRealUrl(sUrl, m_strCaFile, &detail);
  SetOutcomeDetail(detail);
  link_->SetDetail(detail);
  return platform::alloc_bstr(url);
}
