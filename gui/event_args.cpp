#include "gui/event_args.h"

#include <cstddef>
#include <string>

#include "platform/automation/automation.h"

namespace gui {

bool event_count(const VARIANT& v, std::int64_t& out) {
  if (v.vt == VT_I8) {
    out = v.llVal;
    return true;
  }
  if (v.vt == VT_I4) {
    out = v.lVal;
    return true;
  }
  std::string text;
  if (v.vt != VT_BSTR || !platform::variant_to_string(v, text) || text.empty()) return false;
  try {
    std::size_t used = 0;
    out = std::stoll(text, &used);
    // For "12kb" the parse stops after 2 of 4 characters, so it is refused.
    return used == text.size();
  } catch (...) {
    return false;
  }
}

}  // namespace gui
