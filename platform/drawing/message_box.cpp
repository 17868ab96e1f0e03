#include "platform/drawing/message_box.h"

#include <cstdio>

#include "platform/os/mutex.h"

namespace platform QUENLO_PLATFORM_API {

namespace {
Mutex g_mutex;
MessageBoxHandler g_handler GUARDED_BY(g_mutex);
}  // namespace

void set_message_box_handler(MessageBoxHandler handler) {
  MutexLock lock(g_mutex);
  g_handler = std::move(handler);
}

void message_box(const std::string& text, const std::string& caption, unsigned flags) {
  MessageBoxHandler handler;
  {
    MutexLock lock(g_mutex);
    handler = g_handler;
  }
  if (handler) {
    handler(text, caption, flags);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace QUENLO_PLATFORM_API
