#include "platform/drawing/drawing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform QUENLO_PLATFORM_API {

namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kInfoHeaderBytes = 40;

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Bytes of one 24-bit row, padded to a multiple of four.
std::size_t row_bytes(std::int32_t width) {
  return (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
}

}  // namespace

// ---- Surface ----

Surface::Surface(std::int32_t width, std::int32_t height, Rgb fill) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return;
  width_ = width;
  height_ = height;
  pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
}

Surface Surface::from_rgb(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                          std::int32_t stride) {
  if (pixels == nullptr || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      stride / 3 < width) {
    return {};
  }
  Surface surface(width, height);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint8_t* row =
        pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * 3;
      surface.set_pixel(x, y, Rgb{p[0], p[1], p[2]});
    }
  }
  return surface;
}

void Surface::copy_to_rgb(std::uint8_t* pixels, std::int32_t stride) const {
  for (std::int32_t y = 0; y < height_; ++y) {
    std::uint8_t* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (std::int32_t x = 0; x < width_; ++x) {
      const Rgb c = pixel(x, y);
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 3;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

Rgb Surface::pixel(std::int32_t x, std::int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                 static_cast<std::size_t>(x)];
}

void Surface::set_pixel(std::int32_t x, std::int32_t y, Rgb colour) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
          static_cast<std::size_t>(x)] = colour;
}

void Surface::fill(const Rect& rect, Rgb colour) {
  const std::int32_t left = std::max(rect.left, 0), top = std::max(rect.top, 0);
  const std::int32_t right = std::min(rect.right, width_), bottom = std::min(rect.bottom, height_);
  for (std::int32_t y = top; y < bottom; ++y) {
    for (std::int32_t x = left; x < right; ++x) set_pixel(x, y, colour);
  }
}

// ---- BMP files ----

Bitmap load_bitmap(std::span<const std::uint8_t> bmp) {
  if (bmp.size() < kFileHeaderBytes + kInfoHeaderBytes || bmp[0] != 'B' || bmp[1] != 'M') {
    return nullptr;
  }
  const std::uint32_t pixel_offset = get_u32(bmp, 10);
  const std::uint32_t header_size = get_u32(bmp, 14);
  if (header_size < kInfoHeaderBytes || header_size > bmp.size() - kFileHeaderBytes) return nullptr;
  const auto width = static_cast<std::int32_t>(get_u32(bmp, 18));
  const auto raw_height = static_cast<std::int32_t>(get_u32(bmp, 22));
  const std::uint16_t planes = get_u16(bmp, 26);
  const std::uint16_t bits = get_u16(bmp, 28);
  const std::uint32_t compression = get_u32(bmp, 30);
  if (planes != 1 || bits != 24 || compression != 0) return nullptr;
  if (raw_height == INT32_MIN) return nullptr;
  const bool top_down = raw_height < 0;
  const std::int32_t height = top_down ? -raw_height : raw_height;
  if (width <= 0 || height <= 0 || width > Surface::kMaxSide || height > Surface::kMaxSide) {
    return nullptr;
  }
  const std::size_t stride = row_bytes(width);
  const std::size_t data_bytes = stride * static_cast<std::size_t>(height);
  if (pixel_offset < kFileHeaderBytes + header_size || pixel_offset > bmp.size() ||
      data_bytes > bmp.size() - pixel_offset) {
    return nullptr;
  }
  auto surface = std::make_shared<Surface>(width, height);
  for (std::int32_t row = 0; row < height; ++row) {
    const std::int32_t y = top_down ? row : height - 1 - row;
    const std::uint8_t* p = bmp.data() + pixel_offset + static_cast<std::size_t>(row) * stride;
    Rgb* out = surface->row(y);
    for (std::int32_t x = 0; x < width; ++x, p += 3) out[x] = Rgb{p[2], p[1], p[0]};  // B, G, R
  }
  return surface;
}

std::vector<std::uint8_t> encode_bmp(const Surface& surface) {
  const std::size_t stride = row_bytes(surface.width());
  const std::size_t data_bytes = stride * static_cast<std::size_t>(surface.height());
  std::vector<std::uint8_t> out;
  out.reserve(kFileHeaderBytes + kInfoHeaderBytes + data_bytes);
  out.push_back('B');
  out.push_back('M');
  put_u32(out, static_cast<std::uint32_t>(kFileHeaderBytes + kInfoHeaderBytes + data_bytes));
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(kFileHeaderBytes + kInfoHeaderBytes));
  put_u32(out, static_cast<std::uint32_t>(kInfoHeaderBytes));
  put_u32(out, static_cast<std::uint32_t>(surface.width()));
  put_u32(out, static_cast<std::uint32_t>(surface.height()));
  put_u16(out, 1);   // planes
  put_u16(out, 24);  // bits per pixel
  put_u32(out, 0);   // BI_RGB
  put_u32(out, static_cast<std::uint32_t>(data_bytes));
  put_u32(out, 2835);  // 72 dots per inch
  put_u32(out, 2835);
  put_u32(out, 0);
  put_u32(out, 0);
  for (std::int32_t y = surface.height() - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < surface.width(); ++x) {
      const Rgb c = surface.pixel(x, y);
      out.push_back(c.b);
      out.push_back(c.g);
      out.push_back(c.r);
    }
    for (std::size_t pad = static_cast<std::size_t>(surface.width()) * 3; pad < stride; ++pad) {
      out.push_back(0);
    }
  }
  return out;
}

bool save_bmp(const Surface& surface, const std::string& path) {
  const std::vector<std::uint8_t> bytes = encode_bmp(surface);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  return done == bytes.size() && closed;
}

// ---- DeviceContext ----

DeviceContext::DeviceContext(Surface& surface) : target_(&surface) {}

std::unique_ptr<DeviceContext> DeviceContext::create_compatible(const DeviceContext*) {
  std::unique_ptr<DeviceContext> dc(new DeviceContext());
  dc->memory_ = true;
  dc->selected_ = std::make_shared<Surface>(1, 1);
  return dc;
}

Bitmap DeviceContext::select_bitmap(Bitmap bitmap) {
  if (!memory_ || bitmap == nullptr) return nullptr;
  return std::exchange(selected_, std::move(bitmap));
}

int DeviceContext::set_stretch_mode(int mode) {
  if (mode < kBlackOnWhite || mode > kHalftone) return 0;
  return std::exchange(stretch_mode_, mode);
}

Surface& DeviceContext::surface() { return memory_ ? *selected_ : *target_; }
const Surface& DeviceContext::surface() const { return memory_ ? *selected_ : *target_; }

bool DeviceContext::stretch_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                const DeviceContext& src, std::int32_t sx, std::int32_t sy,
                                std::int32_t sw, std::int32_t sh, std::uint32_t rop) {
  if (rop != kSrcCopy || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
  const Surface& source = src.surface();
  if (sx < 0 || sy < 0 || sx > source.width() - sw || sy > source.height() - sh) return false;
  Surface& to = surface();
  // A copy within one surface reads from a snapshot, so no pixel is read after it was written.
  Surface snapshot;
  if (&source == &to) snapshot = source;
  const Surface& from = &source == &to ? snapshot : source;
  // Source column of each destination column that lands on the surface: centre sampling.
  const std::int64_t first_i = std::max<std::int64_t>(0, -std::int64_t{x});
  const std::int64_t last_i = std::min<std::int64_t>(w, std::int64_t{to.width()} - x);
  const std::int64_t first_j = std::max<std::int64_t>(0, -std::int64_t{y});
  const std::int64_t last_j = std::min<std::int64_t>(h, std::int64_t{to.height()} - y);
  if (first_i >= last_i || first_j >= last_j) return true;
  std::vector<std::int32_t> columns;
  columns.reserve(static_cast<std::size_t>(last_i - first_i));
  for (std::int64_t i = first_i; i < last_i; ++i) {
    columns.push_back(sx + static_cast<std::int32_t>((2 * i + 1) * sw / (2 * std::int64_t{w})));
  }
  for (std::int64_t j = first_j; j < last_j; ++j) {
    const Rgb* in =
        from.row(sy + static_cast<std::int32_t>((2 * j + 1) * sh / (2 * std::int64_t{h})));
    Rgb* out = to.row(static_cast<std::int32_t>(y + j)) + (x + first_i);
    for (const std::int32_t column : columns) *out++ = in[column];
  }
  return true;
}

}  // namespace QUENLO_PLATFORM_API
