#include "gui/event_args.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/automation.h"

namespace gui {

namespace {

// The automation type of a 64-bit integer ("hyper"), whose value sits at the start of the
// variant's value union.
constexpr VARTYPE kVtI8 = 20;

}  // namespace

bool event_count(const VARIANT& v, std::int64_t& out) {
  if (v.vt == kVtI8) {
    static_assert(sizeof(VARIANT) - offsetof(VARIANT, lVal) >= sizeof(std::int64_t));
    std::memcpy(&out, reinterpret_cast<const unsigned char*>(&v) + offsetof(VARIANT, lVal),
                sizeof out);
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
    return used == text.size();
  } catch (...) {
    return false;
  }
}

}  // namespace gui
