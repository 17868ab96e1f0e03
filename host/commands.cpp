#include "host/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "host/control_client.h"
#include "host/progress_line.h"
#include "host/records_export.h"
#include "host/stop_signals.h"
#include "platform/automation.h"
#include "platform/drawing.h"
#include "platform/message_queue.h"
#include "platform/registry.h"
#include "quenlo/quenlo.h"

namespace host {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Creates the control, or says why not on standard error.
bool create_control(Control& control) {
  std::string error;
  if (FAILED(control.create(&error))) {
    std::fprintf(stderr, "quenlo: %s\n", error.c_str());
    return false;
  }
  return true;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What the pump learned of the download.
struct Outcome {
  bool finished_event = false;
  bool finished = false;  // bFinished of DownloadFinished
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// Pumps the host thread's messages until DownloadFinished: dispatches the job windows' timer
// ticks (which fire DownloadProgress on this thread), draws the progress line and answers a
// stop signal with StopDownload.
Outcome pump_until_finished(Control& control, ProgressLine* line) {
  Outcome outcome;
  platform::Message msg;
  while (!outcome.finished_event && platform::get_message(msg)) {
    if (msg.window != nullptr) {
      platform::dispatch_message(msg);
      continue;
    }
    switch (msg.id) {
      case kMsgDownloadProgress:
        outcome.done = static_cast<std::int32_t>(static_cast<std::uint32_t>(msg.wparam));
        outcome.total = static_cast<std::int32_t>(msg.lparam);
        if (line != nullptr) line->report(outcome.done, outcome.total, now_ms());
        break;
      case kMsgDownloadFinished:
        outcome.finished_event = true;
        outcome.finished = msg.wparam != 0;
        break;
      case kMsgStopSignal:
        control.call("StopDownload", {}, nullptr);
        break;
      default:
        break;
    }
  }
  return outcome;
}

}  // namespace

int run_get(const GetArgs& args) {
  // Before any thread starts, so that only the watcher ever takes these signals.
  block_stop_signals();
  if (is_directory(args.dest)) {
    std::fprintf(stderr, "quenlo get: DEST is a directory: %s (see quenlo get --help)\n",
                 args.dest.c_str());
    return kExitUsage;
  }
  const platform::ThreadId host_thread = platform::current_thread_id();
  platform::Message ignored;
  platform::peek_message(ignored, false);  // gives this thread its queue before anyone posts
  StopSignalWatcher watcher(host_thread);

  Control control;
  if (!create_control(control)) return kExitSoftware;
  auto* sink = new EventSink(host_thread);
  const HRESULT advised = control.advise(sink);
  if (FAILED(advised)) {
    sink->Release();
    std::fprintf(stderr, "quenlo: the control takes no event sink: %s\n",
                 hresult_text(advised).c_str());
    return kExitSoftware;
  }
  if (args.proxy_host) {
    // A proxy the control did not take must not turn into a direct connection unnoticed.
    HRESULT hr = control.put("UseProxy", platform::make_variant_bool(true));
    if (SUCCEEDED(hr)) {
      hr = control.call("SetProxyInfo",
                        {platform::make_variant_bstr(*args.proxy_host),
                         platform::make_variant_i4(args.proxy_port)},
                        nullptr);
    }
    if (FAILED(hr)) {
      control.unadvise();
      sink->Release();
      std::fprintf(stderr, "quenlo: the control refused the proxy settings: %s\n",
                   hresult_text(hr).c_str());
      return kExitSoftware;
    }
  }

  const bool show_progress = !args.quiet && ::isatty(STDOUT_FILENO) == 1;
  std::optional<ProgressLine> line;
  if (show_progress) line.emplace(stdout);
  const std::int64_t started_ms = now_ms();
  const HRESULT started = control.call(
      "StartDownload",
      {platform::make_variant_bstr(args.url), platform::make_variant_bstr(args.dest),
       platform::make_variant_bstr(""), platform::make_variant_bstr("")},
      nullptr);
  if (FAILED(started)) {
    control.unadvise();
    sink->Release();
    std::fprintf(stderr, "quenlo: StartDownload failed: %s\n", hresult_text(started).c_str());
    return kExitSoftware;
  }

  const Outcome outcome = pump_until_finished(control, line ? &*line : nullptr);
  if (line) line->finish(now_ms());
  const std::int32_t code = control.call_i4("GetErrorCode");
  control.unadvise();
  sink->Release();

  if (outcome.finished && code == ERR_SUCCESS) {
    const double seconds = static_cast<double>(now_ms() - started_ms) / 1000.0;
    std::printf("%s: %s (%lld bytes, %.1f s)\n",
                control.call_string("GetErrorDesc", {platform::make_variant_i4(code)}).c_str(),
                args.dest.c_str(), static_cast<long long>(outcome.total), seconds);
    std::fflush(stdout);
    return 0;
  }
  if (code == ERR_SUCCESS) {
    // Unfinished without a code: never leave a failure looking like success.
    std::fprintf(stderr, "quenlo: the download ended unfinished without an error code\n");
    return kExitSoftware;
  }
  std::fprintf(stderr, "%s\n",
               control.call_string("GetErrorDesc", {platform::make_variant_i4(code)}).c_str());
  return code;
}

int run_resolve(const std::string& url) {
  Control control;
  if (!create_control(control)) return kExitSoftware;
  VARIANT result;
  platform::variant_init(result);
  const HRESULT hr = control.call("GetRealDownloadUrl",
                                  {platform::make_variant_bstr(url), platform::make_variant_bstr(""),
                                   platform::make_variant_bstr("")},
                                  &result);
  std::string address;
  const bool ok = SUCCEEDED(hr) && platform::variant_to_string(result, address);
  platform::variant_clear(result);
  if (!ok) {
    std::fprintf(stderr, "quenlo: GetRealDownloadUrl failed: %s\n", hresult_text(hr).c_str());
    return kExitSoftware;
  }
  std::printf("%s\n", address.c_str());
  return 0;
}

int run_records() {
  std::string text;
  const platform::RegStatus status = export_records(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (status != platform::RegStatus::ok) {
    std::fprintf(stderr, "quenlo: cannot read the records (%s) in %s\n",
                 platform::to_string(status), platform::registry_database_path().c_str());
    return kExitIo;
  }
  return 0;
}

int run_error(std::int32_t code) {
  Control control;
  if (!create_control(control)) return kExitSoftware;
  VARIANT result;
  platform::variant_init(result);
  const HRESULT hr = control.call("GetErrorDesc", {platform::make_variant_i4(code)}, &result);
  std::string message;
  const bool ok = SUCCEEDED(hr) && platform::variant_to_string(result, message);
  platform::variant_clear(result);
  if (!ok) {
    std::fprintf(stderr, "quenlo: GetErrorDesc failed: %s\n", hresult_text(hr).c_str());
    return kExitSoftware;
  }
  std::printf("%s\n", message.c_str());
  return 0;
}

int run_register(bool unregister) {
  const std::string module = module_beside_executable();
  std::string error;
  const HRESULT hr = register_module(module, unregister, &error);
  if (FAILED(hr)) {
    std::fprintf(stderr, "quenlo: %s\n", error.c_str());
    return kExitSoftware;
  }
  std::printf("%s %s\n", unregister ? "unregistered" : "registered", module.c_str());
  return 0;
}

int run_face(const FaceArgs& args) {
  Control control;
  if (!create_control(control)) return kExitSoftware;
  const std::int32_t stride = args.width * 3;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * args.height, 0);
  const HRESULT hr = control.draw(pixels.data(), args.width, args.height, stride);
  if (FAILED(hr)) {
    std::fprintf(stderr, "quenlo: the control cannot draw its face: %s\n",
                 hresult_text(hr).c_str());
    return kExitSoftware;
  }
  platform::Surface surface(args.width, args.height);
  for (std::int32_t y = 0; y < args.height; ++y) {
    const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * stride;
    for (std::int32_t x = 0; x < args.width; ++x) {
      surface.set_pixel(x, y, {row[3 * x], row[3 * x + 1], row[3 * x + 2]});
    }
  }
  if (!platform::save_bmp(surface, args.out)) {
    std::fprintf(stderr, "quenlo: cannot write %s\n", args.out.c_str());
    return kExitIo;
  }
  return 0;
}

}  // namespace host
