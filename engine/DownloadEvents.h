// DownloadEvents: what a download tells whoever started it. The engine owns this interface and
// reports only through it; the control implements it (outcome code and detail, events to the
// host), tests implement it by recording.
//
// Threads: every member may be called from any thread of the download (the host's thread for
// timer ticks, the main download thread, the segment workers), possibly at once. An
// implementation is thread-safe and returns promptly; it must not call back into the job.
// Nothing thrown leaves a member.
#pragma once

#include <cstdint>
#include <string>

class DownloadEvents {
 public:
  virtual ~DownloadEvents() = default;

  // Progress of the whole file: `down` of `total` bytes, both within 1..2^31-1.
  virtual void Progress(std::int32_t down, std::int32_t total) = 0;
  // The same progress with exact counts of any size; `total` is 0 when the size is unknown.
  virtual void Progress64(std::int64_t down, std::int64_t total) = 0;
  // One line saying what the download does before its first byte ("resolving", ...).
  virtual void State(const std::string& text) = 0;
  // Records the outcome `code` and its one-line `detail` (empty when there is nothing to add)
  // without ending the download; a later Outcome or Finished replaces it.
  virtual void Outcome(std::int32_t code, const std::string& detail) = 0;
  // The download has ended with `code` (ERR_SUCCESS when the whole file is in): records the
  // outcome as Outcome does, then says so. Called once per download, by the main download
  // thread, as its last report.
  virtual void Finished(std::int32_t code, const std::string& detail) = 0;
};

// An implementation that drops every report: for downloads nobody listens to.
class NullDownloadEvents final : public DownloadEvents {
 public:
  void Progress(std::int32_t, std::int32_t) override {}
  void Progress64(std::int64_t, std::int64_t) override {}
  void State(const std::string&) override {}
  void Outcome(std::int32_t, const std::string&) override {}
  void Finished(std::int32_t, const std::string&) override {}
};
