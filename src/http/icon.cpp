#include "http/icon.h"

#include <cstdint>

namespace quill::http {

namespace {

constexpr int kSize = 32;       // width and height in pixels
constexpr int kSamples = 4;     // sub-samples per pixel side for soft edges
constexpr uint8_t kBlue = 217;  // the one colour: red 0, green 68, blue 217
constexpr uint8_t kGreen = 68;
constexpr uint8_t kRed = 0;
constexpr uint32_t kPixelsPerMetre = 8504;  // 216 dpi

constexpr uint32_t kHeaderBytes = 6;
constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kInfoBytes = 40;
constexpr uint32_t kPixelBytes = kSize * kSize * 4;
constexpr uint32_t kMaskRowBytes = ((kSize + 31) / 32) * 4;  // rows padded to 32 bits
constexpr uint32_t kMaskBytes = kMaskRowBytes * kSize;
constexpr uint32_t kImageBytes = kInfoBytes + kPixelBytes + kMaskBytes;

// The letter "q" in pixel units (x to the right, y downwards): a round bowl
// and a stem on its right that goes down to a short foot.
bool insideQ(double x, double y) {
  const double dx = x - 13.5, dy = y - 13.5;
  const double r2 = dx * dx + dy * dy;
  const bool bowl = r2 <= 9.5 * 9.5 && r2 >= 5.0 * 5.0;
  const bool stem = x >= 18.5 && x <= 23.0 && y >= 4.0 && y <= 29.5;
  const bool foot = x >= 18.5 && x <= 27.0 && y >= 26.5 && y <= 29.5;
  return bowl || stem || foot;
}

// The opacity of pixel (px, py), py counted from the top: the share of its
// sub-samples that fall inside the letter.
uint8_t alphaAt(int px, int py) {
  int hits = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double x = px + (sx + 0.5) / kSamples;
      const double y = py + (sy + 0.5) / kSamples;
      if (insideQ(x, y)) ++hits;
    }
  }
  return static_cast<uint8_t>((hits * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string buildIcon() {
  std::string out;
  out.reserve(kHeaderBytes + kEntryBytes + kImageBytes);

  // Icon directory: reserved, type 1 (icon), one image.
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);

  // Its one entry: 32x32, no palette, 1 plane, 32 bits, size and offset.
  out += static_cast<char>(kSize);
  out += static_cast<char>(kSize);
  out += '\0';  // colours in palette
  out += '\0';  // reserved
  put16(out, 1);
  put16(out, 32);
  put32(out, kImageBytes);
  put32(out, kHeaderBytes + kEntryBytes);

  // Bitmap information header; the height counts colour and mask rows.
  put32(out, kInfoBytes);
  put32(out, kSize);
  put32(out, kSize * 2);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // no compression
  put32(out, kPixelBytes);
  put32(out, kPixelsPerMetre);
  put32(out, kPixelsPerMetre);
  put32(out, 0);  // colours used
  put32(out, 0);  // important colours

  // Pixels as blue, green, red, alpha, bottom row first. Transparent pixels
  // are all zero.
  uint8_t alpha[kSize][kSize];
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) alpha[y][x] = alphaAt(x, y);
  }
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; ++x) {
      const uint8_t a = alpha[y][x];
      out += static_cast<char>(a ? kBlue : 0);
      out += static_cast<char>(a ? kGreen : 0);
      out += static_cast<char>(a ? kRed : 0);
      out += static_cast<char>(a);
    }
  }

  // One-bit mask, bottom row first, leftmost pixel in the high bit: set
  // where the pixel is fully transparent.
  for (int y = kSize - 1; y >= 0; --y) {
    for (uint32_t b = 0; b < kMaskRowBytes; ++b) {
      uint8_t bits = 0;
      for (int i = 0; i < 8; ++i) {
        const int x = static_cast<int>(b * 8) + i;
        if (x < kSize && alpha[y][x] == 0) bits |= static_cast<uint8_t>(0x80 >> i);
      }
      out += static_cast<char>(bits);
    }
  }
  return out;
}

}  // namespace

const std::string& FaviconBytes() {
  static const std::string icon = buildIcon();
  return icon;
}

SimpleReply FaviconReply() { return SimpleReply{200, std::string(kFaviconContentType), false, FaviconBytes()}; }

}  // namespace quill::http
