// A test host for the control: creates a CQuenloCtrl on the calling thread (the host's thread),
// advises an event sink that records every event, and pumps the thread's messages while a
// download runs, as a real host does.
//
//   support::DownloadHost host;
//   host.start(server.url("/file.bin"), dir.file("out.bin"));
//   ASSERT_TRUE(host.wait_finished());
//   EXPECT_TRUE(host.finished_ok());
//
// Construct, use and destroy it on one thread. The destructor waits until the threads of every
// download it started have ended, so nothing outlives the test's store and files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/message_queue.h"
#include "quenlo/automation.h"
#include "quenlo/com_ptr.h"
#include "support/event_sink.h"

class CDownloadJob;
class CQuenloCtrl;

namespace support {

class DownloadHost {
 public:
  DownloadHost();
  ~DownloadHost();
  DownloadHost(const DownloadHost&) = delete;
  DownloadHost& operator=(const DownloadHost&) = delete;

  CQuenloCtrl& control() { return *control_; }

  // StartDownload(url, dest, "", "") on the control.
  void start(const std::string& url, const std::string& dest);
  // Pumps messages until the next DownloadFinished after the last start(), at most
  // `timeout_ms` real milliseconds. False on time-out.
  bool wait_finished(int timeout_ms = 30000);
  // Pumps messages for `ms` real milliseconds.
  void pump_for(int ms);
  // start() and wait_finished(); the DownloadFinished argument, or -1 on time-out.
  int download(const std::string& url, const std::string& dest, int timeout_ms = 30000);

  // Outcome of the last finished download.
  bool finished_ok() const;
  // Every event so far, in order of arrival.
  std::vector<RecordedEvent> events() const { return sink_->events(); }
  // The thread the host runs on, as events record it.
  std::thread::id host_thread() const { return host_thread_; }
  // The (lDownSize, lTotalSize) pairs of every DownloadProgress so far.
  std::vector<std::pair<std::int32_t, std::int32_t>> progress() const;
  // The (lDownSize, lTotalSize) pairs of every DownloadProgress64 so far.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress64() const;
  int count(DISPID id) const { return static_cast<int>(sink_->count(id)); }
  void clear_events();

 private:
  CQuenloCtrl* control_ = nullptr;
  quenlo::ComPtr<EventSink> sink_;
  std::thread::id host_thread_ = std::this_thread::get_id();
  std::uint32_t cookie_ = 0;
  int finished_seen_ = 0;  // DownloadFinished events consumed by wait_finished
  std::vector<std::shared_ptr<CDownloadJob>> jobs_;
};

// For a child role: downloads $QUENLO_TEST_URL into $QUENLO_TEST_DEST with a DownloadHost,
// resuming what an earlier run left, within two minutes. 0 on success, 1 on failure, 2 when a
// variable is missing.
int download_from_environment();

}  // namespace support
