// The service configuration, the scrape settings and their two readers.
#include "config/service_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <span>
#include <string>

#include "log/log.h"
#include "support/unprivileged.h"
#include "test_util.h"

namespace quill::config {

static std::ostream& operator<<(std::ostream& os, const ServiceConfig& c) {
  return os << "{level=" << c.Logging.Level << " log_path=" << c.Logging.LogPath << " max_size=" << c.Logging.MaxSize
            << " max_age=" << c.Logging.MaxAge.ns << "ns address=" << c.Address << " port=" << c.Port
            << " metricsPath=" << c.MetricsPath << "}";
}
static std::ostream& operator<<(std::ostream& os, const Settings& s) {
  return os << "{scrape_uri=" << s.ScrapeUri << " insecure=" << s.Insecure << "}";
}

namespace {

using ::testing::HasSubstr;
using testing::TempDir;

constexpr int64_t kHourNs = 3600LL * 1000 * 1000 * 1000;

TEST(ServiceConfig, CompiledDefaults) {
  const ServiceConfig& d = DefaultServiceConfig();
  EXPECT_EQ(d.Logging.Level, "debug");
  EXPECT_EQ(d.Logging.LogPath, "/var/log/exporter.log");
  EXPECT_EQ(d.Logging.MaxSize, "10MB");
  EXPECT_EQ(d.Logging.MaxAge.ns, 168 * kHourNs);
  EXPECT_EQ(d.Address, "127.0.0.1");
  EXPECT_EQ(d.Port, 8080);
  EXPECT_EQ(d.MetricsPath, "/metrics");
  EXPECT_EQ(d, ServiceConfig{});
  EXPECT_EQ(Settings{}.ScrapeUri, "");
  EXPECT_FALSE(Settings{}.Insecure);
}

// The defaults with a change applied.
ServiceConfig With(void (*change)(ServiceConfig&)) {
  ServiceConfig c = DefaultServiceConfig();
  change(c);
  return c;
}

struct ServiceCase {
  const char* name;
  std::string yaml;
  ServiceConfig want;
};

TEST(DecodeServiceConfig, Accepts) {
  const ServiceCase cases[] = {
      {"empty", "", {}},
      {"comments only", "# nothing\n", {}},
      {"empty document", "---\n", {}},
      {"null document", "~\n", {}},
      {"port only", "port: 9100\n", With([](ServiceConfig& c) { c.Port = 9100; })},
      {"complete",
       "log:\n  level: info\n  log_path: /tmp/q.log\n  max_size: 1GB\n  max_age: 7h30m\n"
       "address: 0.0.0.0\nport: 9200\nmetricsPath: /m\nscrape_uri: http://x/\ninsecure: yes\n"
       "entities:\n  - file: /a\npath_as_label_enabled: on\n",
       With([](ServiceConfig& c) {
         c.Logging = {"info", "/tmp/q.log", "1GB", Duration{7 * kHourNs + kHourNs / 2}};
         c.Address = "0.0.0.0";
         c.Port = 9200;
         c.MetricsPath = "/m";
       })},
      {"max_age as text", "log:\n  max_age: 168h\n", {}},
      {"max_age as nanoseconds", "log:\n  max_age: 604800000000000\n", {}},
      {"max_age small number", "log: {max_age: 3600}\n",
       With([](ServiceConfig& c) { c.Logging.MaxAge = Duration{3600}; })},
      {"max_age fraction truncated", "log: {max_age: 1.9}\n",
       With([](ServiceConfig& c) { c.Logging.MaxAge = Duration{1}; })},
      {"max_age integer forms", "log: {max_age: 0x10}\n",
       With([](ServiceConfig& c) { c.Logging.MaxAge = Duration{16}; })},
      {"max_age quoted duration", "log: {max_age: \"90m\"}\n",
       With([](ServiceConfig& c) { c.Logging.MaxAge = Duration{kHourNs + kHourNs / 2}; })},
      {"max_age null", "log: {max_age: ~}\n", With([](ServiceConfig& c) { c.Logging.MaxAge = Duration{}; })},
      {"text fields as written", "log:\n  level: on\n  max_size: 10\naddress: 007\nmetricsPath: 1.50\n",
       With([](ServiceConfig& c) {
         c.Logging.Level = "on";
         c.Logging.MaxSize = "10";
         c.Address = "007";
         c.MetricsPath = "1.50";
       })},
      {"null text fields", "address:\nmetricsPath: NULL\n", With([](ServiceConfig& c) {
         c.Address = "";
         c.MetricsPath = "";
       })},
      {"null log empties the section", "log:\n", With([](ServiceConfig& c) {
         c.Logging = {"", "", "", Duration{}};
       })},
      {"null log then a level", "log: ~\nlog: {level: warn}\n", With([](ServiceConfig& c) {
         c.Logging = {"warn", "", "", Duration{}};
       })},
      {"repeated log sections merge", "log: {level: info, max_size: 1KB}\nlog: {max_size: 2KB}\nport: 1\nport: 2\n",
       With([](ServiceConfig& c) {
         c.Logging.Level = "info";
         c.Logging.MaxSize = "2KB";
         c.Port = 2;
       })},
      {"unknown keys", "colour: red\nlog:\n  colour: [red]\n  Level: info\nPort: x\nmetricspath: /x\n", {}},
      {"other readers' keys not checked",
       "insecure: maybe\nscrape_uri: [x]\nentities: 5\npath_as_label_enabled: 1\n",
       {}},
      {"second document ignored", "port: 1\n---\nport: \"2\"\n", With([](ServiceConfig& c) { c.Port = 1; })},
      {"merge key", "base: &b {level: info}\nlog:\n  <<: *b\n  max_size: 1MB\n", With([](ServiceConfig& c) {
         c.Logging.Level = "info";
         c.Logging.MaxSize = "1MB";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig got = DefaultServiceConfig();
    auto st = DecodeServiceConfig(c.yaml, got);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(got, c.want);
  }
}

TEST(DecodeServiceConfig, PortForms) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"9100", 9100},
      {"+80", 80},
      {"-1", -1},
      {"0x1F90", 8080},
      {"017", 15},
      {"0b11", 3},
      {"1_000", 1000},
      {"1:30", 90},
      {"9100.9", 9100},
      {"-1.5", -1},
      {"1.0e+3", 1000},
      {"~", 0},
      {"", 0},
      {"!!int \"9100\"", 9100},
      {"!!float 2.5", 2},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServiceConfig got;
    auto st = DecodeServiceConfig(std::string("port: ") + c.text + "\n", got);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(got.Port, c.want);
  }
}

struct RejectCase {
  const char* name;
  std::string yaml;
  std::string error;  // exact, or a part when partial
  bool partial = false;
};

// Decodes each case into a copy of start with decode: each must fail with
// its error and leave the copy as it was.
template <class Record, class Decode>
void ExpectRejectedAndKept(std::span<const RejectCase> cases, const Record& start, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record got = start;
    auto st = decode(c.yaml, got);
    ASSERT_FALSE(st) << got;
    if (c.partial) {
      EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    } else {
      EXPECT_EQ(st.error().What(), c.error);
    }
    EXPECT_EQ(got, start);
  }
}

TEST(DecodeServiceConfig, RejectsAndKeepsTheRecord) {
  const RejectCase cases[] = {
      {"quoted port", "address: 0.0.0.0\nport: \"9100\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `9100` into int64 (key port)"},
      {"single-quoted port", "port: '9100'\n", "cannot unmarshal !!str `9100` into int64 (key port)", true},
      {"!!str port", "port: !!str 9100\n", "cannot unmarshal !!str `9100` into int64 (key port)", true},
      {"port too big", "port: 9223372036854775808\n",
       "cannot unmarshal !!int `9223372036854775808` into int64 (key port)", true},
      {"port float too big", "port: 1.0e+300\n", "cannot unmarshal !!float `1.0e+300` into int64 (key port)", true},
      {"port inf", "port: .inf\n", "into int64 (key port)", true},
      {"port nan", "port: .nan\n", "into int64 (key port)", true},
      {"port bool", "port: yes\n", "cannot unmarshal !!bool `yes` into int64 (key port)", true},
      {"port text", "port: http\n", "cannot unmarshal !!str `http` into int64 (key port)", true},
      {"port 08", "port: 08\n", "cannot unmarshal !!str `08` into int64 (key port)", true},
      {"port list", "port: [1]\n", "cannot unmarshal !!seq into int64 (key port)", true},
      {"max_age 7d", "log:\n  level: info\n  max_age: 7d\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `7d` into duration (key log.max_age)"},
      {"max_age quoted number", "log: {max_age: \"3600\"}\n", "cannot unmarshal !!str `3600` into duration", true},
      {"max_age bool", "log: {max_age: off}\n", "cannot unmarshal !!bool `off` into duration", true},
      {"max_age huge", "log: {max_age: 1.0e+19}\n", "cannot unmarshal !!float `1.0e+19` into duration", true},
      {"max_age too long", "log: {max_age: 3000000h}\n", "into duration (key log.max_age)", true},
      {"level list", "log:\n  level: [info]\n", "cannot unmarshal !!seq into string (key log.level)", true},
      {"address mapping", "address: {host: x}\n", "cannot unmarshal !!map into string (key address)", true},
      {"metricsPath list", "metricsPath: [/a]\n", "cannot unmarshal !!seq into string (key metricsPath)", true},
      {"log scalar", "log: info\n", "cannot unmarshal !!str `info` into log section (key log)", true},
      {"log list", "log: [info]\n", "cannot unmarshal !!seq into log section (key log)", true},
      {"top level list", "- port: 1\n", "cannot unmarshal !!seq into service configuration", true},
      {"top level scalar", "port=9100\n", "cannot unmarshal !!str `port=9100` into service configuration", true},
      {"syntax error", "port: 1\n address: x\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"invalid utf-8", "address: \xC3\x28\n", "yaml: invalid UTF-8 at line 1, column 10"},
      {"binary", std::string("\0\0\0\0", 4), "yaml: control characters are not allowed", true},
  };
  ServiceConfig start;
  start.Address = "10.0.0.1";
  start.Port = 1234;
  start.Logging.Level = "warn";
  ExpectRejectedAndKept(cases, start, DecodeServiceConfig);
}

TEST(DecodeSettings, Accepts) {
  const struct {
    const char* name;
    std::string yaml;
    Settings want;
  } cases[] = {
      {"both", "scrape_uri: http://127.0.0.1:9100/metrics\ninsecure: yes\n", {"http://127.0.0.1:9100/metrics", true}},
      {"uri as written", "scrape_uri: 8080\n", {"8080", false}},
      {"null", "scrape_uri:\ninsecure: ~\n", {"", false}},
      {"empty document", "---\n", {}},
      {"null document", "~\n", {}},
      {"service keys not checked", "port: \"9100\"\nlog: x\nentities: 1\nscrape_uri: u\n", {"u", false}},
      {"unknown keys", "Insecure: yes\nscrape_URI: x\n", {}},
      {"repeated", "insecure: on\ninsecure: off\nscrape_uri: a\nscrape_uri: b\n", {"b", false}},
      {"second document ignored", "insecure: y\n--- \ninsecure: maybe\n", {"", true}},
      {"tagged bool", "insecure: !!bool TRUE\n", {"", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings got;
    auto st = DecodeSettings(c.yaml, got);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(got, c.want);
  }
}

TEST(DecodeSettings, InsecureSpellings) {
  for (const char* t : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    SCOPED_TRACE(t);
    Settings got;
    ASSERT_TRUE(DecodeSettings(std::string("insecure: ") + t, got));
    EXPECT_TRUE(got.Insecure);
  }
  for (const char* f : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    SCOPED_TRACE(f);
    Settings got{"", true};
    ASSERT_TRUE(DecodeSettings(std::string("insecure: ") + f, got));
    EXPECT_FALSE(got.Insecure);
  }
}

TEST(DecodeSettings, RejectsAndKeepsTheRecord) {
  const RejectCase cases[] = {
      {"no document", "", "EOF"},
      {"only comments", "# just a comment\n\n# another\n", "EOF"},
      {"maybe", "scrape_uri: http://x/\ninsecure: maybe\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool (key insecure)"},
      {"one", "insecure: 1\n", "cannot unmarshal !!int `1` into bool (key insecure)", true},
      {"quoted", "insecure: \"true\"\n", "cannot unmarshal !!str `true` into bool (key insecure)", true},
      {"list", "insecure: [yes]\n", "cannot unmarshal !!seq into bool (key insecure)", true},
      {"uri mapping", "scrape_uri: {a: b}\n", "cannot unmarshal !!map into string (key scrape_uri)", true},
      {"top level list", "- a\n", "cannot unmarshal !!seq into scrape settings", true},
      {"syntax", "insecure: [\n", "yaml: line 2: did not find expected node content"},
  };
  const Settings start{"http://keep/", true};
  ExpectRejectedAndKept(cases, start, DecodeSettings);
}

// ---- the readers, with their log lines (console layout, plain) ----

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { log::InitDefaultLog(); }
  void TearDown() override { log::InitDefaultLog(); }

  // Runs f with standard error captured and returns what was written.
  template <class F>
  std::string Captured(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir dir_;
};

TEST_F(ReaderTest, LoadServiceConfigMissingFile) {
  ServiceConfig cfg;
  std::string path = dir_.path() + "/none.yaml";
  std::string out = Captured([&] { LoadServiceConfig(path, cfg); });
  EXPECT_EQ(out, "level=error msg=\"Failed to read config file: open " + path +
                     ": no such file or directory\"\n"
                     "level=info msg=\"Use default config\"\n");
  EXPECT_EQ(cfg, DefaultServiceConfig());
}

TEST_F(ReaderTest, LoadServiceConfigDirectory) {
  ServiceConfig cfg;
  std::string out = Captured([&] { LoadServiceConfig(dir_.path(), cfg); });
  EXPECT_EQ(out, "level=error msg=\"Failed to read config file: read " + dir_.path() +
                     ": is a directory\"\n"
                     "level=info msg=\"Use default config\"\n");
}

TEST_F(ReaderTest, LoadServiceConfigParseFailureKeepsDefaults) {
  ServiceConfig cfg;
  std::string path = dir_.Write("q.yaml", "address: 0.0.0.0\nport: \"9100\"\n");
  std::string out = Captured([&] { LoadServiceConfig(path, cfg); });
  EXPECT_EQ(out,
            "level=error msg=\"Failed to parse config file: yaml: unmarshal errors:\\n  line 2: cannot unmarshal "
            "!!str `9100` into int64 (key port)\"\n"
            "level=info msg=\"Use default config\"\n");
  EXPECT_EQ(cfg, DefaultServiceConfig());
}

TEST_F(ReaderTest, LoadServiceConfigLoaded) {
  ServiceConfig cfg;
  std::string path = dir_.Write("q.yaml", "port: 9100\nlog:\n  colour: red\n");
  std::string out = Captured([&] { LoadServiceConfig(path, cfg); });
  EXPECT_EQ(out, "level=info msg=\"Loaded config file from: " + path +
                     "\"\n"
                     "level=info msg=\"CommonConfig file loaded\"\n");
  EXPECT_EQ(cfg.Port, 9100);
  EXPECT_EQ(cfg.Logging, LogConfig{});

  // An empty file counts as loaded.
  ServiceConfig empty;
  std::string emptyPath = dir_.Write("empty.yaml", "");
  out = Captured([&] { LoadServiceConfig(emptyPath, empty); });
  EXPECT_THAT(out, HasSubstr("CommonConfig file loaded"));
  EXPECT_EQ(empty, DefaultServiceConfig());
}

TEST_F(ReaderTest, UnpackMissingFile) {
  log::SetLevel(log::Level::Debug);
  Settings s;
  std::string path = dir_.path() + "/none.yaml";
  Status st;
  std::string out = Captured([&] { st = Unpack(path, s); });
  EXPECT_TRUE(st);
  EXPECT_EQ(out, "level=error msg=\"" + path + " file not found\"\nlevel=debug msg=\"Use default config\"\n");
  EXPECT_EQ(s, Settings{});

  // At the info threshold the second line is not written.
  log::SetLevel(log::Level::Info);
  out = Captured([&] { st = Unpack(path, s); });
  EXPECT_EQ(out, "level=error msg=\"" + path + " file not found\"\n");
}

TEST_F(ReaderTest, UnpackOpenFailure) {
  // A socket has a status but cannot be opened, whatever the privileges.
  std::string path = dir_.path() + "/sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Settings s;
  Status st;
  std::string out = Captured([&] { st = Unpack(path, s); });
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "open " + path + ": no such device or address");
  EXPECT_EQ(out, "level=error msg=\"Failed to open config file: open " + path + ": no such device or address\"\n");
}

TEST_F(ReaderTest, UnpackPermissionDenied) {
  // Root may open any file: as root, the case runs as nobody.
  quill::testing::AsUnprivileged(
      [&] {
        std::string path = dir_.Write("secret.yaml", "insecure: yes\n");
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        Settings s;
        Status st;
        std::string out = Captured([&] { st = Unpack(path, s); });
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().What(), "open " + path + ": permission denied");
        EXPECT_EQ(out, "level=error msg=\"Failed to open config file: open " + path + ": permission denied\"\n");
      },
      {dir_.path()});
}

TEST_F(ReaderTest, UnpackDecodes) {
  Settings s;
  Status st;
  std::string path = dir_.Write("q.yaml", "port: \"9100\"\nscrape_uri: http://a/\ninsecure: on\n---\ninsecure: x\n");
  std::string out = Captured([&] { st = Unpack(path, s); });
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(out, "");
  EXPECT_EQ(s, (Settings{"http://a/", true}));

  // Decode errors are returned, not logged here.
  Settings bad;
  std::string badPath = dir_.Write("bad.yaml", "insecure: maybe\n");
  out = Captured([&] { st = Unpack(badPath, bad); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("cannot unmarshal !!str `maybe` into bool"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(bad, Settings{});

  std::string emptyPath = dir_.Write("empty.yaml", "");
  st = Unpack(emptyPath, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "EOF");

  // A directory opens but cannot be read.
  st = Unpack(dir_.path(), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "read " + dir_.path() + ": is a directory");
}

}  // namespace
}  // namespace quill::config
