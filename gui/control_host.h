// The GUI's side of the Quenlo control: created by its ProgID like any host creates it, driven
// through its dispatch interface by DISPID, drawn through IViewObject, its verbs run through
// IOleVerbs. Its events come back as thread messages of the host's queue (see the kMsg
// constants), whatever thread fired them.
//
// This header carries no automation types: the GTK code stays apart from them.
//
// Threads: created and used on the host's (GTK) thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/message_queue.h"

namespace gui {

// Thread messages posted to the host's queue by the event sink.
inline constexpr std::uint32_t kMsgStarted = platform::kMsgUser + 10;
inline constexpr std::uint32_t kMsgProgress = platform::kMsgUser + 11;    // w: done, l: total
inline constexpr std::uint32_t kMsgProgress64 = platform::kMsgUser + 12;  // w: done, l: total
inline constexpr std::uint32_t kMsgFinished = platform::kMsgUser + 13;    // w: bFinished
inline constexpr std::uint32_t kMsgState = platform::kMsgUser + 14;       // ControlHost::state()

// The Properties verb's number (OLEIVERB_PROPERTIES).
inline constexpr std::int32_t kVerbProperties = -7;

struct Verb {
  std::int32_t id = 0;
  std::string name;  // with "&" before the mnemonic letter
  bool enabled = true;
};

class ControlHost {
 public:
  ControlHost();
  ~ControlHost();
  ControlHost(const ControlHost&) = delete;
  ControlHost& operator=(const ControlHost&) = delete;

  // Creates the control by its ProgID and advises the event sink. When the class is not
  // registered (or its module is gone), registers the module beside this program and tries
  // once more. False with `error` set when no control could be made.
  bool create(std::string* error);

  // _DQuenlo, by DISPID. Each does nothing (or gives 0 / empty) before create().
  void start_download(const std::string& url, const std::string& dest);
  void stop_download();
  std::int32_t error_code();
  std::string error_desc(std::int32_t code);
  // GetErrorDetail, when the control has it; nullopt when it does not.
  std::optional<std::string> error_detail();

  // The control's latest DownloadState text (kMsgState says it changed).
  std::string state() const;

  // Draws the face into a 24-bit RGB buffer (R, G, B bytes, rows of `stride` bytes) filling
  // (0, 0, width, height). False when the control cannot draw.
  bool draw(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t stride);

  // The control's verbs, in its order; empty when it has none.
  std::vector<Verb> verbs();
  // Runs a verb; returns once it is done. The control's HRESULT.
  std::int32_t do_verb(std::int32_t verb);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gui
