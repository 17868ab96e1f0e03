// The verbs of a control: the actions it offers its host's menus and buttons, in the style of
// OLE objects' verbs. A host asks the control for IOleVerbs through QueryInterface, lists the
// verbs with their display names, and runs one with DoVerb.
//
// Threads: the host's thread (the one that created the control), like the dispatch interface.
#pragma once

#include "quenlo/automation.h"

// Verb numbers. Negative numbers are the verbs every object understands the same way; the
// Quenlo control offers OLEIVERB_PROPERTIES.
inline constexpr std::int32_t OLEIVERB_PRIMARY = 0;
inline constexpr std::int32_t OLEIVERB_PROPERTIES = -7;

// OLEVERB::fuFlags: menu item flags.
inline constexpr std::uint32_t MF_STRING = 0x0000;
inline constexpr std::uint32_t MF_GRAYED = 0x0001;
inline constexpr std::uint32_t MF_DISABLED = 0x0002;

// OLEVERB::grfAttribs.
inline constexpr std::uint32_t OLEVERBATTRIB_NEVERDIRTIES = 0x1;
inline constexpr std::uint32_t OLEVERBATTRIB_ONCONTAINERMENU = 0x2;

inline constexpr HRESULT OLEOBJ_E_NOVERBS = quenlo::make_hresult(0x80040180u);
inline constexpr HRESULT OLEOBJ_E_INVALIDVERB = quenlo::make_hresult(0x80040181u);

struct OLEVERB {
  std::int32_t lVerb;
  // Display name for a menu or button, with "&" before the mnemonic letter ("&Properties...").
  // A new automation string owned by the caller of GetVerb (free it with platform::free_bstr).
  BSTR lpszVerbName;
  std::uint32_t fuFlags;
  std::uint32_t grfAttribs;
};

inline constexpr IID IID_IOleVerbs = {
    0x5d7a0c3e, 0x91b4, 0x4f62, {0xb8, 0x2e, 0x6a, 0x13, 0xf0, 0x4c, 0x9d, 0x57}};

struct IOleVerbs : IUnknown {
  // The number of verbs the object offers. E_POINTER when `count` is null.
  virtual HRESULT GetVerbCount(std::uint32_t* count) = 0;
  // Verb `index` (0 to count - 1) into `verb`; the caller owns verb->lpszVerbName. S_FALSE, with
  // `verb` zeroed, past the last verb; E_POINTER when `verb` is null.
  virtual HRESULT GetVerb(std::uint32_t index, OLEVERB* verb) = 0;
  // Runs verb `iVerb` and returns when it is done. For OLEIVERB_PROPERTIES: shows the
  // object's property frame and returns once it is closed, S_OK; S_FALSE when the host has no
  // way of showing a frame (see platform::set_property_frame_handler); a failure when a page
  // cannot be made. OLEOBJ_E_INVALIDVERB for a verb the object does not offer.
  virtual HRESULT DoVerb(std::int32_t iVerb) = 0;

 protected:
  ~IOleVerbs() = default;
};
