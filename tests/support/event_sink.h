// An event sink for tests: an IDispatch that records every event fired at it (DISPID, the
// arguments converted to plain values in declaration order, the firing thread) and lets a test
// wait for an event with a time-out. Safe to fire from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/os/mutex.h"
#include "quenlo/automation.h"
#include "quenlo/com_ptr.h"
#include "quenlo/event_sink.h"

namespace support {

// An argument as received: empty, VT_I4, VT_BOOL, VT_BSTR or VT_I8.
using EventArg = std::variant<std::monostate, std::int32_t, bool, std::string, std::int64_t>;

struct RecordedEvent {
  DISPID dispid = 0;
  std::vector<VARTYPE> types;  // declaration order (automation passes them reversed)
  std::vector<EventArg> args;  // declaration order
  std::thread::id thread;      // the thread that fired it
};

class EventSink final : public quenlo::EventSinkBase {
 public:
  // A new sink; the pointer holds its one reference.
  static quenlo::ComPtr<EventSink> create();

  // Records the event, wakes waiters, then runs the handler (if any) on the firing thread.
  HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, void* excepInfo, std::uint32_t* argErr) override;

  // Every event so far, in arrival order.
  std::vector<RecordedEvent> events() const;
  // How many events of `dispid` have arrived.
  std::size_t count(DISPID dispid) const;
  // Waits (in real time) until at least `n` events of `dispid` have arrived; *out, when given,
  // receives the n-th. False on time-out.
  bool wait_for(DISPID dispid, std::chrono::milliseconds timeout, RecordedEvent* out = nullptr,
                std::size_t n = 1) const;
  // Forgets the events so far.
  void clear();
  // Called after each event is recorded, on the firing thread; empty to remove. Any thread.
  void set_handler(std::function<void(const RecordedEvent&)> handler);

 private:
  EventSink() = default;
  ~EventSink() = default;
  // The n-th event of `dispid` (from 1); null when fewer have arrived.
  const RecordedEvent* nth(DISPID dispid, std::size_t n) const REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  mutable platform::CondVar arrived_;
  std::vector<RecordedEvent> events_ GUARDED_BY(mutex_);
  std::function<void(const RecordedEvent&)> handler_ GUARDED_BY(mutex_);
};

}  // namespace support
