// Property pages and the property frame that shows them. The library shows nothing itself: a
// host that can show a frame installs a handler, which gets the frame with its pages (caption
// and dialog of each) and may apply them. Without a handler a frame is not shown.
//
// Dialog text form (see resource_text.h for tokens), sizes in dialog units:
//   dialog ID
//     style NAME ...                       # WS_CHILD WS_VISIBLE WS_GROUP WS_TABSTOP WS_BORDER
//     caption "text"                       #   DS_SETFONT SS_LEFT, or a number
//     size CX CY
//     font POINTS "face"
//     control KIND ID X Y CX CY STYLE ...  # KIND: static, edit, button
//       text "text"                        # the text of the control above
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo/automation.h"
#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

inline constexpr std::uint32_t kWsChild = 0x40000000;
inline constexpr std::uint32_t kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsBorder = 0x00800000;
inline constexpr std::uint32_t kWsGroup = 0x00020000;
inline constexpr std::uint32_t kWsTabStop = 0x00010000;
inline constexpr std::uint32_t kDsSetFont = 0x00000040;
inline constexpr std::uint32_t kSsLeft = 0x00000000;

struct DialogItem {
  std::string kind;  // "static", "edit", "button"
  std::int32_t id = 0;
  std::int32_t x = 0, y = 0, cx = 0, cy = 0;
  std::uint32_t style = 0;
  std::string text;
};

struct DialogTemplate {
  std::uint32_t id = 0;
  std::uint32_t style = 0;
  std::string caption;
  std::int32_t cx = 0, cy = 0;
  std::int32_t point_size = 0;
  std::string font;
  std::vector<DialogItem> items;
};

// Parses the dialog text form. False with `error` set ("line N: ...") when it is malformed.
// Pure; any thread.
bool parse_dialog(std::string_view text, DialogTemplate* out, std::string* error);

inline constexpr IID kIidPropertyPage = {
    0x2f0c9d5e, 0x7a41, 0x4b8e, {0x93, 0x1c, 0x5e, 0x07, 0xa2, 0x6d, 0xc4, 0x18}};

// A property page object as a frame drives it. Used on the thread that shows the frame.
class PropertyPage : public IUnknown {
 public:
  // The page's tab caption and its dialog; valid while the page lives.
  virtual const std::string& caption() const = 0;
  virtual const DialogTemplate& dialog() const = 0;
  // True when the page holds edits not yet applied.
  virtual bool is_dirty() const = 0;
  // Applies the page's edits to the objects it edits. S_OK also when there is nothing to apply.
  virtual HRESULT apply() = 0;

 protected:
  ~PropertyPage() = default;
};

// A frame of pages over one object. It holds a reference to each page while it lives.
// Used on one thread.
class PropertyFrame {
 public:
  // Takes a reference to each non-null page.
  PropertyFrame(std::string caption, const std::vector<PropertyPage*>& pages);
  ~PropertyFrame();
  PropertyFrame(const PropertyFrame&) = delete;
  PropertyFrame& operator=(const PropertyFrame&) = delete;

  const std::string& caption() const { return caption_; }
  std::size_t page_count() const { return pages_.size(); }
  PropertyPage& page(std::size_t index) const { return *pages_.at(index); }

  // Applies every page in order, stopping at the first that fails and returning its result.
  HRESULT apply();

 private:
  std::string caption_;
  std::vector<PropertyPage*> pages_;
};

// Called to show a frame; it returns once the frame is closed. Runs on the showing thread.
using PropertyFrameHandler = std::function<void(PropertyFrame& frame)>;

// Installs (or with an empty function removes) the handler. Any thread.
void set_property_frame_handler(PropertyFrameHandler handler);

// Shows `frame` through the handler on the calling thread. S_OK once the handler has returned;
// S_FALSE when no handler is installed (nothing is shown).
HRESULT show_property_frame(PropertyFrame& frame);

}  // namespace QUENLO_PLATFORM_API
