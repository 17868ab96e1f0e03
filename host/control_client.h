// The host's side of the Quenlo control: creating it from the module of this build (by its
// ProgID when registered, directly otherwise), calling its members by name through IDispatch, and
// an event sink that hands the control's events to the host thread's message queue.
//
// Threads: a Control and everything it returns are used on the thread that created it (the
// host's); the control is apartment-threaded. EventSink::Invoke may be called on any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/message_queue.h"
#include "platform/os/mutex.h"
#include "quenlo/automation.h"
#include "quenlo/com_ptr.h"
#include "quenlo/event_sink.h"

namespace host {

// The module beside this executable (<dir of /proc/self/exe>/libquenlo.so), or in the library
// directory of the installed tree when none is beside it; empty when the executable's path
// cannot be read.
std::string module_beside_executable();

// Loads the module beside this executable (as module_beside_executable) and keeps it loaded, so
// that creating the control later finds it loaded and started. Does nothing when it cannot be
// loaded: creating the control then says why. Any thread.
void preload_own_module() noexcept;

// Calls the module's DllRegisterServer or DllUnregisterServer. The result, or CO_E_DLLNOTFOUND /
// CO_E_ERRORINDLL when the module cannot be loaded or lacks the export; `error` then says why.
HRESULT register_module(const std::string& module_path, bool unregister, std::string* error);

// Thread messages the sink posts to the host thread.
inline constexpr std::uint32_t kMsgDownloadProgress = platform::kMsgUser + 1;  // w: done, l: total
inline constexpr std::uint32_t kMsgDownloadFinished = platform::kMsgUser + 2;  // w: bFinished
inline constexpr std::uint32_t kMsgDownloadState = platform::kMsgUser + 4;     // see state()
// DownloadProgress64: w: the exact bytes done, l: the exact total (0: the size is unknown).
inline constexpr std::uint32_t kMsgDownloadProgress64 = platform::kMsgUser + 5;

// DownloadProgress64 (hyper lDownSize, hyper lTotalSize): exact counts for files of any size.
inline constexpr DISPID kEventDownloadProgress64 = 4;

// A byte count from an event argument: a 64-bit integer (VT_I8, the "hyper" of
// DownloadProgress64) or a 32-bit one. False for anything else.
bool event_count(const VARIANT& v, std::int64_t& out);

// An IDispatch sink for _DQuenloEvents. Every event becomes a thread message for `host_thread`,
// so whatever thread fires it, the host thread alone acts on it. Reference counted; created
// with one reference.
class EventSink final : public quenlo::EventSinkBase {
 public:
  explicit EventSink(platform::ThreadId host_thread) : host_thread_(host_thread) {}

  // DownloadStarted is ignored; DownloadProgress, DownloadProgress64, DownloadFinished and
  // DownloadState are posted. Any thread.
  HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, void* excepInfo, std::uint32_t* argErr) override;

  // The oldest DownloadState text not taken yet, removed from the sink; empty when none. Each
  // kMsgDownloadState stands for one text, so a host that takes one per message sees every
  // step in order, however late its thread runs. Any thread.
  std::string take_state();

 private:
  ~EventSink() = default;

  const platform::ThreadId host_thread_;
  static constexpr std::size_t kMaxPendingStates = 64;
  platform::Mutex state_mutex_;
  std::deque<std::string> states_ GUARDED_BY(state_mutex_);
};

// One control of this build's module. Owns its references; releases them on destruction, after
// withdrawing its sink.
class Control {
 public:
  Control() = default;
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Creates the control of the module beside this executable: by its ProgID when the
  // registration names that module (registering it first when nothing is registered or the
  // registered module is missing), otherwise through that module's class factory directly,
  // leaving another build's registration untouched; also directly when the store refuses the
  // registration. S_OK, or the failure with a description in `error`.
  HRESULT create(std::string* error);

  // Calls method `name` with `args` in their natural order (the first parameter first); the
  // call takes ownership of the strings in `args` and frees them. `result`, when given,
  // receives the return value, which the caller clears. The control's HRESULT; a name the
  // control does not know gives DISP_E_UNKNOWNNAME.
  HRESULT call(std::string_view name, std::initializer_list<VARIANT> args, VARIANT* result);
  // The same by DISPID, for members a control may lack: DISP_E_MEMBERNOTFOUND then.
  HRESULT call_id(DISPID id, std::initializer_list<VARIANT> args, VARIANT* result);
  // Sets property `name`; takes ownership of a string in `value`.
  HRESULT put(std::string_view name, const VARIANT& value);

  // Typed conveniences over call(); on failure they give 0 or an empty string.
  std::int32_t call_i4(std::string_view name, std::initializer_list<VARIANT> args = {});
  std::string call_string(std::string_view name, std::initializer_list<VARIANT> args = {});
  // The same with the control's HRESULT; DISP_E_TYPEMISMATCH when it answered with no string.
  // *out is empty on failure.
  HRESULT call_string(std::string_view name, std::initializer_list<VARIANT> args, std::string* out);
  // GetErrorDetail's line; empty when the control has no such member or nothing to say.
  std::string error_detail();

  // Advises `sink` for the control's events (the control keeps a reference until unadvise).
  HRESULT advise(IDispatch* sink);
  // Withdraws the sink advised last; harmless when none.
  void unadvise();

  // Draws the face into a 24-bit RGB surface through IViewObject.
  HRESULT draw(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t stride);

 private:
  HRESULT invoke(std::string_view name, std::uint16_t flags, std::initializer_list<VARIANT> args,
                 VARIANT* result);
  HRESULT invoke_id(DISPID id, std::uint16_t flags, std::vector<VARIANT>& reversed,
                    VARIANT* result);

  quenlo::ComPtr<IDispatch> dispatch_;
  quenlo::ComPtr<IEventSource> events_;
  std::uint32_t cookie_ = 0;
};

// "0x80040154" for an HRESULT in messages.
std::string hresult_text(HRESULT hr);

}  // namespace host
