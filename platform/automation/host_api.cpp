// The public host interface (quenlo/host.h) over the platform's class registry, automation
// runtime and message queue.
#include "platform/automation/automation.h"
#include "platform/automation/class_registry.h"
#include "platform/os/message_queue.h"
#include "quenlo/host.h"

namespace quenlo QUENLO_PLATFORM_API {

HRESULT create_control(std::string_view prog_id, IDispatch** out, std::string* error) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return platform::create_instance(prog_id, IID_IDispatch, reinterpret_cast<void**>(out), error);
}

BSTR alloc_bstr(std::string_view text) { return platform::alloc_bstr(text); }
void free_bstr(BSTR text) { platform::free_bstr(text); }
void variant_clear(VARIANT& v) { platform::variant_clear(v); }

std::uint64_t current_thread() { return platform::current_thread_id(); }

bool post_quit(std::uint64_t thread, int code) {
  return platform::post_thread_message(thread, platform::kMsgQuit,
                                       static_cast<std::uintptr_t>(code));
}

int run_message_loop() {
  platform::Message message;
  while (platform::get_message(message)) platform::dispatch_message(message);
  return static_cast<int>(message.wparam);
}

bool pump_messages(int* quit_code) {
  platform::Message message;
  while (platform::peek_message(message)) {
    if (message.id == platform::kMsgQuit) {
      if (quit_code != nullptr) *quit_code = static_cast<int>(message.wparam);
      return false;
    }
    platform::dispatch_message(message);
  }
  return true;
}

int message_poll_fd() { return platform::message_queue_poll_fd(); }

}  // namespace QUENLO_PLATFORM_API
