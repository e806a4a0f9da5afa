// The extensions section of the service configuration file.
#include "config/extensions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/service_config.h"
#include "test_util.h"

namespace quill::config {

// Has to sit in quill::config itself, outside the unnamed namespace below: gtest's value printer
// finds it by argument-dependent lookup, which does not look through the using-directive an
// unnamed namespace implies. Bools print as 0 or 1. Add each new field here too, or a mismatch in
// that field alone prints two values that look the same.
static std::ostream& operator<<(std::ostream& os, const Extensions& e) {
  return os << "{status_metrics=" << e.StatusMetrics << " log_to_stderr=" << e.LogToStderr
            << " honor_scrape_timeout=" << e.HonorScrapeTimeout << " margin=" << e.ScrapeTimeoutMargin.ns
            << "ns reload_on_sighup=" << e.ReloadOnSighup << " status_page=" << e.StatusPage
            << " web_config_file=" << e.WebConfigFile << " process_metrics=" << e.ProcessMetrics
            << " log_read_errors_on_change=" << e.LogReadErrorsOnChange << " drop_bad_series=" << e.DropBadSeries
            << "}";
}

namespace {

using testing::TempDir;

// Starts from a default Extensions, so a case states just the fields that differ from the
// defaults. The parameter is a plain function pointer, so the lambdas passed in cannot capture
// anything.
Extensions With(void (*change)(Extensions&)) {
  Extensions e;
  change(e);
  return e;
}

TEST(Extensions, DefaultsAreAllOff) {
  Extensions e;
  EXPECT_FALSE(e.StatusMetrics);
  EXPECT_FALSE(e.LogToStderr);
  EXPECT_FALSE(e.HonorScrapeTimeout);
  // The margin has a non-zero default even while HonorScrapeTimeout is off. Leaving the key out
  // therefore gives 500 ms, whereas an explicit 0 or null in the cases below gives zero.
  EXPECT_EQ(e.ScrapeTimeoutMargin.ns, 500 * kMillisecond);
  EXPECT_FALSE(e.ReloadOnSighup);
  EXPECT_FALSE(e.StatusPage);
  EXPECT_EQ(e.WebConfigFile, "");
}

TEST(DecodeExtensions, Accepts) {
  struct Case {
    const char* name;
    std::string yaml;
    // An empty {} in this column is a default Extensions, margin of 500 ms included.
    Extensions want;
  };
  // Unparsable text and a top level that is not a mapping both yield defaults here, not errors.
  // Two extensions sections in one document add up: the first sets status_metrics, the second
  // log_to_stderr, and both end up true. The bogus key after the --- separator would be rejected
  // if that document were read.
  const Case cases[] = {
      {"empty text", "", {}},
      {"no section", "port: 9100\nlog:\n  level: info\n", {}},
      {"null section", "extensions:\n", {}},
      {"empty mapping", "extensions: {}\n", {}},
      {"unparsable file is the service reader's to report", "extensions: [\n", {}},
      {"top level is not a mapping", "- extensions\n", {}},
      {"service type errors do not matter", "port: abc\nextensions:\n  status_page: yes\n",
       With([](Extensions& e) { e.StatusPage = true; })},
      {"every key",
       "extensions:\n"
       "  status_metrics: true\n"
       "  log_to_stderr: yes\n"
       "  honor_scrape_timeout: on\n"
       "  scrape_timeout_margin: 250ms\n"
       "  reload_on_sighup: True\n"
       "  status_page: TRUE\n"
       "  web_config_file: /etc/quillstat/web.yaml\n",
       With([](Extensions& e) {
         e.StatusMetrics = e.LogToStderr = e.HonorScrapeTimeout = e.ReloadOnSighup = e.StatusPage = true;
         // A margin can carry units or be a bare number of seconds: 250ms here and 0.25 further
         // down both come to 250 * kMillisecond, and 1s500ms adds up to 1500.
         e.ScrapeTimeoutMargin = Duration{250 * kMillisecond};
         e.WebConfigFile = "/etc/quillstat/web.yaml";
       })},
      {"margin in seconds", "extensions: {scrape_timeout_margin: 0.25}\n",
       With([](Extensions& e) { e.ScrapeTimeoutMargin = Duration{250 * kMillisecond}; })},
      {"margin whole seconds", "extensions: {scrape_timeout_margin: 2}\n",
       With([](Extensions& e) { e.ScrapeTimeoutMargin = Duration{2 * kSecond}; })},
      {"margin zero", "extensions: {scrape_timeout_margin: 0}\n",
       With([](Extensions& e) { e.ScrapeTimeoutMargin = Duration{}; })},
      {"margin null is zero", "extensions: {scrape_timeout_margin: ~}\n",
       With([](Extensions& e) { e.ScrapeTimeoutMargin = Duration{}; })},
      {"margin composite text", "extensions: {scrape_timeout_margin: 1s500ms}\n",
       With([](Extensions& e) { e.ScrapeTimeoutMargin = Duration{1500 * kMillisecond}; })},
      {"false and null", "extensions:\n  status_metrics: false\n  status_page: ~\n  web_config_file:\n", {}},
      {"later key wins", "extensions: {status_metrics: true}\nextensions: {log_to_stderr: true}\n",
       With([](Extensions& e) { e.StatusMetrics = e.LogToStderr = true; })},
      {"merge key", "base: &b {status_metrics: true}\nextensions:\n  <<: *b\n  status_page: true\n",
       With([](Extensions& e) { e.StatusMetrics = e.StatusPage = true; })},
      {"scrape resilience and process metrics",
       "extensions:\n  process_metrics: true\n  log_read_errors: on_change\n  drop_bad_series: yes\n",
       With([](Extensions& e) { e.ProcessMetrics = e.LogReadErrorsOnChange = e.DropBadSeries = true; })},
      {"read errors at every scrape, the default", "extensions: {log_read_errors: every_scrape}\n", {}},
      {"second document never looked at", "port: 1\n---\nextensions: {bogus: 1}\n", {}},
  };
  for (const auto& c : cases) {
    // Puts the case name into every failure message of this iteration, since all rows share the
    // same assertion lines.
    SCOPED_TRACE(c.name);
    auto got = DecodeExtensions(c.yaml);
    // Stops before the dereference below, because a failed result holds no value. It leaves the
    // whole test, so rows after a failing one do not run.
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeExtensions, Rejects) {
  struct Case {
    const char* name;
    std::string yaml;
    // Compared in full, so rewording a message in the decoder means changing it here as well.
    std::string error;
  };
  const Case cases[] = {
      {"unknown key", "port: 1\nextensions:\n  status_metrics: true\n  colour: blue\n",
       "line 4: unknown key extensions.colour"},
      {"misspelt key", "extensions: {statusMetrics: true}\n", "line 1: unknown key extensions.statusMetrics"},
      {"bool as text", "extensions:\n  status_metrics: maybe\n",
       "line 2: cannot unmarshal !!str `maybe` into bool (key extensions.status_metrics)"},
      {"bool as number", "extensions:\n  log_to_stderr: 1\n",
       "line 2: cannot unmarshal !!int `1` into bool (key extensions.log_to_stderr)"},
      {"quoted bool", "extensions:\n  status_page: \"true\"\n",
       "line 2: cannot unmarshal !!str `true` into bool (key extensions.status_page)"},
      {"bool as list", "extensions:\n  reload_on_sighup: [true]\n",
       "line 2: cannot unmarshal !!seq into bool (key extensions.reload_on_sighup)"},
      {"path as mapping", "extensions:\n  web_config_file: {a: b}\n",
       "line 2: cannot unmarshal !!map into string (key extensions.web_config_file)"},
      {"margin without unit text", "extensions:\n  scrape_timeout_margin: 5 apples\n",
       "line 2: cannot unmarshal !!str `5 apples` into duration (key extensions.scrape_timeout_margin)"},
      {"margin bool", "extensions:\n  scrape_timeout_margin: yes\n",
       "line 2: cannot unmarshal !!bool `yes` into duration (key extensions.scrape_timeout_margin)"},
      {"margin negative", "extensions:\n  scrape_timeout_margin: -1s\n",
       "line 2: extensions.scrape_timeout_margin must not be negative"},
      {"margin infinite", "extensions:\n  scrape_timeout_margin: .inf\n",
       "line 2: cannot unmarshal !!float `.inf` into duration (key extensions.scrape_timeout_margin)"},
      {"section a list", "extensions:\n  - status_metrics\n",
       "line 2: cannot unmarshal !!seq into extensions section (key extensions)"},
      {"section a scalar", "extensions: on\n",
       "line 1: cannot unmarshal !!bool `on` into extensions section (key extensions)"},
      {"read errors logged neither way", "extensions:\n  log_read_errors: sometimes\n",
       "line 2: extensions.log_read_errors must be every_scrape or on_change, not \"sometimes\""},
      {"read errors logged as a bool", "extensions:\n  log_read_errors: true\n",
       "line 2: extensions.log_read_errors must be every_scrape or on_change, not \"true\""},
      {"read errors logged as a list", "extensions:\n  log_read_errors: [on_change]\n",
       "line 2: cannot unmarshal !!seq into string (key extensions.log_read_errors)"},
      {"process metrics as text", "extensions:\n  process_metrics: all\n",
       "line 2: cannot unmarshal !!str `all` into bool (key extensions.process_metrics)"},
      {"drop bad series as a number", "extensions:\n  drop_bad_series: 1\n",
       "line 2: cannot unmarshal !!int `1` into bool (key extensions.drop_bad_series)"},
      {"first problem only", "extensions:\n  a: 1\n  b: 2\n", "line 2: unknown key extensions.a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeExtensions(c.yaml);
    // The streamed operand is evaluated only when the assertion fails, which is when a value is
    // present, so dereferencing got is valid there.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().What(), c.error);
  }
}

// Loading puts the file path in front of the decoder's own message and keeps the line number
// within the file.
TEST(LoadExtensions, NamesTheFile) {
  TempDir dir;
  std::string path = dir.Write("q.yaml", "extensions:\n  colour: blue\n");
  auto got = LoadExtensions(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(),
            "invalid extensions section in config file " + path + ": line 2: unknown key extensions.colour");
}

TEST(LoadExtensions, MissingOrUnreadableFileIsAllOff) {
  TempDir dir;
  // The second path is the directory itself, which exists but cannot be read as a file. Both paths
  // must give defaults and no error.
  for (const std::string& path : {dir.path() + "/missing.yaml", dir.path()}) {
    auto got = LoadExtensions(path);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, Extensions{});
  }
}

TEST(LoadExtensions, ServiceDecoderIgnoresTheSection) {
  // The service keys decode exactly as without the section.
  ServiceConfig with = DefaultServiceConfig();
  // DecodeServiceConfig fills in the object it is handed, so each call gets its own, starting from
  // the same defaults.
  ServiceConfig without = DefaultServiceConfig();
  // Uses the colour key that DecodeExtensions rejects, to show that a bad extensions section does
  // not make the service decoder fail.
  ASSERT_TRUE(DecodeServiceConfig("port: 9100\nextensions:\n  colour: blue\n", with));
  ASSERT_TRUE(DecodeServiceConfig("port: 9100\n", without));
  EXPECT_EQ(with, without);
}

}  // namespace
}  // namespace quill::config
