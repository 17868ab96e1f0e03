// A recording fake of a download's reports, for engine tests that need no control: every call
// is kept with its arguments and calling thread, and a test can wait for Finished.
//
//   auto events = std::make_shared<support::RecordingEvents>();
//   params.pEvents = events;
//   ... start the job ...
//   ASSERT_TRUE(events->wait_finished(std::chrono::seconds(30)));
//   EXPECT_EQ(events->finished_code(), ERR_SUCCESS);
//
// Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/DownloadEvents.h"
#include "platform/os/mutex.h"

namespace support {

struct RecordedReport {
  enum Kind { kProgress, kProgress64, kState, kOutcome, kFinished } kind = kProgress;
  std::int64_t down = 0;   // progress
  std::int64_t total = 0;  // progress
  std::int32_t code = 0;   // outcome, finished
  std::string text;        // state text, outcome or finished detail
  std::thread::id thread;
};

class RecordingEvents final : public DownloadEvents {
 public:
  void Progress(std::int32_t down, std::int32_t total) override {
    add({RecordedReport::kProgress, down, total, 0, {}, {}});
  }
  void Progress64(std::int64_t down, std::int64_t total) override {
    add({RecordedReport::kProgress64, down, total, 0, {}, {}});
  }
  void State(const std::string& text) override { add({RecordedReport::kState, 0, 0, 0, text, {}}); }
  void Outcome(std::int32_t code, const std::string& detail) override {
    add({RecordedReport::kOutcome, 0, 0, code, detail, {}});
  }
  void Finished(std::int32_t code, const std::string& detail) override {
    add({RecordedReport::kFinished, 0, 0, code, detail, {}});
  }

  std::vector<RecordedReport> reports() const {
    platform::MutexLock lock(mutex_);
    return reports_;
  }
  // The reports of one kind, in order.
  std::vector<RecordedReport> of(RecordedReport::Kind kind) const {
    std::vector<RecordedReport> out;
    for (const auto& r : reports()) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
  // Waits (real time) for a Finished. False on time-out.
  bool wait_finished(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    platform::MutexLock lock(mutex_);
    while (finished_ == 0) {
      if (!arrived_.wait_until(mutex_, deadline)) return finished_ > 0;
    }
    return true;
  }
  // The code of the last Finished; -1 when none came.
  std::int32_t finished_code() const {
    const auto f = of(RecordedReport::kFinished);
    return f.empty() ? -1 : f.back().code;
  }
  void clear() {
    platform::MutexLock lock(mutex_);
    reports_.clear();
    finished_ = 0;
  }

 private:
  void add(RecordedReport report) {
    report.thread = std::this_thread::get_id();
    platform::MutexLock lock(mutex_);
    if (report.kind == RecordedReport::kFinished) ++finished_;
    reports_.push_back(std::move(report));
    arrived_.notify_all();
  }

  mutable platform::Mutex mutex_;
  mutable platform::CondVar arrived_;
  std::vector<RecordedReport> reports_ GUARDED_BY(mutex_);
  int finished_ GUARDED_BY(mutex_) = 0;
};

}  // namespace support
