#include "control/QuenloCtrl.h"

#include <algorithm>
#include <new>

#include "control/ErrorTable.h"
#include "engine/FileDigest.h"
#include "platform/automation/automation.h"
#include "quenlo/quenlo.h"

std::atomic<CQuenloCtrl*> g_pControl{nullptr};

namespace {

// Serialises taking a reference through g_pControl against the last Release, so a download
// thread either holds a live control or finds none.
platform::Mutex g_control_mutex;

// The extent a host sees before it sizes the control: the face's own size.
constexpr platform::Rect kDefaultExtent{0, 0, 93, 93};

}  // namespace

ControlRef AcquireControl() {
  platform::MutexLock lock(g_control_mutex);
  CQuenloCtrl* control = g_pControl.load();
  if (control != nullptr) control->AddRef();
  return ControlRef(control);
}

ControlRef ControlLink::Acquire() {
  // The last Release drops the count to 0 and detaches under this lock: a reference is taken
  // only from a live count.
  platform::MutexLock lock(lock_);
  if (control_ != nullptr) control_->AddRef();
  return ControlRef(control_);
}

std::uint32_t ControlLink::ReleaseControl(quenlo::RefCount& refs) {
  platform::MutexLock lock(lock_);
  const std::uint32_t left = refs.release();
  if (left == 0) control_ = nullptr;
  return left;
}

void ControlLink::SetOutcome(std::int32_t nErrorCode, const std::string& detail) {
  platform::MutexLock lock(lock_);
  try {
    detail_ = detail;
  } catch (const std::bad_alloc&) {
    detail_.clear();  // the code still counts
  }
  code_ = nErrorCode;
  has_code_ = true;
  has_detail_ = true;
}

void ControlLink::SetDetail(const std::string& detail) {
  platform::MutexLock lock(lock_);
  try {
    detail_ = detail;
  } catch (const std::bad_alloc&) {
    detail_.clear();
  }
  has_detail_ = true;
}

bool ControlLink::Code(std::int32_t* nErrorCode) const {
  platform::MutexLock lock(lock_);
  if (has_code_) *nErrorCode = code_;
  return has_code_;
}

bool ControlLink::Detail(std::string* detail) const {
  platform::MutexLock lock(lock_);
  if (has_detail_) *detail = detail_;
  return has_detail_;
}

CQuenloCtrl::CQuenloCtrl() : link_(std::make_shared<ControlLink>(this)) {
  create(nullptr, kDefaultExtent);
  platform::MutexLock lock(g_control_mutex);
  g_pControl.store(this);
}

CQuenloCtrl::~CQuenloCtrl() {
  destroy();
  {
    platform::MutexLock lock(g_control_mutex);
    CQuenloCtrl* self = this;
    g_pControl.compare_exchange_strong(self, nullptr);
  }
  platform::MutexLock lock(sinks_mutex_);
  for (auto& [cookie, sink] : sinks_) sink->Release();
  sinks_.clear();
}

HRESULT CQuenloCtrl::QueryInterface(const IID& riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == quenlo::kDispatchIid) {
    *ppv = static_cast<IDispatch*>(this);
  } else if (riid == IID_IEventSource) {
    *ppv = static_cast<IEventSource*>(this);
  } else if (riid == IID_IViewObject) {
    *ppv = static_cast<IViewObject*>(this);
  } else if (riid == IID_IOleVerbs) {
    *ppv = static_cast<IOleVerbs*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

std::uint32_t CQuenloCtrl::AddRef() { return refs_.add(); }

std::uint32_t CQuenloCtrl::Release() {
  if (std::uint32_t left = 0; refs_.release_unless_last(&left)) return left;
  // Possibly the last reference: decide under the lock that AcquireControl takes.
  platform::MutexLock lock(g_control_mutex);
  // Under the link's lock as well, so that a download taking a reference through it either
  // holds a live control or finds none.
  const std::uint32_t left = link_->ReleaseControl(refs_);
  if (left != 0) return left;
  CQuenloCtrl* self = this;
  g_pControl.compare_exchange_strong(self, nullptr);
  lock.unlock();
  delete this;
  return 0;
}

HRESULT CQuenloCtrl::Advise(IDispatch* sink, std::uint32_t* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  sink->AddRef();
  platform::MutexLock lock(sinks_mutex_);
  *cookie = next_cookie_++;
  sinks_.emplace_back(*cookie, sink);
  return S_OK;
}

HRESULT CQuenloCtrl::Unadvise(std::uint32_t cookie) {
  IDispatch* sink = nullptr;
  {
    platform::MutexLock lock(sinks_mutex_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(),
                           [cookie](const auto& entry) { return entry.first == cookie; });
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    sink = it->second;
    sinks_.erase(it);
  }
  sink->Release();
  return S_OK;
}

void CQuenloCtrl::FireEvent(DISPID dispid, VARIANT* args, std::uint32_t count) {
  std::vector<IDispatch*> sinks;
  {
    platform::MutexLock lock(sinks_mutex_);
    for (auto& [cookie, sink] : sinks_) {
      sink->AddRef();
      sinks.push_back(sink);
    }
  }
  for (IDispatch* sink : sinks) {
    DISPPARAMS params{args, nullptr, count, 0};
    sink->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    sink->Release();
  }
}

void CQuenloCtrl::FireDownloadStarted() { FireEvent(quenlo::kEventDownloadStarted, nullptr, 0); }

void CQuenloCtrl::FireDownloadFinished(BOOL bFinished) {
  VARIANT arg = platform::make_variant_bool(bFinished != FALSE);
  FireEvent(quenlo::kEventDownloadFinished, &arg, 1);
}

void CQuenloCtrl::FireDownloadProgress(std::int32_t lDownSize, std::int32_t lTotalSize) {
  // Reverse order: the last argument first.
  VARIANT args[2] = {platform::make_variant_i4(lTotalSize), platform::make_variant_i4(lDownSize)};
  FireEvent(quenlo::kEventDownloadProgress, args, 2);
}

void CQuenloCtrl::FireDownloadProgress64(std::int64_t lDownSize, std::int64_t lTotalSize) {
  VARIANT args[2] = {platform::make_variant_i8(lTotalSize), platform::make_variant_i8(lDownSize)};
  FireEvent(quenlo::kEventDownloadProgress64, args, 2);
}

void CQuenloCtrl::FireDownloadState(const std::string& sState) {
  VARIANT arg = platform::make_variant_bstr(sState);
  FireEvent(quenlo::kEventDownloadState, &arg, 1);
  platform::variant_clear(arg);
}

BOOL CQuenloCtrl::GetUseProxy() const { return m_bUseProxy; }

void CQuenloCtrl::SetUseProxy(BOOL bNewValue) {
  m_bUseProxy = bNewValue;
  SetModifiedFlag(TRUE);
}

void CQuenloCtrl::SetCaFile(const std::string& sFile) { m_strCaFile = sFile; }

BOOL CQuenloCtrl::SetChecksum(const std::string& sChecksum) {
  // Kept as given: a value that cannot be used fails the next start, which says why.
  m_strChecksum = sChecksum;
  return SettingFault().empty() ? TRUE : FALSE;
}

std::string CQuenloCtrl::SettingFault() const {
  if (!m_strChecksum.empty()) {
    ExpectedDigest digest;
    std::string why;
    if (!ParseChecksum(m_strChecksum, &digest, &why)) return "SetChecksum: " + why;
  }
  return {};
}

void CQuenloCtrl::SetProxyInfo(const std::string& sHost, std::int32_t nPort) {
  SetProxyInfo(sHost, nPort, {}, {});
}

void CQuenloCtrl::SetProxyInfo(const std::string& sHost, std::int32_t nPort,
                               const std::string& sUser, const std::string& sPwd) {
  m_strProxyHost = sHost;
  m_nProxyPort = nPort;
  m_strProxyUser = sUser;
  m_strProxyPassword = sPwd;
}

std::int32_t CQuenloCtrl::GetErrorCode() {
  std::int32_t code = 0;
  return link_->Code(&code) ? code : g_nErrorCode.load();
}

void CQuenloCtrl::SetOwnOutcome(std::int32_t nErrorCode, const std::string& detail) {
  SetOutcome(nErrorCode, detail);
  link_->SetOutcome(nErrorCode, detail);
}

BSTR CQuenloCtrl::GetErrorDesc(std::int32_t nErrorCode) {
  return platform::alloc_bstr(ErrorMessage(nErrorCode));
}

BSTR CQuenloCtrl::GetErrorDetail() {
  std::string detail;
  if (!link_->Detail(&detail)) detail = ErrorDetail();
  return platform::alloc_bstr(detail);
}

void CQuenloCtrl::SetModifiedFlag(BOOL bModified) { modified_ = bModified != FALSE; }

platform::Rect CQuenloCtrl::GetClientRect() const {
  const platform::Rect r = rect();
  return platform::Rect{0, 0, r.width(), r.height()};
}
