/*
 * Checks the JSON body of the health reply byte for byte, along with the string escaping behind it
 * and the plain-text error reply. The service name is the only variable part of the body, so the
 * cases feed it markup, control characters and broken UTF-8.
 */
#include "http/health.h"

#include <gtest/gtest.h>

#include "http/pages.h"

#include <string>

namespace quill::http {
namespace {

TEST(Healthz, Body) {
  struct Case {
    std::string name;
    std::string wantMessage;  // as it appears between the quotes
  } cases[] = {
      {"quillstat", "quillstat is running normally."},
      {"", " is running normally."},
      {"<b>&\"x\"", "\\u003cb\\u003e\\u0026\\\"x\\\" is running normally."},
      {"a\\b/c", "a\\\\b/c is running normally."},
      {"l\xe2\x80\xa8p\xe2\x80\xa9", "l\\u2028p\\u2029 is running normally."},
      {"\n\r\t\x01\x1f\x7f", "\\n\\r\\t\\u0001\\u001f\x7f is running normally."},
      {std::string("nul\0x", 5), "nul\\u0000x is running normally."},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80 is running normally."},
      {"\xef\xbf\xbd", "\xef\xbf\xbd is running normally."},  // a real U+FFFD stays as it is
      {"bad\xff", "bad\\ufffd is running normally."},
      {"cut\xe2\x80", "cut\\ufffd\\ufffd is running normally."},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd is running normally."},  // a surrogate is invalid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HealthzBody(c.name), "{\"status\":\"ok\",\"message\":\"" + c.wantMessage + "\"}\n");
  }
}

TEST(Healthz, ErrorReply) {
  const SimpleReply r = StandardErrorReply(500, "Internal Server Error");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(r.nosniff);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_EQ(kHealthzContentType, "application/json");
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "x=";
  // The function writes the surrounding quotes itself.
  AppendJsonString(out, "<>");
  EXPECT_EQ(out, "x=\"\\u003c\\u003e\"");
}

}  // namespace
}  // namespace quill::http
