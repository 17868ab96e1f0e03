// Drawing: 24-bit RGB surfaces, bitmaps read from BMP bytes, device contexts over a surface,
// memory device contexts with a selected bitmap, and a stretching copy.
//
// Threads: a surface, bitmap or device context is used by one thread at a time (the thread
// that draws, normally the host's). The free functions are pure or touch only their arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/os/message_queue.h"  // Rect
#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// Width × height pixels of 24-bit colour, rows from the top. A surface of 0 × 0 is empty.
class Surface {
 public:
  // Limit of either side, so that no size computation overflows.
  static constexpr std::int32_t kMaxSide = 32768;

  Surface() = default;
  // A surface filled with `fill`; sides outside 0..kMaxSide give an empty surface.
  Surface(std::int32_t width, std::int32_t height, Rgb fill = {});

  // A copy of a caller's buffer of 3-byte R, G, B pixels, rows of `stride` bytes from the top.
  // Empty when a side is outside 1..kMaxSide, `stride` is less than 3 × width or `pixels` is
  // null.
  static Surface from_rgb(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                          std::int32_t stride);
  // Writes the surface into such a buffer of the same width and height.
  void copy_to_rgb(std::uint8_t* pixels, std::int32_t stride) const;

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  // The pixel at (x, y); black outside the surface.
  Rgb pixel(std::int32_t x, std::int32_t y) const;
  // Sets the pixel at (x, y); ignored outside the surface.
  void set_pixel(std::int32_t x, std::int32_t y, Rgb colour);
  void fill(const Rect& rect, Rgb colour);
  // The pixels of row `y` (0 <= y < height), width() of them.
  Rgb* row(std::int32_t y) {
    return pixels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
  }
  const Rgb* row(std::int32_t y) const {
    return pixels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
  }

 private:
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<Rgb> pixels_;
};

using Bitmap = std::shared_ptr<Surface>;

// A bitmap from the bytes of a BMP file (file header, a BITMAPINFOHEADER or later header,
// 24 bits per pixel, uncompressed, rows bottom-up or top-down). Null when the bytes are not
// such a file or are cut short.
Bitmap load_bitmap(std::span<const std::uint8_t> bmp);

// The bytes of a 24-bit bottom-up BMP file of `surface`.
std::vector<std::uint8_t> encode_bmp(const Surface& surface);

// Writes `surface` as a 24-bit BMP file at `path`, replacing it. False when it cannot be written.
bool save_bmp(const Surface& surface, const std::string& path);

inline constexpr int kBlackOnWhite = 1;  // BLACKONWHITE
inline constexpr int kWhiteOnBlack = 2;  // WHITEONBLACK
inline constexpr int kColorOnColor = 3;  // COLORONCOLOR: nearest neighbour, rows dropped
inline constexpr int kHalftone = 4;      // HALFTONE
inline constexpr std::uint32_t kSrcCopy = 0x00CC0020;  // SRCCOPY

// A device context: draws into a surface. Either over a caller's surface (which must outlive
// it), or a memory device context drawing into the bitmap selected into it.
class DeviceContext {
 public:
  // Draws into `surface`.
  explicit DeviceContext(Surface& surface);
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  // A memory device context compatible with `dc` (null: with the screen). It starts with a
  // 1 × 1 bitmap of its own selected.
  static std::unique_ptr<DeviceContext> create_compatible(const DeviceContext* dc);

  bool is_memory() const { return memory_; }

  // Memory device contexts: selects `bitmap` (non-null) and returns the bitmap it replaces;
  // the context keeps a reference to the selected bitmap. Null, and nothing changed, for a
  // context over a surface or a null bitmap.
  Bitmap select_bitmap(Bitmap bitmap);

  // Sets the stretch mode (1 to 4) and returns the previous one, or 0 for another value.
  int set_stretch_mode(int mode);
  int stretch_mode() const { return stretch_mode_; }

  // Copies the source rectangle (sx, sy, sw, sh) of `src`'s surface into the destination
  // rectangle (x, y, w, h) of this one, scaling each direction independently by nearest
  // neighbour: destination pixel (x + i, y + j) takes source pixel
  // (sx + (2i + 1)·sw / 2w, sy + (2j + 1)·sh / 2h), rounded down. Pixels outside this surface are
  // clipped. Only kSrcCopy is supported. False, with nothing drawn, for another operation, a
  // side that is not positive, or a source rectangle outside `src`'s surface. Every stretch mode
  // draws as kColorOnColor on 24-bit colour.
  bool stretch_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                   const DeviceContext& src, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                   std::int32_t sh, std::uint32_t rop);

  // The surface drawn into (for a memory context, the selected bitmap's).
  Surface& surface();
  const Surface& surface() const;

 private:
  DeviceContext() = default;

  Surface* target_ = nullptr;  // a surface DC's surface
  Bitmap selected_;            // a memory DC's bitmap
  bool memory_ = false;
  int stretch_mode_ = kBlackOnWhite;
};

}  // namespace QUENLO_PLATFORM_API
