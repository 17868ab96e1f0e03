/*
 * Joins the platform's message queue to GLib's main loop. The constructor attaches either a source
 * that watches the queue's descriptor or a periodic timer, and both end in pump(), which hands
 * window messages to their windows and the rest to the handler. The source holds a raw pointer to
 * the owner, so the destructor detaches it.
 */
#include "gui/message_source.h"

#include <glib.h>

namespace gui {

namespace {

// GLib allocates this block and passes it around as a GSource pointer, so base must stay the first
// member for the casts to hold.
struct QueueSource {
  GSource base;
  MessageSource* owner;
  gpointer fd_tag;
};

gboolean prepare(GSource*, gint* timeout) {
  *timeout = -1;  // the descriptor wakes the loop, also for timers
  return FALSE;
}

gboolean check(GSource* source) {
  auto* self = reinterpret_cast<QueueSource*>(source);
  return (g_source_query_unix_fd(source, self->fd_tag) & G_IO_IN) != 0;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<QueueSource*>(source)->owner->pump();
  return G_SOURCE_CONTINUE;
}

}  // namespace

MessageSource::MessageSource(ThreadMessageHandler handler) : handler_(std::move(handler)) {
  const int fd = platform::message_queue_poll_fd();
  GSource* source = nullptr;
  if (fd >= 0) {
    // Static because GLib keeps the pointer to this table for as long as the source exists.
    static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
    source = g_source_new(&funcs, sizeof(QueueSource));
    auto* queue_source = reinterpret_cast<QueueSource*>(source);
    queue_source->owner = this;
    queue_source->fd_tag = g_source_add_unix_fd(source, fd, G_IO_IN);
    uses_descriptor_ = true;
  } else {
    source = g_timeout_source_new(kFallbackPeriodMs);
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          static_cast<MessageSource*>(self)->pump();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
  }
  g_source_set_name(source, "quenlo message queue");
  // The calling thread's default context: the one its main loop runs.
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  source_ = source;
}

MessageSource::~MessageSource() {
  if (source_ == nullptr) return;
  // Destroying detaches the source from its context; the unref then gives up the reference held
  // since creation.
  g_source_destroy(static_cast<GSource*>(source_));
  g_source_unref(static_cast<GSource*>(source_));
}

int MessageSource::pump() {
  int handled = 0;
  platform::Message message;
  // The batch limit is tested first, so no message is taken from the queue without being handled.
  while (handled < kBatch && platform::peek_message(message)) {
    ++handled;
    if (message.window != nullptr) {
      platform::dispatch_message(message);
    } else if (handler_) {
      handler_(message);
    }
  }
  return handled;
}

}  // namespace gui
