// Draws the control's two bitmaps: the face (93 x 93) and the toolbox image (16 x 16), both a
// downward arrow over five segment bars, each bar filled to a different length as the five
// parallel parts of a download are. Writes 24-bit BMP files.
//
// Standalone on purpose (not part of any build target). To regenerate:
//   g++ -std=c++20 -O2 -o /tmp/make_artwork resources/artwork/make_artwork.cpp
//   /tmp/make_artwork resources
//   touch resources/Resources.S    # the embedding does not track the .bmp files
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Rgb {
  int r, g, b;
};

class Image {
 public:
  Image(int width, int height) : width_(width), height_(height), pixels_(width * height) {}

  void set(int x, int y, Rgb c) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) pixels_[y * width_ + x] = c;
  }
  void rect(int left, int top, int right, int bottom, Rgb c) {
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) set(x, y, c);
  }

  bool save(const std::string& path) const {
    const int stride = (width_ * 3 + 3) & ~3;
    const int data = stride * height_;
    std::vector<unsigned char> out;
    auto u16 = [&](int v) { out.push_back(v & 0xFF), out.push_back((v >> 8) & 0xFF); };
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
    };
    out.push_back('B'), out.push_back('M');
    u32(54 + data), u32(0), u32(54);
    u32(40), u32(width_), u32(height_), u16(1), u16(24), u32(0), u32(data), u32(2835), u32(2835),
        u32(0), u32(0);
    for (int y = height_ - 1; y >= 0; --y) {
      for (int x = 0; x < width_; ++x) {
        const Rgb c = pixels_[y * width_ + x];
        out.push_back(c.b), out.push_back(c.g), out.push_back(c.r);
      }
      for (int pad = width_ * 3; pad < stride; ++pad) out.push_back(0);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  int width_, height_;
  std::vector<Rgb> pixels_;
};

constexpr Rgb kFrame{52, 72, 104};
constexpr Rgb kArrow{38, 140, 72};
constexpr Rgb kArrowEdge{22, 92, 46};
constexpr Rgb kBarFull{46, 104, 196};
constexpr Rgb kBarEmpty{188, 200, 218};

// A vertical gradient from `top` to `bottom` inside a one-pixel frame.
void background(Image& img, int size, Rgb top, Rgb bottom) {
  for (int y = 0; y < size; ++y) {
    const int t = size > 1 ? y * 255 / (size - 1) : 0;
    const Rgb c{top.r + (bottom.r - top.r) * t / 255, top.g + (bottom.g - top.g) * t / 255,
                top.b + (bottom.b - top.b) * t / 255};
    img.rect(0, y, size, y + 1, c);
  }
  img.rect(0, 0, size, 1, kFrame);
  img.rect(0, size - 1, size, size, kFrame);
  img.rect(0, 0, 1, size, kFrame);
  img.rect(size - 1, 0, size, size, kFrame);
}

// A downward arrow: a shaft from `top` to `head_top`, then a triangle down to `tip`.
void arrow(Image& img, int centre, int top, int head_top, int tip, int shaft_half, int head_half) {
  img.rect(centre - shaft_half, top, centre + shaft_half + 1, head_top, kArrow);
  for (int y = head_top; y <= tip; ++y) {
    const int half = head_half * (tip - y) / (tip - head_top);
    img.rect(centre - half, y, centre + half + 1, y + 1, kArrow);
    img.set(centre - half, y, kArrowEdge);
    img.set(centre + half, y, kArrowEdge);
  }
}

// Five bars between `left` and `right`, each filled to its share of `fill` (in percent).
void bars(Image& img, int left, int right, int top, int bottom, int gap, const int (&fill)[5]) {
  const int width = (right - left - 4 * gap) / 5;
  for (int i = 0; i < 5; ++i) {
    const int x = left + i * (width + gap);
    img.rect(x, top, x + width, bottom, kBarEmpty);
    img.rect(x, top, x + width * fill[i] / 100, bottom, kBarFull);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";

  Image face(93, 93);
  background(face, 93, Rgb{240, 245, 252}, Rgb{196, 212, 234});
  arrow(face, 46, 8, 40, 62, 7, 22);
  const int face_fill[5] = {100, 80, 55, 30, 10};
  bars(face, 8, 86, 70, 84, 2, face_fill);

  Image toolbox(16, 16);
  background(toolbox, 16, Rgb{240, 245, 252}, Rgb{196, 212, 234});
  arrow(toolbox, 7, 2, 6, 10, 1, 4);
  const int toolbox_fill[5] = {100, 100, 50, 50, 0};
  bars(toolbox, 2, 14, 12, 14, 0, toolbox_fill);

  const bool ok = face.save(dir + "/face.bmp") && toolbox.save(dir + "/toolbox.bmp");
  if (!ok) std::fprintf(stderr, "make_artwork: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
