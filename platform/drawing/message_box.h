// Message boxes. A library never blocks on a dialog nobody can see: the host installs a
// handler to show them; without one, the caption and text go to standard error.
#pragma once

#include <functional>
#include <string>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

inline constexpr unsigned kMbIconError = 0x10;

using MessageBoxHandler =
    std::function<void(const std::string& text, const std::string& caption, unsigned flags)>;

// Installs (or with an empty function removes) the handler. Any thread.
void set_message_box_handler(MessageBoxHandler handler);

// Shows `text` under `caption` (UTF-8) and returns once it has been dismissed. Any thread.
void message_box(const std::string& text, const std::string& caption, unsigned flags);

}  // namespace QUENLO_PLATFORM_API
