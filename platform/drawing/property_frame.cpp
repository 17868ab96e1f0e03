#include "platform/drawing/property_frame.h"

#include "platform/module/resource_text.h"
#include "platform/os/mutex.h"

namespace platform QUENLO_PLATFORM_API {

namespace {

Mutex g_handler_mutex;
PropertyFrameHandler& handler() REQUIRES(g_handler_mutex) {
  static PropertyFrameHandler* h = new PropertyFrameHandler;
  return *h;
}

bool style_bit(const Token& token, std::uint32_t* bits) {
  static constexpr struct {
    std::string_view name;
    std::uint32_t bit;
  } kStyles[] = {{"WS_CHILD", kWsChild}, {"WS_VISIBLE", kWsVisible}, {"WS_BORDER", kWsBorder},
                 {"WS_GROUP", kWsGroup}, {"WS_TABSTOP", kWsTabStop}, {"DS_SETFONT", kDsSetFont},
                 {"SS_LEFT", kSsLeft}};
  if (token.kind != Token::Kind::word) return false;
  for (const auto& style : kStyles) {
    if (token.text == style.name) {
      *bits |= style.bit;
      return true;
    }
  }
  std::int64_t value = 0;
  if (!parse_integer(token.text, &value) || value < 0 || value > 0xFFFFFFFF) return false;
  *bits |= static_cast<std::uint32_t>(value);
  return true;
}

bool number(const Token& token, std::int32_t* out) {
  std::int64_t value = 0;
  if (token.kind != Token::Kind::word || !parse_integer(token.text, &value) || value < INT32_MIN ||
      value > INT32_MAX) {
    return false;
  }
  *out = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace

bool parse_dialog(std::string_view text, DialogTemplate* out, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::vector<TextLine> lines;
  if (!tokenize_lines(text, &lines, error)) return false;
  DialogTemplate dialog;
  bool have_head = false;
  for (const TextLine& line : lines) {
    const std::vector<Token>& t = line.tokens;
    auto fail = [&](const char* what) {
      *error = "line " + std::to_string(line.number) + ": " + what;
      return false;
    };
    std::int32_t id = 0;
    if (t[0].is_word("dialog")) {
      if (have_head) return fail("a second dialog line");
      if (t.size() != 2 || !number(t[1], &id) || id < 0 || id > 0xFFFF) {
        return fail("expected: dialog ID");
      }
      dialog.id = static_cast<std::uint32_t>(id);
      have_head = true;
      continue;
    }
    if (!have_head) return fail("the dialog line must come first");
    if (t[0].is_word("style")) {
      for (std::size_t i = 1; i < t.size(); ++i) {
        if (!style_bit(t[i], &dialog.style)) return fail("unknown style");
      }
    } else if (t[0].is_word("caption")) {
      if (t.size() != 2 || t[1].kind != Token::Kind::string)
        return fail("expected: caption \"text\"");
      dialog.caption = t[1].text;
    } else if (t[0].is_word("size")) {
      if (t.size() != 3 || !number(t[1], &dialog.cx) || !number(t[2], &dialog.cy)) {
        return fail("expected: size CX CY");
      }
    } else if (t[0].is_word("font")) {
      if (t.size() != 3 || !number(t[1], &dialog.point_size) || t[2].kind != Token::Kind::string) {
        return fail("expected: font POINTS \"face\"");
      }
      dialog.font = t[2].text;
    } else if (t[0].is_word("control")) {
      DialogItem item;
      if (t.size() < 7 || t[1].kind != Token::Kind::word ||
          (t[1].text != "static" && t[1].text != "edit" && t[1].text != "button") ||
          !number(t[2], &item.id) || !number(t[3], &item.x) || !number(t[4], &item.y) ||
          !number(t[5], &item.cx) || !number(t[6], &item.cy)) {
        return fail("expected: control KIND ID X Y CX CY STYLE ...");
      }
      item.kind = t[1].text;
      for (std::size_t i = 7; i < t.size(); ++i) {
        if (!style_bit(t[i], &item.style)) return fail("unknown style");
      }
      dialog.items.push_back(std::move(item));
    } else if (t[0].is_word("text")) {
      if (dialog.items.empty()) return fail("text before any control");
      if (t.size() != 2 || t[1].kind != Token::Kind::string) return fail("expected: text \"text\"");
      dialog.items.back().text = t[1].text;
    } else {
      return fail("unexpected keyword");
    }
  }
  if (!have_head) {
    *error = "no dialog line";
    return false;
  }
  *out = std::move(dialog);
  return true;
}

PropertyFrame::PropertyFrame(std::string caption, const std::vector<PropertyPage*>& pages)
    : caption_(std::move(caption)) {
  for (PropertyPage* page : pages) {
    if (page == nullptr) continue;
    page->AddRef();
    pages_.push_back(page);
  }
}

PropertyFrame::~PropertyFrame() {
  for (PropertyPage* page : pages_) page->Release();
}

HRESULT PropertyFrame::apply() {
  for (PropertyPage* page : pages_) {
    const HRESULT hr = page->apply();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void set_property_frame_handler(PropertyFrameHandler h) {
  MutexLock lock(g_handler_mutex);
  handler() = std::move(h);
}

HRESULT show_property_frame(PropertyFrame& frame) {
  PropertyFrameHandler h;
  {
    MutexLock lock(g_handler_mutex);
    h = handler();
  }
  if (!h) return S_FALSE;
  h(frame);
  return S_OK;
}

}  // namespace QUENLO_PLATFORM_API
