#include "host/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "host/control_client.h"
#include "host/progress_line.h"
#include "host/proxy_env.h"
#include "host/records_export.h"
#include "host/stop_signals.h"
#include "platform/automation/automation.h"
#include "platform/drawing/drawing.h"
#include "platform/os/message_queue.h"
#include "platform/store/registry.h"
#include "quenlo/com_ptr.h"
#include "quenlo/quenlo.h"
#include "records/RecordMaintenance.h"

namespace host {
namespace {

// Creates the control, or says why not on standard error.
bool create_control(Control& control) {
  std::string error;
  if (FAILED(control.create(&error))) {
    std::fprintf(stderr, "quenlo: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Writes a command's result to standard output: 0 when all of it was written, otherwise
// kExitIo after saying why on standard error.
int write_result(std::string_view bytes) {
  errno = 0;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  int why = errno;
  if (ok) {
    ok = std::fflush(stdout) == 0;
    why = errno;
  }
  if (ok && std::ferror(stdout) == 0) return 0;
  std::fprintf(stderr, "quenlo: cannot write standard output: %s\n",
               why != 0 ? std::strerror(why) : "write error");
  return kExitIo;
}

// What the pump learned of the download.
struct Outcome {
  bool finished_event = false;
  bool finished = false;  // bFinished of DownloadFinished
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool size_unknown = false;  // progress came against a total of 0: nothing of it resumes
  std::string not_kept;       // the control's notice that the record cannot be kept
};

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What follows "Force Quit": how the same command goes on, as far as the control has told.
std::string force_quit_hint(const std::string& detail, const Outcome& outcome) {
  if (starts_with(detail, kNotResumablePrefix)) return detail + "; " + kStartsAfreshHint;
  if (!outcome.not_kept.empty()) return outcome.not_kept;
  if (outcome.size_unknown) return kNoResumeHint;
  return kResumeHint;
}

// "quenlo: MESSAGE: DETAIL" (or without the detail when the control gives none) on standard
// error, for a download that ended with `code`.
void print_failure(Control& control, std::int32_t code, const Outcome& outcome) {
  const std::string message =
      control.call_string("GetErrorDesc", {platform::make_variant_i4(code)});
  std::string detail = control.error_detail();
  if (code == ERR_FORCE_QUIT) detail = force_quit_hint(detail, outcome);
  if (detail.empty()) {
    std::fprintf(stderr, "quenlo: %s\n", message.c_str());
  } else {
    std::fprintf(stderr, "quenlo: %s: %s\n", message.c_str(), detail.c_str());
  }
}

// The terminal whose echo a password prompt turned off, restored if a signal ends the prompt.
int g_prompt_tty = -1;
termios g_prompt_saved{};

extern "C" void restore_echo_and_end(int signal_number) {
  ::tcsetattr(g_prompt_tty, TCSAFLUSH, &g_prompt_saved);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Asks for the password of proxy user `user` on the controlling terminal, without echo.
// False when there is no terminal to ask on.
bool ask_password(const std::string& user, std::string& password) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return false;
  termios saved{};
  const bool echo_off = ::tcgetattr(tty, &saved) == 0;
  struct sigaction restore {};
  struct sigaction old_int {};
  struct sigaction old_term {};
  if (echo_off) {
    g_prompt_tty = tty;
    g_prompt_saved = saved;
    restore.sa_handler = restore_echo_and_end;
    ::sigaction(SIGINT, &restore, &old_int);
    ::sigaction(SIGTERM, &restore, &old_term);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  // The prompt comes once echo is off, so nothing typed after it is shown or flushed away.
  const std::string prompt = "Enter proxy password for user '" + user + "': ";
  [[maybe_unused]] ssize_t n = ::write(tty, prompt.data(), prompt.size());
  password.clear();
  bool ended = false;
  for (char c = 0;;) {
    const ssize_t got = ::read(tty, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n' || c == '\r') {
      ended = got > 0;
      break;
    }
    password += c;
  }
  if (echo_off) {
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
  }
  ::close(tty);
  return ended;
}

// Gives the control the proxy of `choice` and its credentials. The control's result.
HRESULT set_proxy(Control& control, const ProxySetting& proxy) {
  HRESULT hr = control.put("UseProxy", platform::make_variant_bool(true));
  if (FAILED(hr)) return hr;
  if (!proxy.user) {
    return control.call(
        "SetProxyInfo",
        {platform::make_variant_bstr(proxy.host), platform::make_variant_i4(proxy.port)}, nullptr);
  }
  return control.call(
      "SetProxyInfo",
      {platform::make_variant_bstr(proxy.host), platform::make_variant_i4(proxy.port),
       platform::make_variant_bstr(*proxy.user),
       platform::make_variant_bstr(proxy.password.value_or(""))},
      nullptr);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Pumps the host thread's messages until DownloadFinished: dispatches the job windows' timer
// ticks (which fire DownloadProgress on this thread), draws the progress line and answers a
// stop signal with StopDownload. Tells `watcher` once the download turns out not to resume.
Outcome pump_until_finished(Control& control, EventSink& sink, ProgressLine* line,
                            StopSignalWatcher& watcher) {
  Outcome outcome;
  bool exact = false;  // DownloadProgress64 has come
  platform::Message msg;
  while (!outcome.finished_event && platform::get_message(msg)) {
    if (msg.window != nullptr) {
      platform::dispatch_message(msg);
      continue;
    }
    switch (msg.id) {
      case kMsgDownloadProgress:
        // Scaled for files past 2 GiB: once exact counts have come, they alone count.
        if (exact) break;
        outcome.done = static_cast<std::int32_t>(static_cast<std::uint32_t>(msg.wparam));
        outcome.total = static_cast<std::int32_t>(msg.lparam);
        if (line != nullptr) line->report(outcome.done, outcome.total, now_ms());
        break;
      case kMsgDownloadProgress64:
        exact = true;
        outcome.done = static_cast<std::int64_t>(msg.wparam);
        outcome.total = static_cast<std::int64_t>(msg.lparam);
        if (outcome.total == 0 && !outcome.size_unknown) {
          outcome.size_unknown = true;
          watcher.set_not_resumable();
        }
        if (line != nullptr) line->report(outcome.done, outcome.total, now_ms());
        break;
      case kMsgDownloadState: {
        std::string text = sink.take_state();
        if (starts_with(text, kNotResumablePrefix) && outcome.not_kept.empty()) {
          outcome.not_kept = text;
          watcher.set_not_resumable();
        }
        if (line != nullptr && !text.empty()) line->state(text, now_ms());
        break;
      }
      case kMsgDownloadFinished:
        outcome.finished_event = true;
        outcome.finished = msg.wparam != 0;
        break;
      case kMsgStopSignal: control.call("StopDownload", {}, nullptr); break;
      default: break;
    }
  }
  return outcome;
}

}  // namespace

int run_get(const GetArgs& args) {
  // A CA file that cannot serve fails now, not at the first https connection (if ever).
  if (!args.ca_file.empty()) {
    if (const std::string why = check_ca_file(args.ca_file); !why.empty()) {
      std::fprintf(stderr, "quenlo get: %s (see quenlo get --help)\n", why.c_str());
      return kExitUsage;
    }
  }
  // The proxy: --proxy, else the environment; --noproxy or no_proxy may exempt the URL.
  ProxyChoice choice = choose_proxy(args.url, args.proxy, args.noproxy,
                                    [](const char* name) { return std::getenv(name); });
  if (!choice.error.empty()) {
    std::fprintf(stderr, "quenlo get: the proxy of %s: %s (see quenlo get --help)\n",
                 choice.source.c_str(), choice.error.c_str());
    return kExitUsage;
  }
  // As curl does: credentials for no proxy (none named, or the URL exempted) go unused.
  if (args.proxy_user && choice.proxy) {
    std::string user;
    split_user_password(*args.proxy_user, user, choice.proxy->password);
    choice.proxy->user = user;
  }
  if (choice.proxy && choice.proxy->user && !choice.proxy->password) {
    std::string password;
    if (!ask_password(*choice.proxy->user, password)) {
      std::fprintf(stderr,
                   "quenlo get: no terminal to ask for the proxy password on; give it as "
                   "USER:PASSWORD\n");
      return kExitUsage;
    }
    choice.proxy->password = password;
  }

  // Before any thread starts, so that only the watcher ever takes these signals.
  block_stop_signals();
  // The outcome line is a report, not the result: a reader of standard output that has gone
  // must not turn a finished download into a failure.
  ::signal(SIGPIPE, SIG_IGN);
  if (is_directory(args.dest)) {
    std::fprintf(stderr, "quenlo get: DEST is a directory: %s (see quenlo get --help)\n",
                 args.dest.c_str());
    return kExitUsage;
  }
  const platform::ThreadId host_thread = platform::current_thread_id();
  platform::Message ignored;
  platform::peek_message(ignored, false);  // gives this thread its queue before anyone posts
  // The module loads on the watcher's thread while this one opens the store.
  StopSignalWatcher watcher(host_thread, preload_own_module);

  Control control;
  if (!create_control(control)) return kExitSoftware;
  // Ours to release; the control keeps its own reference until it is unadvised.
  const quenlo::ComPtr<EventSink> sink(new EventSink(host_thread));
  const HRESULT advised = control.advise(sink.get());
  if (FAILED(advised)) {
    std::fprintf(stderr, "quenlo: the control takes no event sink: %s\n",
                 hresult_text(advised).c_str());
    return kExitSoftware;
  }
  if (choice.proxy) {
    // A proxy the control did not take must not turn into a direct connection unnoticed.
    const HRESULT hr = set_proxy(control, *choice.proxy);
    if (FAILED(hr)) {
      std::fprintf(stderr, "quenlo: the control refused the proxy settings%s: %s\n",
                   choice.proxy->user ? " with credentials" : "", hresult_text(hr).c_str());
      return kExitSoftware;
    }
  }
  if (args.checksum) {
    // Never download unverified what the user asked to verify.
    const HRESULT hr = control.call_id(quenlo::kDispSetChecksum,
                                       {platform::make_variant_bstr(*args.checksum)}, nullptr);
    if (FAILED(hr)) {
      std::fprintf(stderr, "quenlo: the control cannot verify the checksum: %s\n",
                   hresult_text(hr).c_str());
      return kExitSoftware;
    }
  }

  if (!args.ca_file.empty()) {
    const HRESULT hr =
        control.call("SetCaFile", {platform::make_variant_bstr(args.ca_file)}, nullptr);
    if (FAILED(hr)) {
      std::fprintf(stderr, "quenlo: the control refused the CA file: %s\n",
                   hresult_text(hr).c_str());
      return kExitSoftware;
    }
  }

  const bool show_progress = !args.quiet && (args.progress || ::isatty(STDERR_FILENO) == 1);
  std::optional<ProgressLine> line;
  if (show_progress) line.emplace(stderr, terminal_erases_line(std::getenv("TERM")));
  const std::int64_t started_ms = now_ms();
  const HRESULT started =
      control.call("StartDownload",
                   {platform::make_variant_bstr(args.url), platform::make_variant_bstr(args.dest),
                    platform::make_variant_bstr(""), platform::make_variant_bstr("")},
                   nullptr);
  if (FAILED(started)) {
    std::fprintf(stderr, "quenlo: StartDownload failed: %s\n", hresult_text(started).c_str());
    return kExitSoftware;
  }

  const Outcome outcome =
      pump_until_finished(control, *sink.get(), line ? &*line : nullptr, watcher);
  if (line) line->finish(now_ms());
  const std::int32_t code = control.call_i4("GetErrorCode");
  control.unadvise();

  if (outcome.finished && code == ERR_SUCCESS) {
    // Nothing is left to stop: the watcher ends while the result is written.
    watcher.end_soon();
    const double seconds = static_cast<double>(now_ms() - started_ms) / 1000.0;
    const std::int64_t bytes = outcome.total > 0 ? outcome.total : outcome.done;
    // A body ended only by the server's close may be cut short: the line says so.
    const std::string detail = control.error_detail();
    const bool unverified = detail.rfind("size unverified", 0) == 0;
    // Written as well as standard output allows: the download's status stands either way.
    std::printf("%s: %s (%lld bytes, %.1f s%s)\n",
                control.call_string("GetErrorDesc", {platform::make_variant_i4(code)}).c_str(),
                args.dest.c_str(), static_cast<long long>(bytes), seconds,
                unverified ? ", size unverified" : "");
    std::fflush(stdout);
    return 0;
  }
  if (code == ERR_SUCCESS) {
    // Unfinished without a code: never leave a failure looking like success.
    std::fprintf(stderr, "quenlo: the download ended unfinished without an error code\n");
    return kExitSoftware;
  }
  print_failure(control, code, outcome);
  return code;
}

int run_resolve(const std::string& url) {
  Control control;
  if (!create_control(control)) return kExitSoftware;
  std::string address;
  const HRESULT hr =
      control.call_string("GetRealDownloadUrl",
                          {platform::make_variant_bstr(url), platform::make_variant_bstr(""),
                           platform::make_variant_bstr("")},
                          &address);
  if (FAILED(hr)) {
    std::fprintf(stderr, "quenlo: GetRealDownloadUrl failed: %s\n", hresult_text(hr).c_str());
    return kExitSoftware;
  }
  // Empty when an address answered with the file; otherwise why none did, and the address
  // returned is only as far as the redirects went.
  const std::string detail = control.error_detail();
  if (!detail.empty()) {
    std::fprintf(stderr, "quenlo: %s\n", detail.c_str());
    return ERR_CONNECT;
  }
  return write_result(address + "\n");
}

namespace {

// Writes `text` as the result of `records`; when `status` says the store failed, says what could
// not be done (`what`: "change", "read") and gives kExitIo.
int records_result(const std::string& text, platform::RegStatus status, const char* what) {
  const int written = write_result(text);
  if (status == platform::RegStatus::ok) return written;
  std::fprintf(stderr, "quenlo: cannot %s the records (%s) in %s\n", what,
               platform::to_string(status), platform::registry_database_path().c_str());
  return kExitIo;
}

}  // namespace

int run_records(const RecordsArgs& args) {
  if (args.forget || args.prune) {
    std::vector<RemovedRecord> removed;
    const platform::RegStatus status =
        args.forget ? ForgetRecords(*args.forget, &removed) : PruneRecords(&removed);
    std::string text;
    for (const RemovedRecord& r : removed) {
      text +=
          "removed " + r.keyName + ": " + (r.fileName.empty() ? "(no destination)" : r.fileName);
      if (!r.url.empty()) text += " (" + r.url + ")";
      text += std::string(": ") + RecordRemovalText(r.why) + "\n";
    }
    return records_result(text, status, "change");
  }
  std::string text;
  const platform::RegStatus status = export_records(text);
  return records_result(text, status, "read");
}

int run_error(std::int32_t code) {
  Control control;
  if (!create_control(control)) return kExitSoftware;
  std::string message;
  const HRESULT hr =
      control.call_string("GetErrorDesc", {platform::make_variant_i4(code)}, &message);
  if (FAILED(hr)) {
    std::fprintf(stderr, "quenlo: GetErrorDesc failed: %s\n", hresult_text(hr).c_str());
    return kExitSoftware;
  }
  return write_result(message + "\n");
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
  if (args.out == "-") {
    const std::vector<std::uint8_t> bmp = platform::encode_bmp(surface);
    return write_result({reinterpret_cast<const char*>(bmp.data()), bmp.size()});
  }
  if (!platform::save_bmp(surface, args.out)) {
    std::fprintf(stderr, "quenlo: cannot write %s\n", args.out.c_str());
    return kExitIo;
  }
  return 0;
}

int run_version() {
  return write_result(std::string("quenlo ") + QUENLO_FILE_VERSION + " (revision " +
                      QUENLO_REVISION + ")\n");
}

int run_help(Command command) { return write_result(help_text(command)); }

}  // namespace host
