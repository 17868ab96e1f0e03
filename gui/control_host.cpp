#include "gui/control_host.h"

#include <algorithm>

#include "gui/event_args.h"
#include "host/control_client.h"
#include "platform/automation/automation.h"
#include "platform/automation/class_registry.h"
#include "platform/os/mutex.h"
#include "quenlo/automation.h"
#include "quenlo/event_sink.h"
#include "quenlo/quenlo.h"
#include "quenlo/verbs.h"

namespace gui {

// The header repeats this number because it carries no automation types; the build stops here if
// the two drift apart.
static_assert(kVerbProperties == OLEIVERB_PROPERTIES);

namespace {

// Not in every version of the control: the sink reads it when it comes.
constexpr DISPID kEventDownloadProgress64 = 4;

template <typename T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// The sink for _DQuenloEvents: every event becomes a thread message for the host's thread.
class Sink final : public quenlo::EventSinkBase {
 public:
  explicit Sink(platform::ThreadId host) : host_(host) {}

  // Any thread.
  HRESULT Invoke(DISPID id, const IID&, LCID, std::uint16_t, DISPPARAMS* params, VARIANT*, void*,
                 std::uint32_t*) override {
    // Null params count as no arguments, so the count tests below fail before rgvarg is read.
    const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
    switch (id) {
      case quenlo::kEventDownloadStarted:
        platform::post_thread_message(host_, kMsgStarted);
        return S_OK;
      case quenlo::kEventDownloadProgress:
      case kEventDownloadProgress64: {
        // Arguments come last first: rgvarg[1] is lDownSize, rgvarg[0] lTotalSize.
        std::int64_t done = 0;
        std::int64_t total = 0;
        // The count is tested first, which keeps both indexes in range. For 500 of 2000 bytes,
        // rgvarg[1] gives done = 500 and rgvarg[0] gives total = 2000.
        if (count != 2 || !event_count(params->rgvarg[1], done) ||
            !event_count(params->rgvarg[0], total)) {
          return DISP_E_TYPEMISMATCH;
        }
        // Both events share this path and differ in the message number alone. The counts travel in
        // pointer-sized words, so all 64 bits fit where pointers have 64 bits.
        platform::post_thread_message(
            host_, id == quenlo::kEventDownloadProgress ? kMsgProgress : kMsgProgress64,
            static_cast<std::uintptr_t>(done), static_cast<std::intptr_t>(total));
        return S_OK;
      }
      case quenlo::kEventDownloadFinished: {
        bool finished = false;
        // The end must reach the host whatever the argument says.
        if (count != 1 || !platform::variant_to_bool(params->rgvarg[0], finished)) finished = false;
        platform::post_thread_message(host_, kMsgFinished, finished ? 1 : 0);
        return S_OK;
      }
      case quenlo::kEventDownloadState: {
        std::string text;
        if (count != 1 || !platform::variant_to_string(params->rgvarg[0], text)) {
          return DISP_E_TYPEMISMATCH;
        }
        {
          // The text is stored before the message is posted, so a host handling kMsgState reads
          // this text or a newer one. Two quick changes can therefore show the second text twice.
          platform::MutexLock lock(mutex_);
          state_ = std::move(text);
        }
        platform::post_thread_message(host_, kMsgState);
        return S_OK;
      }
      default: return DISP_E_MEMBERNOTFOUND;
    }
  }

  // Returns a copy made under the lock, since an event may replace the text on another thread at
  // any moment.
  std::string state() const {
    platform::MutexLock lock(mutex_);
    return state_;
  }

 private:
  // Private, so outside code can neither delete a sink nor put one on the stack; holders let go
  // with Release().
  ~Sink() = default;

  const platform::ThreadId host_;
  mutable platform::Mutex mutex_;
  std::string state_ GUARDED_BY(mutex_);
};

}  // namespace

struct ControlHost::Impl {
  IDispatch* dispatch = nullptr;
  IEventSource* events = nullptr;
  Sink* sink = nullptr;
  // 0 means not connected; create() and the destructor both test for it.
  std::uint32_t cookie = 0;

  // Calls member `id` with `args` in their natural order; frees the strings among them.
  HRESULT invoke(DISPID id, std::vector<VARIANT> args, VARIANT* result) {
    // For StartDownload the order url, dest, "", "" becomes "", "", dest, url.
    std::reverse(args.begin(), args.end());  // automation passes the last argument first
    HRESULT hr = E_POINTER;
    // Done even when no call follows, so callers can clear the result whatever comes back.
    if (result != nullptr) platform::variant_init(*result);
    if (dispatch != nullptr) {
      DISPPARAMS params{args.data(), nullptr, static_cast<std::uint32_t>(args.size()), 0};
      hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    }
    // Reached with or without a dispatch interface: the arguments belong to this function once
    // passed in, and callers must not free them.
    for (VARIANT& v : args) platform::variant_clear(v);
    return hr;
  }

  // Gives nullopt when the call fails or its result does not convert to text; an empty string is
  // still a value.
  std::optional<std::string> call_string(DISPID id, std::vector<VARIANT> args) {
    VARIANT result;
    const HRESULT hr = invoke(id, std::move(args), &result);
    std::optional<std::string> text;
    std::string value;
    if (SUCCEEDED(hr) && platform::variant_to_string(result, value)) text = std::move(value);
    platform::variant_clear(result);
    return text;
  }
};

ControlHost::ControlHost() : impl_(std::make_unique<Impl>()) {}

ControlHost::~ControlHost() {
  // Disconnects while the event interface is still held, as Unadvise needs both it and the cookie.
  // A host whose create() failed halfway passes here too, hence the tests.
  if (impl_->events != nullptr && impl_->cookie != 0) impl_->events->Unadvise(impl_->cookie);
  release(impl_->events);
  release(impl_->sink);
  release(impl_->dispatch);
}

// Call it once per object, on the thread that will read the messages: the sink takes its target
// from the current thread. After a failure at the events step the dispatch interface stays held
// until the destructor runs.
bool ControlHost::create(std::string* error) {
  void* object = nullptr;
  std::string detail;
  HRESULT hr = platform::create_instance(quenlo::kControlProgId, IID_IDispatch, &object, &detail);
  // These two codes alone lead to registration and a second attempt; another failure, or a failed
  // second attempt, is reported below.
  if (hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND) {
    std::string why;
    const HRESULT registered = host::register_module(host::module_beside_executable(), false, &why);
    if (FAILED(registered)) {
      if (error != nullptr) *error = "cannot register the control: " + why;
      return false;
    }
    hr = platform::create_instance(quenlo::kControlProgId, IID_IDispatch, &object, &detail);
  }
  if (FAILED(hr)) {
    if (error != nullptr) {
      *error = std::string("cannot create ") + quenlo::kControlProgId + ": " +
               host::hresult_text(hr) + (detail.empty() ? "" : " (" + detail + ")");
    }
    return false;
  }
  impl_->dispatch = static_cast<IDispatch*>(object);
  void* events = nullptr;
  if (SUCCEEDED(impl_->dispatch->QueryInterface(IID_IEventSource, &events))) {
    impl_->events = static_cast<IEventSource*>(events);
    impl_->sink = new Sink(platform::current_thread_id());
    // Resetting the cookie lets the one test below cover both a missing event interface and a
    // refused connection.
    if (FAILED(impl_->events->Advise(impl_->sink, &impl_->cookie))) impl_->cookie = 0;
  }
  if (impl_->cookie == 0) {
    if (error != nullptr) *error = "the control offers no events";
    return false;
  }
  return true;
}

void ControlHost::start_download(const std::string& url, const std::string& dest) {
  impl_->invoke(quenlo::kDispStartDownload,
                {platform::make_variant_bstr(url), platform::make_variant_bstr(dest),
                 platform::make_variant_bstr(""), platform::make_variant_bstr("")},
                nullptr);
}

void ControlHost::stop_download() { impl_->invoke(quenlo::kDispStopDownload, {}, nullptr); }

std::int32_t ControlHost::error_code() {
  VARIANT result;
  std::int32_t code = 0;
  // A failed call and a result that is no number both give 0, so 0 alone does not prove that the
  // control answered.
  if (SUCCEEDED(impl_->invoke(quenlo::kDispGetErrorCode, {}, &result)) &&
      !platform::variant_to_i4(result, code)) {
    code = 0;
  }
  platform::variant_clear(result);
  return code;
}

std::string ControlHost::error_desc(std::int32_t code) {
  return impl_->call_string(quenlo::kDispGetErrorDesc, {platform::make_variant_i4(code)})
      .value_or("");
}

std::optional<std::string> ControlHost::error_detail() {
  // Not every version of the control has it: an unknown member gives nullopt.
  return impl_->call_string(quenlo::kDispGetErrorDetail, {});
}

std::string ControlHost::state() const {
  return impl_->sink != nullptr ? impl_->sink->state() : std::string();
}

bool ControlHost::draw(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                       std::int32_t stride) {
  if (impl_->dispatch == nullptr) return false;
  void* object = nullptr;
  if (FAILED(impl_->dispatch->QueryInterface(IID_IViewObject, &object))) return false;
  auto* view = static_cast<IViewObject*>(object);
  const HRESULT hr = view->Draw(pixels, width, height, stride, RECTL{0, 0, width, height});
  view->Release();
  return SUCCEEDED(hr);
}

std::vector<Verb> ControlHost::verbs() {
  std::vector<Verb> list;
  if (impl_->dispatch == nullptr) return list;
  void* object = nullptr;
  if (FAILED(impl_->dispatch->QueryInterface(IID_IOleVerbs, &object))) return list;
  auto* verbs = static_cast<IOleVerbs*>(object);
  std::uint32_t count = 0;
  if (SUCCEEDED(verbs->GetVerbCount(&count))) {
    for (std::uint32_t i = 0; i < count; ++i) {
      OLEVERB verb{};
      // Stops at success codes other than S_OK as well, keeping the verbs read so far.
      if (verbs->GetVerb(i, &verb) != S_OK) break;
      list.push_back(Verb{verb.lVerb, platform::bstr_to_string(verb.lpszVerbName),
                          (verb.fuFlags & (MF_GRAYED | MF_DISABLED)) == 0});
      // The name was copied into the list above, and the string GetVerb handed out is freed here.
      platform::free_bstr(verb.lpszVerbName);
    }
  }
  verbs->Release();
  return list;
}

// Gives E_POINTER before create(), or the query's own failure code when the control has no verbs
// interface.
std::int32_t ControlHost::do_verb(std::int32_t verb) {
  if (impl_->dispatch == nullptr) return E_POINTER;
  void* object = nullptr;
  HRESULT hr = impl_->dispatch->QueryInterface(IID_IOleVerbs, &object);
  if (FAILED(hr)) return hr;
  auto* verbs = static_cast<IOleVerbs*>(object);
  hr = verbs->DoVerb(verb);
  verbs->Release();
  return hr;
}

}  // namespace gui
