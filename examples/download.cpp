// Downloads URL to FILE with the Quenlo control and prints its events: quenlo-download URL FILE
#include <quenlo/com_ptr.h>
#include <quenlo/host.h>
#include <quenlo/quenlo.h>

#include <cstdio>
#include <string>

// Receives the control's events, on the host's thread and on the download's own thread. One static
// sink, never destroyed, so counting its references is not needed.
struct Events final : IDispatch {
  std::uint64_t host = quenlo::current_thread();
  bool finished = false;
  HRESULT QueryInterface(const IID& iid, void** out) override {
    *out = iid == IID_IUnknown || iid == IID_IDispatch ? this : nullptr;
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  HRESULT GetIDsOfNames(const IID&, const char* const*, std::uint32_t, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, const IID&, LCID, std::uint16_t, DISPPARAMS* p, VARIANT*, void*,
                 std::uint32_t*) override {
    if (id == quenlo::kEventDownloadProgress)  // arguments come last first
      std::printf("%d of %d bytes\n", p->rgvarg[1].lVal, p->rgvarg[0].lVal);
    if (id == quenlo::kEventDownloadFinished) {
      finished = p->rgvarg[0].boolVal != VARIANT_FALSE;
      quenlo::post_quit(host, 0);  // fired on the download's thread: end the host's loop
    }
    return S_OK;
  }
};

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: %s URL FILE\n", argv[0]), 64;
  quenlo::ComPtr<IDispatch> control;
  std::string error;
  if (FAILED(quenlo::create_control(quenlo::kControlProgId, control.put(), &error)))
    return std::fprintf(stderr, "no control (run 'quenlo register'): %s\n", error.c_str()), 70;
  quenlo::ComPtr<IEventSource> source;
  static Events events;
  std::uint32_t cookie = 0;
  if (FAILED(control->QueryInterface(IID_IEventSource, source.put_void())) ||
      FAILED(source->Advise(&events, &cookie)))
    return 70;
  const char* texts[4] = {"", "", argv[2], argv[1]};  // sPwd, sUser, sDest, sUrl: last first
  VARIANT args[4];
  for (int i = 0; i < 4; ++i) args[i] = {VT_BSTR, {.bstrVal = quenlo::alloc_bstr(texts[i])}};
  DISPPARAMS params{args, nullptr, 4, 0};
  const HRESULT hr = control->Invoke(quenlo::kDispStartDownload, IID_NULL, 0, DISPATCH_METHOD,
                                     &params, nullptr, nullptr, nullptr);
  for (VARIANT& arg : args) quenlo::variant_clear(arg);
  if (SUCCEEDED(hr)) quenlo::run_message_loop();
  std::puts(events.finished ? "finished" : "failed");
  return events.finished ? 0 : 1;
}
