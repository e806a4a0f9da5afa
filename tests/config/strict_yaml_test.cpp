// What both configuration readers make of text that is, or is not, well-formed
// YAML: each case once, run through the collector configuration reader and
// the service configuration reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/collector_config.h"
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
       "yaml: line 6: found unexpected end of stream", {}, {}},
      {"single quote never closed",
       "entities:\n  - file: '/srv/one\n    name: one\n  - file: /srv/two\n    name: two\n",
       "yaml: line 6: found unexpected end of stream", {}, {}},
      {"last line without a colon", "entities: []\npath_as_label_enabled true\n",
       "yaml: line 3: could not find expected ':'", {}, {}},
      {"empty entry in a flow list", "entities: [{file: /a, name: a},,{file: /b, name: b}]\n",
       "yaml: line 1: did not find expected node content", {}, {}},
      {"service path quote never closed", "port: 9100\nmetricsPath: \"/custom\n",
       "yaml: line 3: found unexpected end of stream", {}, {}},
      {"undefined tag handle", "metricsPath: !x!y foo\n", "yaml: line 1: found undefined tag handle", {}, {}},
      {"directive inside a document", "port: 9100\n%YAML 1.1\nmetricsPath: /m\n",
       "yaml: line 3: did not find expected <document start>", {}, {}},
      {"lone carriage returns break lines",
       "metricsPath: /m\rport: 9100\rentities:\r  - file: /a\r    name: a\r", "",
       Config{{Ent("/a", "a")}, false}, Service("/m", 9100)},
      {"next-line and no-break-space escapes are UTF-8",
       "metricsPath: \"/a\\Nb\\_c\"\nentities:\n  - {file: /a, name: \"x\\Ny\\_z\"}\n", "",
       Config{{Ent("/a", "x\u0085y\u00A0z")}, false}, Service("/a\u0085b\u00A0c")},
      {"a later broken document is never read", "metricsPath: /m\n---\nentities: [\n", "", Config{},
       Service("/m")},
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

}  // namespace
}  // namespace quill::config
