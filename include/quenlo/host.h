// What every host of the control needs from libquenlo_platform: creating the control by its
// ProgID, automation strings and variants, and the host thread's message pump, either run to
// its end or driven from a poll-based main loop (GLib, epoll, poll).
//
// The control fires DownloadStarted and its progress events on the host's thread while that
// thread pumps, and DownloadFinished on a thread of its own; a host that waits for the end posts
// itself a quit (post_quit) from its DownloadFinished handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quenlo/automation.h"
#include "quenlo/export.h"

namespace quenlo QUENLO_PLATFORM_API {

// Creates the control registered under `prog_id` (kControlProgId for the Quenlo control; a CLSID
// in braces also works) and asks it for IDispatch. S_OK with *out set, owned by the caller;
// REGDB_E_CLASSNOTREG when nothing is registered under that name (`quenlo register` registers
// the control), another failure code when its module cannot be loaded; *out is then null and
// `error`, when given, says why. Call it on the host's thread: that thread owns the control.
HRESULT create_control(std::string_view prog_id, IDispatch** out, std::string* error = nullptr);

// A new automation string holding `text`; null when out of memory. The caller frees it with
// free_bstr, or hands it over (a VARIANT of VT_BSTR owns its string).
BSTR alloc_bstr(std::string_view text);
void free_bstr(BSTR text);
// Frees what `v` owns and makes it VT_EMPTY.
void variant_clear(VARIANT& v);

// The calling thread, as post_quit names it.
std::uint64_t current_thread();
// Ends the message loop of `thread` with `code`. Any thread. False when that thread has no
// message queue.
bool post_quit(std::uint64_t thread, int code);

// Pumps the calling thread's messages until a quit arrives; returns its code.
int run_message_loop();
// Dispatches every message waiting now without blocking. False once a quit has arrived (its code
// in *quit_code when given), true otherwise.
bool pump_messages(int* quit_code = nullptr);
// A descriptor that is readable whenever the calling thread has messages to pump: add it to a
// poll-based main loop and call pump_messages when it is readable. Owned by the thread's queue:
// never close or read it. -1 when it cannot be made.
int message_poll_fd();

}  // namespace QUENLO_PLATFORM_API
