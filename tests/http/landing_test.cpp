/*
 * Checks the HTML landing page built from a LandingPageConfig: tag order, exact bytes, style sheet
 * choice, raw insertion of configured values, and the reply by path. Most tests get the page
 * through render and take it apart with between and tags, which are plain string searches and not
 * an HTML parser. The routing test keeps the handler and calls Serve, whose body at the root must
 * equal Page(). The last test reads only the built-in style sheet.
 */
#include "http/landing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quill::http {
namespace {

// The initializers go by position: style sheet, name, links, version. Each call returns a new
// config, so a test can change its own copy.
LandingPageConfig standardConfig() {
  return LandingPageConfig{"", "quillstat", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.2.3"};
}

// Returns the page by value, so the text outlives the temporary handler.
std::string render(const LandingPageConfig& cfg) { return NewLandingPage(cfg).Page(); }

// The text between the first `open` after `from` and the next `close`.
std::string between(const std::string& s, const std::string& open, const std::string& close, size_t from = 0) {
  // A missing delimiter comes back as a "<missing ...>" text, so the failed comparison itself
  // shows which one was not found. In "<h1>n</h1>" the opening tag is at 0 and the closing one at
  // 5, so one character from position 4 is returned: "n".
  const size_t a = s.find(open, from);
  if (a == std::string::npos) return "<missing " + open + ">";
  const size_t b = s.find(close, a + open.size());
  if (b == std::string::npos) return "<missing " + close + ">";
  return s.substr(a + open.size(), b - a - open.size());
}

// The page's tags in order, each as written ("<li>", "</a>", ...), with the
// style element's content left out.
std::vector<std::string> tags(const std::string& page) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = page.find('<', i)) != std::string::npos) {
    // A tag ends at the first ">", so this suits only pages whose attribute values contain none.
    const size_t j = page.find('>', i);
    if (j == std::string::npos) break;
    out.push_back(page.substr(i, j - i + 1));
    i = j + 1;
    // Jumps to the closing tag, which the next round then records, so a "<" or ">" in the CSS is
    // not taken for a tag. Without a closing tag i becomes npos and the loop ends.
    if (out.back() == "<style>") i = page.find("</style>", i);
  }
  return out;
}

TEST(LandingPage, ElementsInOrder) {
  const std::string page = render(standardConfig());
  // The page starts with a newline, which tags() would pass over, so it is checked here: 1 + 15
  // characters.
  ASSERT_EQ(page.substr(0, 16), "\n<!DOCTYPE html>");
  const std::vector<std::string> want = {
      "<!DOCTYPE html>",
      "<html>",
      "<head>",
      "<meta charset=\"UTF-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
      "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
      "<title>",
      "</title>",
      "<style>",
      "</style>",
      "</head>",
      "<body>",
      "<h1>",
      "</h1>",
      "<ul>",
      "<li>",
      "<a href=\"/metrics\">",
      "</a>",
      "</li>",
      "<li>",
      "<a href=\"/healthz\">",
      "</a>",
      "</li>",
      "</ul>",
      "<p class=\"version\">",
      "</p>",
      "</body>",
      "</html>",
  };
  EXPECT_EQ(tags(page), want);
  EXPECT_EQ(between(page, "<title>", "</title>"), "quillstat");
  EXPECT_EQ(between(page, "<h1>", "</h1>"), "quillstat");
  EXPECT_EQ(between(page, "<a href=\"/metrics\">", "</a>"), "Metrics");
  EXPECT_EQ(between(page, "<a href=\"/healthz\">", "</a>"), "Health Check");
  EXPECT_EQ(between(page, "<p class=\"version\">", "</p>"), "Version: 1.2.3");
}

// The whole page, byte for byte: the built-in style sheet goes in as it is.
TEST(LandingPage, ExactBytes) {
  const std::string page = render(standardConfig());
  // The line of eight spaces after the last link is part of the page, as are the four spaces
  // before the closing style tag.
  const std::string want =
      "\n<!DOCTYPE html>\n<html>\n<head>\n"
      "    <meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
      "    <title>quillstat</title>\n"
      "    <style>" +
      std::string(DefaultStyleSheet()) +
      "    </style>\n"
      "</head>\n<body>\n"
      "    <h1>quillstat</h1>\n"
      "    <ul>\n"
      "        <li><a href=\"/metrics\">Metrics</a></li>\n"
      "        <li><a href=\"/healthz\">Health Check</a></li>\n"
      "        \n"
      "    </ul>\n"
      "    <p class=\"version\">Version: 1.2.3</p>\n"
      "</body>\n</html>\n";
  EXPECT_EQ(page, want);
  // The expected text takes the style sheet from the code under test, so a change to the sheet
  // would pass the comparison above. The fixed size catches a change in its length.
  EXPECT_EQ(page.size(), 5820u);

  // With no links the list keeps its line of eight spaces, and a custom sheet is followed by the
  // same four spaces as the built-in one.
  const std::string bare = render(LandingPageConfig{"p{}", "n", {}, "v"});
  EXPECT_EQ(bare,
            "\n<!DOCTYPE html>\n<html>\n<head>\n"
            "    <meta charset=\"UTF-8\">\n"
            "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
            "    <title>n</title>\n"
            "    <style>p{}    </style>\n"
            "</head>\n<body>\n"
            "    <h1>n</h1>\n"
            "    <ul>\n"
            "        \n"
            "    </ul>\n"
            "    <p class=\"version\">Version: v</p>\n"
            "</body>\n</html>\n");
}

TEST(LandingPage, BuiltInStyleSheetWhenNoneGiven) {
  const std::string page = render(standardConfig());
  // Searches for the sheet instead of comparing, because the element also holds the spaces before
  // its closing tag.
  EXPECT_NE(between(page, "<style>", "</style>").find(std::string(DefaultStyleSheet())), std::string::npos);

  LandingPageConfig cfg = standardConfig();
  cfg.CSS = "body { color: red; }";
  const std::string custom = render(cfg);
  const std::string style = between(custom, "<style>", "</style>");
  EXPECT_NE(style.find("body { color: red; }"), std::string::npos);
  // The built-in sheet defines keyframes, so finding none shows that a custom sheet replaces it
  // and is not added to it.
  EXPECT_EQ(style.find("@keyframes"), std::string::npos);
}

// Configured strings are copied into the page as HTML, so markup in them takes effect, and whoever
// fills the config must escape what is meant as plain text.
TEST(LandingPage, ValuesGoInUnescaped) {
  LandingPageConfig cfg;
  cfg.Name = "<b>Q&A \"x\"</b>";
  cfg.Version = "<i>v1</i> & more";
  cfg.Links = {{"/m?a=1&b=\"2\"", "<em>Metrics</em>"}};
  const std::string page = render(cfg);
  EXPECT_EQ(between(page, "<title>", "</title>"), "<b>Q&A \"x\"</b>");
  EXPECT_NE(page.find("<h1><b>Q&A \"x\"</b></h1>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/m?a=1&b=\"2\"\"><em>Metrics</em></a>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"version\">Version: <i>v1</i> & more</p>"), std::string::npos);
  // The rest of the page has no entities of its own, so finding one would mean that a value had
  // been escaped.
  EXPECT_EQ(page.find("&amp;"), std::string::npos);
  EXPECT_EQ(page.find("&lt;"), std::string::npos);
}

TEST(LandingPage, LinksFollowTheConfiguredOrderAndPath) {
  LandingPageConfig cfg = standardConfig();
  // Only the address changes; the link keeps its text and its place before the second one.
  cfg.Links[0].Address = "/m";
  const std::string page = render(cfg);
  const size_t first = page.find("<a href=\"/m\">Metrics</a>");
  const size_t second = page.find("<a href=\"/healthz\">Health Check</a>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);

  // Clearing the links removes the items but leaves an empty list element.
  cfg.Links.clear();
  const std::string none = render(cfg);
  EXPECT_EQ(none.find("<li>"), std::string::npos);
  EXPECT_NE(none.find("<ul>"), std::string::npos);
}

TEST(LandingPage, ServesThePageOnlyAtTheRoot) {
  const LandingPageHandler h = NewLandingPage(standardConfig());

  const SimpleReply ok = h.Serve("/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "text/html; charset=UTF-8");
  EXPECT_FALSE(ok.nosniff);
  // Serve must send the same bytes Page() gives, so the tests that look only at Page() hold for
  // the served page too.
  EXPECT_EQ(ok.body, h.Page());

  // The path must equal "/" exactly. "/?x=1" is refused as well, so a caller has to strip the
  // query before calling Serve.
  for (const char* path : {"/index.html", "/healthz/", "/nothing", "//", "", "/?x=1"}) {
    SCOPED_TRACE(path);
    const SimpleReply r = h.Serve(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_TRUE(r.nosniff);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST(LandingPage, EveryAnimationHasItsKeyframes) {
  const std::string css(DefaultStyleSheet());
  std::set<std::string> defined;
  for (size_t i = 0; (i = css.find("@keyframes ", i)) != std::string::npos; ++i) {
    // "@keyframes " has 11 characters, so start is the first one of the name, which runs to a
    // space or brace: "@keyframes spin {" gives spin.
    const size_t start = i + 11;
    defined.insert(css.substr(start, css.find_first_of(" {", start) - start));
  }
  size_t used = 0;
  for (size_t i = 0; (i = css.find("animation: ", i)) != std::string::npos; ++i) {
    const size_t start = i + 11;
    // Takes the first word after "animation: " as the name, so the style sheet must put the name
    // first in that shorthand. Other spellings, such as one without the space, are not found.
    const std::string name = css.substr(start, css.find(' ', start) - start);
    EXPECT_TRUE(defined.count(name)) << name;
    ++used;
  }
  // Without this minimum the test would pass on a sheet where the search finds no animation at
  // all.
  EXPECT_GE(used, 4u);  // background, heading, items, links
}

}  // namespace
}  // namespace quill::http
