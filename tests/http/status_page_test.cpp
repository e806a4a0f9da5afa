/*
 * Builds status reports by hand and compares the HTML page and JSON array rendered from them with
 * expected text. Two helpers make a row that was read and a row that failed, with fixed times, so
 * that the expected strings can be written out in full. The HTML tests search the page for
 * fragments, while the JSON test compares the whole output, so a change to its key order or number
 * format breaks it.
 */
#include "http/status_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "http/landing.h"

namespace quill::http {
namespace {

// A row that was read: no error and no pattern are set, which the JSON test expects as null. The
// read time of 1500 ns shows as 1.5µs on the page and 1.5e-06 in the JSON.
StatusRow good(std::string name, std::string file, std::string value) {
  StatusRow r;
  r.name = std::move(name);
  r.file = std::move(file);
  r.ok = true;
  r.value = std::move(value);
  r.readNanos = 1500;
  // 1700000000.25 seconds in nanoseconds. The braces make the product 64-bit; in plain int it
  // would overflow.
  r.modifiedNanos = int64_t{1700000000} * 1000000000 + 250000000;
  return r;
}

// A row that could not be read. It leaves ok, value and modifiedNanos at their defaults, which the
// tests expect to come out as failed, a null value and an unknown modification time.
StatusRow failed(std::string name, std::string file, std::string error) {
  StatusRow r;
  r.name = std::move(name);
  r.file = std::move(file);
  r.error = std::move(error);
  r.readNanos = 2000000;
  return r;
}

// Every text that reaches the page comes from files or configuration; the
// markup characters never reach it unescaped, and bytes that are not UTF-8
// never reach it at all.
TEST(StatusPage, TextFromFilesAndConfigurationIsEscaped) {
  struct row {
    const char* what;
    StatusRow in;
    std::vector<std::string> shown;  // as they must appear in the page
  };
  const std::vector<row> rows = {
      {"markup in the file name",
       good("quill_a", "/tmp/<script>alert(1)</script>", "1"),
       {"/<wbr>tmp/<wbr>&lt;script&gt;alert(1)&lt;/<wbr>script&gt;"}},
      {"quotes and ampersand", good("quill_b", "/x\"y'&z", "2"), {"/<wbr>x&#34;y&#39;&amp;z"}},
      {"label value",
       [] {
         StatusRow r = good("quill_c", "/c", "+Inf");
         // Two escapes apply in turn: the label value is quoted first, so a quote becomes \" and
         // the newline \n, and then the result is escaped for HTML, which turns \" into \&#34;.
         r.labels = {{"a", "<b>\"x\"\n"}, {"z", "1"}};
         return r;
       }(),
       {"a=&#34;&lt;b&gt;\\&#34;x\\&#34;\\n&#34;, z=&#34;1&#34;", "+Inf"}},
      {"error text",
       failed("quill_d", "/d", "invalid numeric value: <img src=x>"),
       {"<span class=\"mark\">error</span>invalid numeric value: &lt;img src=x&gt;"}},
      {"pattern",
       [] {
         StatusRow r = good("quill_f", "/f/<1>", "4");
         r.pattern = "/f/<*>";
         return r;
       }(),
       {"/<wbr>f/<wbr>&lt;1&gt;<span class=\"pattern\">matched by /<wbr>f/<wbr>&lt;*&gt;</span>"}},
      {"control characters and invalid UTF-8",
       good("quill_e", std::string("/e\x01\xff\xc3\xa9", 6), "3"),
       {"/<wbr>e\\x01\\xff\xc3\xa9"}},
      // A path may break after each slash but the last; the parts escape
      // as the whole would.
      {"path parts",
       good("quill_g", std::string("/sys/\xc3/a\xff/", 10), "5"),
       {"<td class=\"file\" data-label=\"File\">/<wbr>sys/<wbr>\\xc3/<wbr>a\\xff/</td>"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The title and version carry markup too, so each row also checks the heading and the version
    // line.
    StatusReport report{"quill<stat>", "1.0<&>", 0, {r.in}};
    const std::string page = RenderStatusPage(report);
    for (const std::string& s : r.shown) EXPECT_NE(page.find(s), std::string::npos) << s << "\n" << page;
    // The tag is left open in the search, so that one with attributes would be found as well.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("<h1>quill&lt;stat&gt;</h1>"), std::string::npos);
    EXPECT_NE(page.find("Version: 1.0&lt;&amp;&gt;"), std::string::npos);
    EXPECT_TRUE(ValidUtf8(page));
  }
}

TEST(StatusPage, LandingPageLookAndOneRowPerFile) {
  StatusReport report{"quillstat",
                      "1.0.0",
                      0,
                      {good("quill_a", "/a", "42"), failed("quill_b", "/b", "open /b: no such file or directory"),
                       failed("quill_c", "/c", "invalid numeric value: x")}};
  const std::string page = RenderStatusPage(report);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  // The landing page's own style sheet, not a copy of it.
  EXPECT_NE(page.find(DefaultStyleSheet()), std::string::npos);
  // The match ends before the time the page was made, which this test does not check.
  EXPECT_NE(page.find("3 files: 1 read, 2 failed. Page made "), std::string::npos);
  EXPECT_NE(page.find("<tr class=\"ok\"><td class=\"name\" data-label=\"Metric\">quill_a</td>"), std::string::npos);
  size_t failedRows = 0;
  for (size_t i = page.find("<tr class=\"failed\">"); i != std::string::npos;
       i = page.find("<tr class=\"failed\">", i + 1)) {
    ++failedRows;
  }
  EXPECT_EQ(failedRows, 2u);
  EXPECT_NE(page.find("<td class=\"value\" data-label=\"Value\">42</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"read\" data-label=\"Read time\">1.5µs</td>"), std::string::npos);
  // Only the failed rows can give this text, since the good row has a modification time.
  EXPECT_NE(page.find("<td class=\"modified\" data-label=\"Modified\">unknown</td>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);

  const std::string one = RenderStatusPage(StatusReport{"q", "v", 0, {good("quill_a", "/a", "1")}});
  // One file takes the singular, none takes the plural.
  EXPECT_NE(one.find("1 file: 1 read, 0 failed."), std::string::npos);
  const std::string none = RenderStatusPage(StatusReport{"q", "v", 0, {}});
  EXPECT_NE(none.find("0 files: 0 read, 0 failed."), std::string::npos);
}

// The page shows the failed rows first, each group in the report's order;
// the JSON array keeps the report's order.
TEST(StatusPage, FailedRowsFirst) {
  const StatusReport report{"q",
                            "v",
                            0,
                            {good("quill_a", "/a", "1"), failed("quill_b", "/b", "x"), good("quill_c", "/c", "2"),
                             failed("quill_d", "/d", "y"), good("quill_e", "/e", "3")}};
  // Lists the rows in output order by the letter after "quill_" in the first name following each
  // marker. Each marker must therefore have such a name after it.
  const auto order = [](const std::string& text, std::string_view before) {
    std::string names;
    for (size_t i = text.find(before); i != std::string::npos; i = text.find(before, i + 1)) {
      names += text[text.find("quill_", i) + 6];
    }
    return names;
  };
  // The failed b and d move ahead of a, c and e, and neither group is reordered within itself.
  EXPECT_EQ(order(RenderStatusPage(report), "<td class=\"name\""), "bdace");
  EXPECT_EQ(order(RenderStatusJson(report), "{\"name\":"), "abcde");
}

TEST(StatusPage, Json) {
  StatusRow labelled = good("quill_a", "/a", "1e+06");
  labelled.labels = {{"file_path", "/a"}, {"zone", "<one>"}};
  StatusRow odd = failed("", std::string("/\xff\"\n", 4), "open /\\xff\"\\n: no such file or directory");
  odd.pattern = "/*";
  StatusReport report{"quillstat", "1.0.0", 0, {labelled, odd}};
  // Values stay quoted strings as given, such as "1e+06", while times become numbers in seconds:
  // 2000000 ns gives 0.002.
  EXPECT_EQ(RenderStatusJson(report),
            "[{\"name\":\"quill_a\",\"file\":\"/a\",\"pattern\":null,\"labels\":{\"file_path\":\"/"
            "a\",\"zone\":\"\\u003cone\\u003e\"},"
            "\"ok\":true,\"value\":\"1e+06\",\"error\":null,\"read_seconds\":1.5e-06,"
            "\"modified_seconds\":1700000000.25},"
            "{\"name\":\"\",\"file\":\"/\\ufffd\\\"\\n\",\"pattern\":\"/*\",\"labels\":{},\"ok\":false,\"value\":null,"
            "\"error\":\"open /\\\\xff\\\"\\\\n: no such file or directory\",\"read_seconds\":0.002,"
            "\"modified_seconds\":null}]\n");
  // An empty report still gives a valid array with its closing newline.
  EXPECT_EQ(RenderStatusJson(StatusReport{}), "[]\n");
}

}  // namespace
}  // namespace quill::http
