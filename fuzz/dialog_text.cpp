// The dialog text a module carries (a property page's layout), parsed, written again and
// parsed back to the same dialog.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/drawing/property_frame.h"

namespace {

std::string Write(const platform::DialogTemplate& d) {
  std::string text = "dialog " + std::to_string(d.id) + "\n";
  text += "style " + std::to_string(d.style) + "\n";
  text += "caption " + fuzz::quote(d.caption) + "\n";
  text += "size " + std::to_string(d.cx) + " " + std::to_string(d.cy) + "\n";
  text += "font " + std::to_string(d.point_size) + " " + fuzz::quote(d.font) + "\n";
  for (const platform::DialogItem& item : d.items) {
    text += "control " + item.kind + " " + std::to_string(item.id) + " " + std::to_string(item.x) +
            " " + std::to_string(item.y) + " " + std::to_string(item.cx) + " " +
            std::to_string(item.cy) + " " + std::to_string(item.style) + "\n";
    text += "  text " + fuzz::quote(item.text) + "  # comment\n";
  }
  return text;
}

bool Same(const platform::DialogTemplate& a, const platform::DialogTemplate& b) {
  if (a.id != b.id || a.style != b.style || a.caption != b.caption || a.cx != b.cx ||
      a.cy != b.cy || a.point_size != b.point_size || a.font != b.font ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const platform::DialogItem& x = a.items[i];
    const platform::DialogItem& y = b.items[i];
    if (x.kind != y.kind || x.id != y.id || x.x != y.x || x.y != y.y || x.cx != y.cx ||
        x.cy != y.cy || x.style != y.style || x.text != y.text) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::DialogTemplate dialog;
  dialog.caption = "untouched";
  std::string error;
  if (!platform::parse_dialog(text, &dialog, &error)) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(dialog.caption == "untouched");
    return 0;
  }
  FUZZ_CHECK(dialog.id <= 0xFFFF);
  for (const platform::DialogItem& item : dialog.items) {
    FUZZ_CHECK(item.kind == "static" || item.kind == "edit" || item.kind == "button");
  }
  const std::string written = Write(dialog);
  platform::DialogTemplate again;
  FUZZ_CHECK(platform::parse_dialog(written, &again, &error));
  FUZZ_CHECK(Same(dialog, again));
  return 0;
}
