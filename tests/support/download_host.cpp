#include "support/download_host.h"

#include <chrono>
#include <cstdlib>

#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"

namespace support {

namespace {
constexpr std::uint32_t kMsgWake = platform::kMsgUser + 77;
}

DownloadHost::DownloadHost() : sink_(EventSink::create()) {
  platform::Message m;
  platform::peek_message(m, false);  // makes this thread's queue
  // Taken here because the handler runs on another thread, where current_thread_id() would name
  // that thread instead.
  const platform::ThreadId host = platform::current_thread_id();
  // DownloadFinished comes on the download's own thread: wake the pump.
  sink_->set_handler([host](const RecordedEvent& e) {
    if (e.dispid == quenlo::kEventDownloadFinished) platform::post_thread_message(host, kMsgWake);
  });
  control_ = new CQuenloCtrl;
  control_->Advise(sink_.get(), &cookie_);
}

DownloadHost::~DownloadHost() {
  for (const auto& job : jobs_) job->WaitForThreads(60000 * platform::testing::clock_speedup());
  control_->Unadvise(cookie_);
  control_->Release();
  sink_->set_handler({});
}

void DownloadHost::start(const std::string& url, const std::string& dest) {
  control_->StartDownload(url, dest, "", "");
  // A start that leaves g_pJob as it was adds nothing, so no job is listed twice in a row.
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
    if (platform::wait_message(m, ms * platform::testing::clock_speedup()))
      platform::dispatch_message(m);
  }
}

void DownloadHost::pump_for(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::Message m;
    if (platform::wait_message(m, 10 * platform::testing::clock_speedup()))
      platform::dispatch_message(m);
  }
}

int download_from_environment() {
  const char* url = std::getenv("QUENLO_TEST_URL");
  const char* dest = std::getenv("QUENLO_TEST_DEST");
  if (url == nullptr || dest == nullptr) return 2;
  DownloadHost host;
  // A failed download (0) and a time-out (-1) both give exit code 1.
  return host.download(url, dest, 120000) == 1 ? 0 : 1;
}

int DownloadHost::download(const std::string& url, const std::string& dest, int timeout_ms) {
  start(url, dest);
  if (!wait_finished(timeout_ms)) return -1;
  return finished_ok() ? 1 : 0;
}

bool DownloadHost::finished_ok() const {
  const auto events = sink_->events();
  // Searching from the newest event makes the latest finish decide. A missing or non-boolean
  // argument counts as failure, as does having no finish at all.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->dispid == quenlo::kEventDownloadFinished) {
      return !it->args.empty() && std::get_if<bool>(&it->args[0]) != nullptr &&
             std::get<bool>(it->args[0]);
    }
  }
  return false;
}

std::vector<std::pair<std::int32_t, std::int32_t>> DownloadHost::progress() const {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  for (const auto& e : sink_->events()) {
    // Events with another argument count or type are left out, so the list can be shorter than
    // count() reports.
    if (e.dispid == quenlo::kEventDownloadProgress && e.args.size() == 2) {
      const auto* down = std::get_if<std::int32_t>(&e.args[0]);
      const auto* total = std::get_if<std::int32_t>(&e.args[1]);
      if (down != nullptr && total != nullptr) out.emplace_back(*down, *total);
    }
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> DownloadHost::progress64() const {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& e : sink_->events()) {
    if (e.dispid == quenlo::kEventDownloadProgress64 && e.args.size() == 2) {
      // get_if matches the exact type, so a pair sent as VT_I4 is skipped here rather than
      // widened.
      const auto* down = std::get_if<std::int64_t>(&e.args[0]);
      const auto* total = std::get_if<std::int64_t>(&e.args[1]);
      if (down != nullptr && total != nullptr) out.emplace_back(*down, *total);
    }
  }
  return out;
}

void DownloadHost::clear_events() {
  sink_->clear();
  // Must go back together with the record: with 2 left here and an empty sink, wait_finished()
  // would pass over the next two finishes.
  finished_seen_ = 0;
}

}  // namespace support
