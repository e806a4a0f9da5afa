// What both configuration readers make of text that is, or is not, well-formed
// YAML: each case once, run through the collector configuration reader and
// the service configuration reader.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "config/collector_config.h"
#include "config/extensions.h"
#include "config/service_config.h"

namespace quill::config {
namespace {

struct Case {
  const char* name;
  std::string yaml;
  // The syntax error both readers give; empty when the text is well-formed.
  std::string error;
  // For well-formed text: what each reader makes of it.
  std::optional<Config> collector;
  std::optional<ServiceConfig> service;
};

Entity Ent(std::string file, std::string name) {
  Entity e;
  e.File = std::move(file);
  e.Name = std::move(name);
  return e;
}

ServiceConfig Service(std::string metricsPath, int64_t port = 8080) {
  ServiceConfig c = DefaultServiceConfig();
  c.MetricsPath = std::move(metricsPath);
  c.Port = port;
  return c;
}

TEST(StrictYaml, BothReaders) {
  const Case cases[] = {
      {"double quote never closed",
       "entities:\n  - file: \"/srv/one\n    name: one\n  - file: /srv/two\n    name: two\n",
       "yaml: line 6: found unexpected end of stream",
       {},
       {}},
      {"single quote never closed",
       "entities:\n  - file: '/srv/one\n    name: one\n  - file: /srv/two\n    name: two\n",
       "yaml: line 6: found unexpected end of stream",
       {},
       {}},
      {"last line without a colon",
       "entities: []\npath_as_label_enabled true\n",
       "yaml: line 3: could not find expected ':'",
       {},
       {}},
      {"empty entry in a flow list",
       "entities: [{file: /a, name: a},,{file: /b, name: b}]\n",
       "yaml: line 1: did not find expected node content",
       {},
       {}},
      {"service path quote never closed",
       "port: 9100\nmetricsPath: \"/custom\n",
       "yaml: line 3: found unexpected end of stream",
       {},
       {}},
      {"undefined tag handle", "metricsPath: !x!y foo\n", "yaml: line 1: found undefined tag handle", {}, {}},
      {"directive inside a document",
       "port: 9100\n%YAML 1.1\nmetricsPath: /m\n",
       "yaml: line 3: did not find expected <document start>",
       {},
       {}},
      {"lone carriage returns break lines", "metricsPath: /m\rport: 9100\rentities:\r  - file: /a\r    name: a\r", "",
       Config{{Ent("/a", "a")}, false}, Service("/m", 9100)},
      {"next-line and no-break-space escapes are UTF-8",
       "metricsPath: \"/a\\Nb\\_c\"\nentities:\n  - {file: /a, name: \"x\\Ny\\_z\"}\n", "",
       Config{{Ent("/a", "x\u0085y\u00A0z")}, false}, Service("/a\u0085b\u00A0c")},
      {"a later broken document is never read", "metricsPath: /m\n---\nentities: [\n", "", Config{}, Service("/m")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto collector = DecodeCollectorConfig(c.yaml);
    ServiceConfig service = DefaultServiceConfig();
    auto st = DecodeServiceConfig(c.yaml, service);
    if (!c.error.empty()) {
      ASSERT_FALSE(collector);
      EXPECT_EQ(collector.error().What(), c.error);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      EXPECT_EQ(service, DefaultServiceConfig());
    } else {
      ASSERT_TRUE(collector) << collector.error().What();
      EXPECT_EQ(*collector, *c.collector);
      ASSERT_TRUE(st) << st.error().What();
      EXPECT_EQ(service, *c.service);
    }
  }
}

// What YAML 1.1 says of the start of a stream: a UTF-8 byte-order mark is
// no content, and a directive the reader does not know is ignored.
TEST(StrictYaml, StreamStartAsYaml11ReadsIt) {
  const std::string bom = "\xEF\xBB\xBF";
  const Config one{{Ent("/a", "a")}, false};
  const Case cases[] = {
      {"mark, then a second key at column 0", bom + "metricsPath: /m\nentities:\n  - {file: /a, name: a}\n", "", one,
       Service("/m")},
      {"mark before ---", bom + "---\nmetricsPath: /m\nentities: [{file: /a, name: a}]\n", "", one, Service("/m")},
      {"mark before %YAML 1.1", bom + "%YAML 1.1\n---\nport: 9100\nentities: [{file: /a, name: a}]\n", "", one,
       Service("/metrics", 9100)},
      {"mark before a comment", bom + "# quillstat\nport: 9100\n", "", Config{}, Service("/metrics", 9100)},
      {"mark alone", bom, "", Config{}, DefaultServiceConfig()},
      {"unknown directive", "%FOO bar\n---\nport: 9100\nentities: [{file: /a, name: a}]\n", "", one,
       Service("/metrics", 9100)},
      {"unknown directive beside %YAML and %TAG",
       "%YAML 1.1\n%FOO bar baz\n%TAG !q! tag:quill,2027:\n%BAR\n---\nmetricsPath: /m\n", "", Config{}, Service("/m")},
      {"mark, then an unknown directive", bom + "%FOO bar\n---\nport: 9100\n", "", Config{}, Service("/metrics", 9100)},
      {"unknown directive after a document end", "port: 9100\n...\n%FOO bar\n---\nport: 1\n", "", Config{},
       Service("/metrics", 9100)},
      {"a later line of % is no directive", "metricsPath: \"/m\n%FOO\"\n", "", Config{}, Service("/m %FOO")},
      {"unknown directive inside a document",
       "port: 9100\n%FOO bar\nmetricsPath: /m\n",
       "yaml: line 2: found unknown directive name",
       {},
       {}},
      {"a mark after the start is no mark",
       "metricsPath: /m\n" + bom + "port: 9100\n",
       "yaml: line 2: did not find expected key",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto collector = DecodeCollectorConfig(c.yaml);
    ServiceConfig service = DefaultServiceConfig();
    auto st = DecodeServiceConfig(c.yaml, service);
    if (!c.error.empty()) {
      ASSERT_FALSE(collector);
      EXPECT_EQ(collector.error().What(), c.error);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    } else {
      ASSERT_TRUE(collector) << collector.error().What();
      EXPECT_EQ(*collector, *c.collector);
      ASSERT_TRUE(st) << st.error().What();
      EXPECT_EQ(service, *c.service);
    }
  }
  // A sequence at the top level after the mark: the mark is gone and the
  // readers see the sequence, as they would without it.
  auto collector = DecodeCollectorConfig(bom + "- a\n- b\n");
  ASSERT_FALSE(collector);
  EXPECT_EQ(collector.error().What(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into collector configuration");
}

// port takes an integer as YAML 1.1 writes it: the octal of later versions
// and an exponent without its sign are texts there, refused like a quoted
// number.
TEST(StrictYaml, PortTakesYaml11IntegersOnly) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"'9090'", "!!str `9090`"},   {"\"9090\"", "!!str `9090`"}, {"0o21602", "!!str `0o21602`"},
      {"9.09e3", "!!str `9.09e3`"}, {"9090e0", "!!str `9090e0`"}, {"+0o17", "!!str `+0o17`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServiceConfig got = DefaultServiceConfig();
    auto st = DecodeServiceConfig(std::string("port: ") + c.text + "\n", got);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(),
              std::string("yaml: unmarshal errors:\n  line 1: cannot unmarshal ") + c.shown + " into int64 (key port)");
    EXPECT_EQ(got, DefaultServiceConfig());
  }
  // The YAML 1.1 forms of the same number.
  for (const char* text : {"9090", "0x2382", "021602", "0b10001110000010", "2:31:30", "9.09e+3", "9090.5"}) {
    SCOPED_TRACE(text);
    ServiceConfig got = DefaultServiceConfig();
    auto st = DecodeServiceConfig(std::string("port: ") + text + "\n", got);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(got.Port, 9090);
  }
}

}  // namespace

// Found by the test framework beside the type.
void PrintTo(const IgnoredKey& k, std::ostream* os) {
  *os << "line " << k.line << " " << k.where << " " << k.key << " -> " << k.meant;
}

namespace {

// The keys the readers pass over: each noted once by the reader of its
// level, with the known key it most likely meant; a key another reader of
// the same file knows is none of them.
TEST(StrictYaml, KeysPassedOverAreNoted) {
  const std::string yaml =
      "prot: 9100\n"
      "log:\n  levle: info\n  level: info\n"
      "scrape_uri: http://x\n"
      "entities:\n  - file: /a\n    nmae: a\n    feild: 2\n    labels: {anything: goes}\n"
      "extensions: {}\n"
      "Entities: []\n"
      "path_as_label: true\n"
      "colour: red\n";
  std::vector<IgnoredKey> service;
  ServiceConfig svc = DefaultServiceConfig();
  ASSERT_TRUE(DecodeServiceConfigNotingIgnored(yaml, svc, &service));
  std::vector<IgnoredKey> settings;
  Settings set;
  ASSERT_TRUE(DecodeSettingsNotingIgnored(yaml, set, &settings));
  std::vector<IgnoredKey> collector;
  ASSERT_TRUE(DecodeCollectorConfigNotingIgnored(yaml, &collector));
  const std::vector<IgnoredKey> top = {
      {1, "", "prot", "port"},
      {12, "", "Entities", "entities"},
      {13, "", "path_as_label", "path_as_label_enabled"},
      {14, "", "colour", ""},
  };
  std::vector<IgnoredKey> want = top;
  want.insert(want.begin() + 1, IgnoredKey{3, "log", "levle", "level"});
  EXPECT_EQ(service, want);
  EXPECT_EQ(settings, top);
  want = top;
  want.insert(want.begin() + 1,
              {IgnoredKey{8, "entities[0]", "nmae", "name"}, IgnoredKey{9, "entities[0]", "feild", "field"}});
  EXPECT_EQ(collector, want);
}

TEST(StrictYaml, NearestKey) {
  const std::string_view known[] = {"file", "name", "labels", "help", "glob", "glob_labels", "scale", "field"};
  const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"nmae", "name"},
      {"feild", "field"},
      {"Name", "name"},
      {"fiel", "file"},
      {"glob_label", "glob_labels"},
      {"globlabels", "glob_labels"},
      {"lables", "labels"},
      {"xyz", ""},
      {"a", ""},
      {"", ""},
      {"helpful_text", "help"},
      {"colour", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(NearestKey(c.key, known), c.want);
  }
}

}  // namespace
// The readers of the service settings and of the extensions build nothing
// of the entities beside them; they still read the whole text, so what they
// make of it, errors and lines included, is what a reader of every node
// would make. An anchor inside the entities that the rest names is still
// found.
TEST(StrictYaml, ServiceReadersPassOverTheEntities) {
  std::string deep = "entities:\n  - ";
  for (int i = 0; i < 10001; ++i) deep += '[';
  struct Row {
    const char* name;
    std::string yaml;
    std::string error;  // both readers'
    ServiceConfig service;
    bool logToStderr = false;
  };
  const Row rows[] = {
      {"an anchor inside the entities named after them",
       "entities:\n  - {file: &p /srv/x, name: a, help: &t true}\nmetricsPath: *p\nextensions: {log_to_stderr: *t}\n",
       "", Service("/srv/x"), true},
      {"an anchor on the list itself", "entities: &all\n  - {file: /a, name: a}\nsame: *all\nport: 9100\n", "",
       Service("/metrics", 9100)},
      {"an anchor named again after the entities",
       "entities:\n  - {file: &p /a, name: a}\nother: &p /m\nmetricsPath: *p\n", "", Service("/m")},
      {"an anchor from before used inside",
       "base: &b {name: a}\nentities:\n  - <<: *b\n    file: /a\nmetricsPath: /m\n", "", Service("/m")},
      {"an anchor inside used inside", "entities:\n  - {file: &p /a, name: a}\n  - {file: *p, name: b}\nport: 1\n", "",
       Service("/metrics", 1)},
      {"an unknown anchor inside", "port: 9100\nentities:\n  - {file: /a, name: a}\n  - {file: *nope, name: b}\n",
       "yaml: line 4: unknown anchor 'nope' referenced", DefaultServiceConfig()},
      {"a syntax error inside", "entities:\n  - {file: /a, name: a\nport: 9100\n",
       "yaml: line 3: did not find expected ',' or '}'", DefaultServiceConfig()},
      {"nesting too deep inside", deep, "yaml: line 2: nesting deeper than 10000 levels", DefaultServiceConfig()},
      {"entities as a mapping", "entities: {a: [1, 2], b: {c: d}}\nmetricsPath: /m\n", "", Service("/m")},
      {"entities twice", "entities: [{file: /a, name: a}]\nentities:\n  - {file: /b, name: b}\nport: 2\n", "",
       Service("/metrics", 2)},
      {"a quoted key", "\"entities\": [{file: /a, name: &n a}]\nmetricsPath: *n\n", "", Service("a")},
      {"a nested key of that name is read", "log: {level: &l info, entities: [&x x]}\nmetricsPath: *x\n", "",
       [] {
         ServiceConfig c = Service("x");
         c.Logging.Level = "info";
         return c;
       }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ServiceConfig service = DefaultServiceConfig();
    auto st = DecodeServiceConfig(r.yaml, service);
    auto ext = DecodeExtensions(r.yaml);
    // The reader of the entities, which builds every node, gives the same
    // syntax errors.
    auto collector = DecodeCollectorConfig(r.yaml);
    if (!r.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), r.error);
      ASSERT_FALSE(collector);
      EXPECT_EQ(collector.error().What(), r.error);
      // A file that does not parse is the service-file reader's to report.
      ASSERT_TRUE(ext);
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(service, r.service);
    ASSERT_TRUE(ext) << ext.error().What();
    EXPECT_EQ(ext->LogToStderr, r.logToStderr);
  }
}

}  // namespace quill::config
