#include "config/scrape_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace quill::config {
namespace {

TEST(ValidateURI, Table) {
  struct Case {
    const char* uri;
    const char* err;  // nullptr when accepted
  };
  const Case cases[] = {
      {"http://host/x", nullptr},
      {"https://host:9100/metrics?a=b", nullptr},
      {"HTTP://host/x", nullptr},
      {"HtTpS://h", nullptr},
      {"http://[fe80::1%25en0]:80/", nullptr},
      {"http://user:p%41ss@host/", nullptr},
      {"http://h/?%zz", nullptr},
      {"http:opaque", nullptr},
      {"http://h/a#frag", nullptr},
      {"ftp://host/x", "unsupported scheme: ftp"},
      {"FTP://host/x", "unsupported scheme: ftp"},
      {"mailto:x@y", "unsupported scheme: mailto"},
      {"host:8080", "unsupported scheme: host"},
      {"/metrics", "unsupported scheme: "},
      // Neither an absolute URI nor an absolute path.
      {"*", "invalid URI format: parse \"*\": invalid URI for request"},
      {"x", "invalid URI format: parse \"x\": invalid URI for request"},
      {"localhost/x", "invalid URI format: parse \"localhost/x\": invalid URI for request"},
      {"1http://h/", "invalid URI format: parse \"1http://h/\": invalid URI for request"},
      {"://x", "invalid URI format: parse \"://x\": missing protocol scheme"},
      {"http://host:port/", "invalid URI format: parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://a b/", "invalid URI format: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/%zz", "invalid URI format: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URI format: parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h%41/", "invalid URI format: parse \"http://h%41/\": invalid URL escape \"%41\""},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "invalid URI format: parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://u{@h/", "invalid URI format: parse \"http://u{@h/\": net/url: invalid userinfo"},
      {"http://u%g@h/", "invalid URI format: parse \"http://u%g@h/\": invalid URL escape \"%g\""},
      {"http://h/\x01", "invalid URI format: parse \"http://h/\\x01\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Status s = ValidateURI(c.uri);
    if (c.err == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().What();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().What(), c.err);
    }
  }
}

struct Parsed {
  cli::Outcome outcome;
  std::string scrapeUri;
  bool insecure;
  std::string logged;
};

// Declares the scrape options, parses the words and returns what the
// check logged.
Parsed parse(std::vector<std::string> words) {
  cli::App app("quillstat");
  ScrapeOptions o = DeclareScrapeOptions(app);
  log::SetLevel(log::Level::Info);
  ::testing::internal::CaptureStderr();
  Parsed p;
  p.outcome = app.Evaluate(words);
  p.logged = ::testing::internal::GetCapturedStderr();
  p.scrapeUri = *o.scrapeUri;
  p.insecure = *o.insecure;
  return p;
}

TEST(ScrapeOptions, DeclaredInOrder) {
  cli::App app("quillstat");
  DeclareScrapeOptions(app);
  EXPECT_EQ(app.Help(100),
            "usage: quillstat [<flags>]\n\nFlags:\n"
            "      --help                   Show context-sensitive help (also try --help-long and --help-man).\n"
            "  -s, --scrape_uri=SCRAPE_URI  Scrape URI\n"
            "      --insecure               Ignore server certificate if using https, Default: false.\n\n");
}

TEST(ScrapeOptions, NothingGivenLogsNothing) {
  Parsed p = parse({});
  EXPECT_FALSE(p.outcome.exit);
  EXPECT_EQ(p.scrapeUri, "");
  EXPECT_FALSE(p.insecure);
  EXPECT_EQ(p.logged, "");
  EXPECT_EQ(parse({"--scrape_uri="}).logged, "");
  EXPECT_EQ(parse({"--no-insecure"}).logged, "");
}

TEST(ScrapeOptions, AcceptedUriIsKept) {
  for (const char* uri : {"http://host/x", "HTTP://host/x", "https://h:1/"}) {
    SCOPED_TRACE(uri);
    Parsed p = parse({"-s", uri});
    EXPECT_FALSE(p.outcome.exit);
    EXPECT_EQ(p.scrapeUri, uri);
    EXPECT_EQ(p.logged, "");
  }
}

TEST(ScrapeOptions, RefusedUriIsDropped) {
  Parsed p = parse({"--scrape_uri=ftp://host/x"});
  EXPECT_FALSE(p.outcome.exit);
  EXPECT_EQ(p.scrapeUri, "");
  size_t invalid = p.logged.find("Invalid scrape uri: unsupported scheme: ftp");
  size_t dflt = p.logged.find("Use default scrape uri: ");
  ASSERT_NE(invalid, std::string::npos) << p.logged;
  ASSERT_NE(dflt, std::string::npos) << p.logged;
  EXPECT_LT(invalid, dflt);
  EXPECT_EQ(p.logged.find("Insecure"), std::string::npos);

  Parsed q = parse({"-s", "x"});
  EXPECT_EQ(q.scrapeUri, "");
  EXPECT_NE(q.logged.find("Invalid scrape uri: invalid URI format: parse"), std::string::npos) << q.logged;
}

TEST(ScrapeOptions, InsecureIsWarnedAbout) {
  Parsed p = parse({"--insecure"});
  EXPECT_TRUE(p.insecure);
  EXPECT_NE(p.logged.find("Insecure mode enabled, this is not recommended for production use."), std::string::npos)
      << p.logged;
  // At warn level.
  EXPECT_NE(p.logged.find("warn"), std::string::npos) << p.logged;
}

TEST(ScrapeOptions, CheckDoesNotRunWhenTheParseEnds) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--insecure", "--help"}, {"--insecure", "--bogus"}, {"-s", "ftp://x", "-s", "y"}}) {
    Parsed p = parse(words);
    EXPECT_TRUE(p.outcome.exit);
    EXPECT_EQ(p.logged, "");
  }
}

}  // namespace
}  // namespace quill::config
