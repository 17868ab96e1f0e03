#include "support/download_host.h"

#include <atomic>
#include <chrono>

#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/automation.h"
#include "platform/clock.h"
#include "quenlo/quenlo.h"

namespace support {

namespace {
constexpr std::uint32_t kMsgWake = platform::kMsgUser + 77;
}

class DownloadHost::Sink final : public IDispatch {
 public:
  explicit Sink(platform::ThreadId host) : host_(host) {}
  virtual ~Sink() = default;

  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == quenlo::kEventsIid) {
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The control keeps a reference while the sink is advised, and a firing thread one while it
  // calls; the sink goes with the last.
  std::uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  std::uint32_t Release() override {
    const std::uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetIDsOfNames(const IID&, const char* const*, std::uint32_t, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, const IID&, LCID, std::uint16_t, DISPPARAMS* params, VARIANT*, void*,
                 std::uint32_t*) override {
    ControlEvent event;
    event.id = id;
    event.on_host_thread = platform::current_thread_id() == host_;
    if (params != nullptr) {
      for (std::uint32_t i = params->cArgs; i-- > 0;) {
        std::int32_t value = 0;
        platform::variant_to_i4(params->rgvarg[i], value);
        event.args.push_back(value);
      }
    }
    {
      std::lock_guard lock(lock_);
      events_.push_back(event);
    }
    if (id == quenlo::kEventDownloadFinished) platform::post_thread_message(host_, kMsgWake);
    return S_OK;
  }

  mutable std::mutex lock_;
  std::vector<ControlEvent> events_;  // guarded by lock_

 private:
  const platform::ThreadId host_;
  std::atomic<std::uint32_t> refs_{1};
};

DownloadHost::DownloadHost() {
  platform::Message m;
  platform::peek_message(m, false);  // makes this thread's queue
  control_ = new CQuenloCtrl;
  sink_ = new Sink(platform::current_thread_id());
  control_->Advise(sink_, &cookie_);
}

DownloadHost::~DownloadHost() {
  for (const auto& job : jobs_) job->WaitForThreads(60000 * platform::clock_speedup());
  control_->Unadvise(cookie_);
  control_->Release();
  sink_->Release();
}

void DownloadHost::start(const std::string& url, const std::string& dest) {
  control_->StartDownload(url, dest, "", "");
  if (g_pJob && (jobs_.empty() || jobs_.back() != g_pJob)) jobs_.push_back(g_pJob);
}

bool DownloadHost::wait_finished(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (count(quenlo::kEventDownloadFinished) > finished_seen_) {
      ++finished_seen_;
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    platform::Message m;
    // Real milliseconds: the clock may run fast in a test.
    const auto ms = static_cast<std::uint32_t>(std::min<long>(left.count(), 50));
    if (platform::wait_message(m, ms * platform::clock_speedup())) platform::dispatch_message(m);
  }
}

void DownloadHost::pump_for(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::Message m;
    if (platform::wait_message(m, 10 * platform::clock_speedup())) platform::dispatch_message(m);
  }
}

int DownloadHost::download(const std::string& url, const std::string& dest, int timeout_ms) {
  start(url, dest);
  if (!wait_finished(timeout_ms)) return -1;
  return finished_ok() ? 1 : 0;
}

bool DownloadHost::finished_ok() const {
  std::lock_guard lock(sink_->lock_);
  for (auto it = sink_->events_.rbegin(); it != sink_->events_.rend(); ++it) {
    if (it->id == quenlo::kEventDownloadFinished) return !it->args.empty() && it->args[0] != 0;
  }
  return false;
}

std::vector<ControlEvent> DownloadHost::events() const {
  std::lock_guard lock(sink_->lock_);
  return sink_->events_;
}

std::vector<std::pair<std::int32_t, std::int32_t>> DownloadHost::progress() const {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  for (const auto& e : events()) {
    if (e.id == quenlo::kEventDownloadProgress && e.args.size() == 2) {
      out.emplace_back(e.args[0], e.args[1]);
    }
  }
  return out;
}

int DownloadHost::count(DISPID id) const {
  std::lock_guard lock(sink_->lock_);
  int n = 0;
  for (const auto& e : sink_->events_) n += e.id == id ? 1 : 0;
  return n;
}

void DownloadHost::clear_events() {
  std::lock_guard lock(sink_->lock_);
  sink_->events_.clear();
  finished_seen_ = 0;
}

}  // namespace support
