#include "support/event_sink.h"

#include "platform/automation/automation.h"

namespace support {

quenlo::ComPtr<EventSink> EventSink::create() { return quenlo::ComPtr<EventSink>(new EventSink); }

HRESULT EventSink::Invoke(DISPID id, const IID&, LCID, std::uint16_t, DISPPARAMS* params,
                          VARIANT* result, void*, std::uint32_t*) {
  RecordedEvent event;
  event.dispid = id;
  event.thread = std::this_thread::get_id();
  if (params != nullptr && params->rgvarg != nullptr) {
    // Automation passes the last argument first, so walking down from cArgs - 1 restores
    // declaration order. Testing before decrementing ends the unsigned loop at zero without
    // wrapping.
    for (std::uint32_t i = params->cArgs; i-- > 0;) {
      const VARIANT& v = params->rgvarg[i];
      event.types.push_back(v.vt);
      switch (v.vt) {
        case VT_I4: event.args.emplace_back(v.lVal); break;
        case VT_I8: event.args.emplace_back(v.llVal); break;
        case VT_BOOL: event.args.emplace_back(v.boolVal != VARIANT_FALSE); break;
        case VT_BSTR: event.args.emplace_back(platform::bstr_to_string(v.bstrVal)); break;
        // An unlisted type still adds an empty entry, keeping args and types the same length.
        default: event.args.emplace_back(std::monostate{}); break;
      }
    }
  }
  std::function<void(const RecordedEvent&)> handler;
  {
    platform::MutexLock lock(mutex_);
    events_.push_back(event);
    // Copied under the lock because set_handler may replace it meanwhile. A call already past this
    // point can still run the old handler after set_handler returns.
    handler = handler_;
  }
  arrived_.notify_all();
  if (handler) handler(event);
  if (result != nullptr) platform::variant_init(*result);
  return S_OK;
}

std::vector<RecordedEvent> EventSink::events() const {
  platform::MutexLock lock(mutex_);
  return events_;
}

std::size_t EventSink::count(DISPID dispid) const {
  platform::MutexLock lock(mutex_);
  std::size_t n = 0;
  for (const RecordedEvent& e : events_) n += e.dispid == dispid ? 1 : 0;
  return n;
}

const RecordedEvent* EventSink::nth(DISPID dispid, std::size_t n) const {
  std::size_t seen = 0;
  for (const RecordedEvent& e : events_) {
    // The pointer leads into events_ and holds only while the caller keeps the mutex, since a
    // later append or clear can invalidate it. An n of 0 never matches.
    if (e.dispid == dispid && ++seen == n) return &e;
  }
  return nullptr;
}

bool EventSink::wait_for(DISPID dispid, std::chrono::milliseconds timeout, RecordedEvent* out,
                         std::size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::MutexLock lock(mutex_);
  const RecordedEvent* found = nth(dispid, n);
  while (found == nullptr) {
    const bool woken = arrived_.wait_until(mutex_, deadline);
    // A wake-up may be for some other event, so the search is repeated. It also runs after a
    // time-out, to catch an event that arrived right at the deadline.
    found = nth(dispid, n);
    if (!woken) break;
  }
  if (found != nullptr && out != nullptr) *out = *found;
  return found != nullptr;
}

void EventSink::clear() {
  platform::MutexLock lock(mutex_);
  events_.clear();
}

void EventSink::set_handler(std::function<void(const RecordedEvent&)> handler) {
  platform::MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

}  // namespace support
