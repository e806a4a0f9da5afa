// Gzip bodies read back with zlib's own inflate.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "expo/gunzip.h"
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

}  // namespace
}  // namespace quill::expo
