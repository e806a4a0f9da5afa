#include "http/icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quill::http {
namespace {

uint32_t u8(const std::string& b, size_t at) { return static_cast<unsigned char>(b.at(at)); }
uint32_t u16(const std::string& b, size_t at) { return u8(b, at) | (u8(b, at + 1) << 8); }
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

constexpr size_t kInfo = 22;              // the bitmap information header
constexpr size_t kPixels = kInfo + 40;    // BGRA pixels, bottom row first
constexpr size_t kMask = kPixels + 4096;  // one-bit mask, bottom row first

// Pixel (x, y) with y counted from the top of the picture.
size_t pixelAt(int x, int y) { return kPixels + static_cast<size_t>((31 - y) * 32 + x) * 4; }

TEST(Favicon, FileLayout) {
  const std::string& b = FaviconBytes();
  ASSERT_EQ(b.size(), 4286u);
  EXPECT_EQ(b.substr(0, 8), std::string("\0\0\1\0\1\0\x20\x20", 8));

  // Header: reserved, type icon, one image.
  EXPECT_EQ(u16(b, 0), 0u);
  EXPECT_EQ(u16(b, 2), 1u);
  EXPECT_EQ(u16(b, 4), 1u);

  // Directory entry.
  EXPECT_EQ(u8(b, 6), 32u);    // width
  EXPECT_EQ(u8(b, 7), 32u);    // height
  EXPECT_EQ(u8(b, 8), 0u);     // no palette
  EXPECT_EQ(u8(b, 9), 0u);     // reserved
  EXPECT_EQ(u16(b, 10), 1u);   // planes
  EXPECT_EQ(u16(b, 12), 32u);  // bits per pixel
  EXPECT_EQ(u32(b, 14), 4264u);
  EXPECT_EQ(u32(b, 18), 22u);
  EXPECT_EQ(u32(b, 18) + u32(b, 14), b.size());

  // Bitmap information header.
  EXPECT_EQ(u32(b, kInfo + 0), 40u);
  EXPECT_EQ(u32(b, kInfo + 4), 32u);
  EXPECT_EQ(u32(b, kInfo + 8), 64u);  // colour rows and mask rows
  EXPECT_EQ(u16(b, kInfo + 12), 1u);
  EXPECT_EQ(u16(b, kInfo + 14), 32u);
  EXPECT_EQ(u32(b, kInfo + 16), 0u);  // no compression
  EXPECT_EQ(u32(b, kInfo + 20), 4096u);
  EXPECT_EQ(u32(b, kInfo + 24), 8504u);
  EXPECT_EQ(u32(b, kInfo + 28), 8504u);
  EXPECT_EQ(u32(b, kInfo + 32), 0u);
  EXPECT_EQ(u32(b, kInfo + 36), 0u);

  // 4096 pixel bytes, then a 128-byte mask that ends the file.
  EXPECT_EQ(b.size() - kMask, 128u);
}

TEST(Favicon, OneBlueWithVaryingAlphaOnTransparency) {
  const std::string& b = FaviconBytes();
  ASSERT_EQ(b.size(), 4286u);
  int opaque = 0, partial = 0, clear = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      SCOPED_TRACE(testing::Message() << "x=" << x << " y=" << y);
      const size_t p = pixelAt(x, y);
      const uint32_t blue = u8(b, p), green = u8(b, p + 1), red = u8(b, p + 2), alpha = u8(b, p + 3);
      if (alpha > 0) {
        EXPECT_EQ(red, 0u);
        EXPECT_EQ(green, 68u);
        EXPECT_EQ(blue, 217u);
      }
      (alpha == 255 ? opaque : alpha == 0 ? clear : partial)++;
      // The mask bit (leftmost pixel in the high bit) marks full transparency.
      const size_t maskByte = kMask + static_cast<size_t>(31 - y) * 4 + static_cast<size_t>(x / 8);
      const bool masked = (u8(b, maskByte) >> (7 - x % 8)) & 1;
      EXPECT_EQ(masked, alpha == 0);
    }
  }
  EXPECT_GT(opaque, 50);
  EXPECT_GT(partial, 10);
  EXPECT_GT(clear, 200);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}}) {
    EXPECT_EQ(u32(b, pixelAt(x, y)), 0u) << x << "," << y;
  }
}

TEST(Favicon, ReplyAndStableBytes) {
  const SimpleReply r = FaviconReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/x-icon");
  EXPECT_EQ(r.body, FaviconBytes());
  EXPECT_EQ(&FaviconBytes(), &FaviconBytes());
}

}  // namespace
}  // namespace quill::http
