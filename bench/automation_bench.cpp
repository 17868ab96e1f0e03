// Costs of the control's automation surface: name lookup, a call through Invoke, firing an
// event to a sink, and drawing the face at a few sizes.
#include <benchmark/benchmark.h>

#include "control/QuenloCtrl.h"
#include "platform/automation/automation.h"
#include "platform/drawing/drawing.h"
#include "quenlo/quenlo.h"

namespace {

struct ControlDeleter {
  void operator()(CQuenloCtrl* c) const { c->Release(); }
};
using ControlPtr = std::unique_ptr<CQuenloCtrl, ControlDeleter>;

// A sink that only counts.
class CountingSink final : public IDispatch {
 public:
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  HRESULT GetIDsOfNames(const IID&, const char* const*, std::uint32_t, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, const IID&, LCID, std::uint16_t, DISPPARAMS*, VARIANT*, void*,
                 std::uint32_t*) override {
    ++calls_;
    return S_OK;
  }
  std::int64_t calls_ = 0;
};

void BM_GetIDsOfNames(benchmark::State& state) {
  ControlPtr ctrl(new CQuenloCtrl);
  const char* name = "geterrordesc";
  DISPID id = 0;
  for (auto _ : state) {
    ctrl->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_GetIDsOfNames);

void BM_InvokeGetErrorDesc(benchmark::State& state) {
  ControlPtr ctrl(new CQuenloCtrl);
  VARIANT arg = platform::make_variant_i4(7);
  DISPPARAMS params{&arg, nullptr, 1, 0};
  for (auto _ : state) {
    VARIANT result;
    ctrl->Invoke(quenlo::kDispGetErrorDesc, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                 nullptr);
    platform::variant_clear(result);
  }
}
BENCHMARK(BM_InvokeGetErrorDesc);

void BM_FireDownloadProgress(benchmark::State& state) {
  ControlPtr ctrl(new CQuenloCtrl);
  CountingSink sink;
  std::uint32_t cookie = 0;
  ctrl->Advise(&sink, &cookie);
  std::int32_t done = 0;
  for (auto _ : state) ctrl->FireDownloadProgress(++done, 1 << 30);
  ctrl->Unadvise(cookie);
  benchmark::DoNotOptimize(sink.calls_);
}
BENCHMARK(BM_FireDownloadProgress);

void BM_OnDraw(benchmark::State& state) {
  ControlPtr ctrl(new CQuenloCtrl);
  const auto side = static_cast<std::int32_t>(state.range(0));
  platform::Surface surface(side, side);
  platform::DeviceContext dc(surface);
  const platform::Rect bounds{0, 0, side, side};
  for (auto _ : state) ctrl->OnDraw(dc, bounds, bounds);
  state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_OnDraw)->Arg(16)->Arg(93)->Arg(512)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
