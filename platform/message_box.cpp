#include "platform/message_box.h"

#include <cstdio>
#include <mutex>

namespace platform QUENLO_PLATFORM_API {

namespace {
std::mutex g_mutex;
MessageBoxHandler g_handler;
}  // namespace

void set_message_box_handler(MessageBoxHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

void message_box(const std::string& text, const std::string& caption, unsigned flags) {
  MessageBoxHandler handler;
  {
    std::lock_guard lock(g_mutex);
    handler = g_handler;
  }
  if (handler) {
    handler(text, caption, flags);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace QUENLO_PLATFORM_API
