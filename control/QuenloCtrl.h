// CQuenloCtrl: the download control a host embeds. It holds the proxy settings, answers the
// automation interface (_DQuenlo) and fires the three events of _DQuenloEvents to the sinks the
// host advised.
//
// Lifetime: a reference-counted automation object, created with a reference count of 1 and
// destroyed by its last Release. Construction makes it the current control (g_pControl);
// destruction withdraws it from there first, so that no download thread fires into freed memory.
// A download reaches the control that started it only through that control's ControlLink, which
// finds none once the last reference has gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/ObjectLock.h"
#include "platform/os/file.h"
#include "platform/os/message_queue.h"
#include "platform/os/mutex.h"
#include "quenlo/automation.h"
#include "quenlo/ref_count.h"
#include "quenlo/verbs.h"

namespace platform {
class DeviceContext;
struct TypeLib;
}  // namespace platform

class CDownloadJob;
class ControlLink;

class CQuenloCtrl : public IDispatch,
                    public IEventSource,
                    public IViewObject,
                    public IOleVerbs,
                    public platform::Window {
 public:
  // Sets the defaults, creates the control's window on the calling (host's) thread and makes
  // the new control the current one.
  CQuenloCtrl();

  // IUnknown. Any thread.
  HRESULT QueryInterface(const IID& riid, void** ppv) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;

  // IDispatch over _DQuenlo: members by DISPID and by name. Host's thread.
  HRESULT GetIDsOfNames(const IID& riid, const char* const* names, std::uint32_t count, LCID lcid,
                        DISPID* ids) override;
  HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, void* excepInfo, std::uint32_t* argErr) override;

  // IEventSource: sinks for _DQuenloEvents. Any thread. Advise keeps a reference to the sink
  // until Unadvise or the control's end.
  HRESULT Advise(IDispatch* sink, std::uint32_t* cookie) override;
  HRESULT Unadvise(std::uint32_t cookie) override;

  // IViewObject: draws the face into a host's surface through OnDraw. Host's thread.
  HRESULT Draw(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t stride,
               const RECTL& bounds) override;

  // IOleVerbs: the control's one verb, Properties (OLEIVERB_PROPERTIES), named by string
  // IDS_VERB_PROPERTIES; DoVerb(OLEIVERB_PROPERTIES) runs OnProperties. Host's thread.
  HRESULT GetVerbCount(std::uint32_t* count) override;
  HRESULT GetVerb(std::uint32_t index, OLEVERB* verb) override;
  HRESULT DoVerb(std::int32_t iVerb) override;

  // The property and methods of _DQuenlo. Host's thread.
  BOOL GetUseProxy() const;
  void SetUseProxy(BOOL bNewValue);
  void StartDownload(const std::string& sUrl, const std::string& sDest, const std::string& sUser,
                     const std::string& sPwd);
  void StopDownload();
  // A new automation string the caller owns.
  BSTR GetRealDownloadUrl(const std::string& sUrl, const std::string& sUserName,
                          const std::string& sPwd);
  void SetProxyInfo(const std::string& sHost, std::int32_t nPort);
  // As above, with the user and password that answer the proxy's Basic challenge; the two-value
  // form clears them. They are sent to the proxy only: never stored, logged or shown.
  void SetProxyInfo(const std::string& sHost, std::int32_t nPort, const std::string& sUser,
                    const std::string& sPwd);
  // Trusts the PEM certificates of `sFile` for https besides the system's store, from the next
  // download or GetRealDownloadUrl on; an empty name trusts the system's store alone.
  void SetCaFile(const std::string& sFile);
  // The digest later downloads must match before they succeed: "sha256=HEX" (also sha512, sha1,
  // md5); an empty text asks for none. The text is kept as given; FALSE when it is no usable
  // checksum, and then the next StartDownload fails at once with ERR_SETTING.
  BOOL SetChecksum(const std::string& sChecksum);
  // Why a value given to an extension method cannot be used, naming the method
  // ("SetChecksum: ..."); empty when every one can.
  std::string SettingFault() const;
  // The code of this control's last outcome; before it has one, g_nErrorCode.
  std::int32_t GetErrorCode();
  // A new automation string the caller owns.
  BSTR GetErrorDesc(std::int32_t nErrorCode);
  // The detail of this control's last outcome; before it has one, ErrorDetail(). A new
  // automation string the caller owns.
  BSTR GetErrorDetail();

  // Where this control's downloads report: the control while it lives, and its outcome. Any
  // thread.
  const std::shared_ptr<ControlLink>& Link() const { return link_; }

  // Fire an event to every advised sink on the calling thread, returning after they have
  // returned. Any thread.
  void FireDownloadStarted();
  void FireDownloadFinished(BOOL bFinished);
  void FireDownloadProgress(std::int32_t lDownSize, std::int32_t lTotalSize);
  void FireDownloadProgress64(std::int64_t lDownSize, std::int64_t lTotalSize);
  void FireDownloadState(const std::string& sState);

  // Draws the control's face into `rcBounds` of `dc`. Host's thread.
  void OnDraw(platform::DeviceContext& dc, const platform::Rect& rcBounds,
              const platform::Rect& rcInvalid);

  // The Properties verb: shows a property frame with the control's pages through the host's
  // frame handler (platform::show_property_frame) and returns once it is closed. S_OK when
  // shown; S_FALSE when the host shows no frames; a failure when a page cannot be made.
  // Host's thread.
  HRESULT OnProperties();

  // Class-level answers. Any thread.
  // The type library registered for the class, by its GUID and version and `lcid`.
  static HRESULT GetTypeLib(LCID lcid, std::shared_ptr<const platform::TypeLib>* out);
  // The miscellaneous status the class is registered with.
  static std::uint32_t GetMiscStatus();
  // The CLSIDs of the control's property pages, in order.
  static std::vector<CLSID> GetPropPageIDs();

  // Marks the control's state as changed for the host; IsModified tells. Host's thread.
  void SetModifiedFlag(BOOL bModified = TRUE);
  bool IsModified() const { return modified_; }

  // The control's client rectangle (its window's extent, from (0, 0)). Host's thread.
  platform::Rect GetClientRect() const;

  // Fields: set only through the automation interface, on the host's thread; copied into each
  // new download job.
  std::int32_t m_nProxyPort = 80;
  std::string m_strProxyHost;
  BOOL m_bUseProxy = FALSE;
  std::string m_strProxyUser;
  std::string m_strProxyPassword;
  std::string m_strCaFile;
  std::string m_strChecksum;  // as SetChecksum accepted it; empty for none

  // Where later downloads open, write and sync their destination (the system's files unless a
  // C++ host or a test puts another in place). Host's thread; copied into each new job.
  void SetFileSystem(std::shared_ptr<platform::FileSystem> files) {
    m_pFileSystem = files ? std::move(files) : platform::system_file_system();
  }
  std::shared_ptr<platform::FileSystem> m_pFileSystem = platform::system_file_system();

 protected:
  ~CQuenloCtrl() override;

 private:
  // Calls Invoke(dispid) on every advised sink with `args` (in reverse order, as automation
  // passes them).
  void FireEvent(DISPID dispid, VARIANT* args, std::uint32_t count);

  // Records `nErrorCode` and `detail` as this control's outcome and the process's (SetOutcome).
  void SetOwnOutcome(std::int32_t nErrorCode, const std::string& detail);

  ObjectLock object_lock_;  // counts the control as a live object of the module
  std::shared_ptr<ControlLink> link_;
  // The newest download this control started, which its StopDownload reaches. Host's thread.
  std::shared_ptr<CDownloadJob> last_job_;
  quenlo::RefCount refs_;

  platform::Mutex sinks_mutex_;
  std::vector<std::pair<std::uint32_t, IDispatch*>> sinks_ GUARDED_BY(sinks_mutex_);
  std::uint32_t next_cookie_ GUARDED_BY(sinks_mutex_) = 1;

  // Host's thread only.
  bool modified_ = false;
};

// The most recently constructed control, or null once it has been destroyed. Read it only to
// test for a control; to fire, use AcquireControl.
extern std::atomic<CQuenloCtrl*> g_pControl;

// A counted reference to the current control, or an empty one when there is none. While it is
// held, the control cannot be destroyed. Any thread.
class ControlRef {
 public:
  ControlRef() = default;
  explicit ControlRef(CQuenloCtrl* control) : control_(control) {}
  ControlRef(ControlRef&& other) noexcept : control_(std::exchange(other.control_, nullptr)) {}
  ControlRef& operator=(ControlRef&&) = delete;
  ControlRef(const ControlRef&) = delete;
  ~ControlRef() {
    if (control_ != nullptr) control_->Release();
  }
  CQuenloCtrl* operator->() const { return control_; }
  explicit operator bool() const { return control_ != nullptr; }

 private:
  CQuenloCtrl* control_ = nullptr;
};

ControlRef AcquireControl();

// What a control's downloads hold of it: a way to reach the control while it lives, and the
// control's own outcome. Made with the control; outlives it while any job holds it. Any thread.
class ControlLink {
 public:
  explicit ControlLink(CQuenloCtrl* control) : control_(control) {}

  // A counted reference to the control, or an empty one once its last reference has gone.
  ControlRef Acquire();
  // The control's Release past its lock-free step: drops one of `refs` and, when none is left,
  // detaches the control, so that Acquire finds none from then on. Returns the count left.
  std::uint32_t ReleaseControl(quenlo::RefCount& refs);

  // The control's outcome: code and detail as one step, or the detail alone.
  void SetOutcome(std::int32_t nErrorCode, const std::string& detail);
  void SetDetail(const std::string& detail);
  // The code (false while none was set) and the detail (false while none was set).
  bool Code(std::int32_t* nErrorCode) const;
  bool Detail(std::string* detail) const;

 private:
  mutable platform::Mutex lock_;
  CQuenloCtrl* control_ GUARDED_BY(lock_);
  bool has_code_ GUARDED_BY(lock_) = false;
  std::int32_t code_ GUARDED_BY(lock_) = 0;
  bool has_detail_ GUARDED_BY(lock_) = false;
  std::string detail_ GUARDED_BY(lock_);
};
