// Gzip bodies read back with zlib's own inflate.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "expo/gunzip.h"
#include "expo/gzip.h"
#include "expo/handler.h"

namespace quill::expo {
namespace {

using testutil::Gunzip;

void ExpectGzipHeader(const std::string& gz) {
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);  // deflate
}

TEST(Gzip, EmptyInputGivesValidEmptyStream) {
  const std::string gz = Gzip("");
  ExpectGzipHeader(gz);
  EXPECT_EQ(Gunzip(gz), "");
}

TEST(Gzip, RoundTrip) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "quill_temp{file_path=\"/sys/x" + std::to_string(i) + "\"} 1e+06\n";
  std::string random(300000, '\0');
  std::mt19937 rng(7);
  for (char& c : random) c = static_cast<char>(rng());
  const std::string inputs[] = {"x", "# HELP a \n# TYPE a gauge\na 1\n", text, random, std::string(1 << 20, 'a')};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    const std::string gz = Gzip(in);
    ExpectGzipHeader(gz);
    EXPECT_EQ(Gunzip(gz), in);
  }
  // Repetitive text really is compressed.
  EXPECT_LT(Gzip(text).size(), text.size() / 4);
}

// The stream fed in pieces of any size writes the very bytes of the one-go
// compression, so a reply compressed as it is sent is the reply it was.
TEST(GzipStream, PiecesGiveTheOneGoStream) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "quill_temp{file_path=\"/sys/x" + std::to_string(i) + "\"} 1e+06\n";
  std::string random(200000, '\0');
  std::mt19937 rng(11);
  for (char& c : random) c = static_cast<char>(rng());
  for (const std::string& in : {std::string(), std::string("x"), text, random}) {
    const std::string whole = Gzip(in);
    for (size_t piece : {size_t{1}, size_t{1000}, size_t{65536}, size_t{1} << 30}) {
      SCOPED_TRACE(std::to_string(in.size()) + " in pieces of " + std::to_string(piece));
      if (piece == 1 && in.size() > 10000) continue;
      GzipStream gz;
      std::string out;
      size_t at = 0;
      do {
        const size_t n = std::min(piece, in.size() - at);
        gz.Write(std::string_view(in).substr(at, n), at + n == in.size(), out);
        at += n;
      } while (at < in.size());
      EXPECT_EQ(out, whole);
      EXPECT_EQ(Gunzip(out), in);
      // Nothing is written after the end.
      gz.Write("more", true, out);
      EXPECT_EQ(out, whole);
    }
  }
}

}  // namespace
}  // namespace quill::expo
