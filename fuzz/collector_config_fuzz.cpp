// The collector configuration, fed as a file to the loader; a configuration
// that loads is then served: the file collector (with the status families)
// reads watched files of the fuzzer's own folder, and the scrape is encoded
// in every format and escaping scheme. Oracles: every reply that is text is
// valid UTF-8, and a failed scrape names its reason.
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "collect/file_collector.h"
#include "collect/registry.h"
#include "collect/status_metrics.h"
#include "config/collector_config.h"
#include "expo/handler.h"
#include "expo/model.h"
#include "fuzz/support.h"

namespace {

// Each entity reads one of these files: numbers in several forms, and
// contents that fail.
constexpr std::string_view kWatched[] = {"1", " -2.5e3\n", "0x1p-3", "NaN", "1_000", "not a number", ""};
constexpr size_t kWatchedCount = sizeof kWatched / sizeof kWatched[0];

struct Accept {
  std::string_view header;
  bool text;  // the reply is text (not the delimited binary form)
};
constexpr Accept kAccepts[] = {
    {"", true},
    {"text/plain;version=0.0.4;escaping=dots", true},
    {"text/plain;version=0.0.4;escaping=values", true},
    {"text/plain;version=0.0.4;escaping=allow-utf-8", true},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", false},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text;escaping=allow-utf-8",
     true},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text", true},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace quill;
  fuzz::QuietLogger();
  for (size_t i = 0; i < kWatchedCount; ++i) fuzz::WriteScratch("w" + std::to_string(i), kWatched[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quill;
  const std::string path = fuzz::WriteScratch("collector.yaml", fuzz::AsText(data, size));
  auto loaded = config::LoadConfig(path);
  if (!loaded) return 0;

  // The same entities, each watching a file of the scratch folder (a
  // pattern matches those files only).
  auto cfg = std::make_shared<config::Config>(**loaded);
  for (size_t i = 0; i < cfg->Entities.size(); ++i) {
    config::Entity& e = cfg->Entities[i];
    e.File = fuzz::ScratchDir() + "/w" + std::to_string(i % kWatchedCount);
    if (e.Glob) e.Glob = fuzz::ScratchDir() + "/w*";
  }

  auto files = std::make_shared<collect::FileCollector>(cfg);
  auto collectors = std::make_shared<collect::Registry>();
  collectors->Register(files);
  collectors->Register(collect::NewStatusMetrics(collectors, collect::ThisBuild(QUILL_VERSION)));
  expo::Gatherer reg;
  if (!collect::RegisterPrometheus(reg, collectors)) return 0;

  for (const Accept& a : kAccepts) {
    expo::Reply r = expo::ServeScrape(reg, a.header, "");
    FUZZ_CHECK(r.status == 200 || r.status == 500, "a scrape answered neither 200 nor 500");
    FUZZ_CHECK(ValidUtf8(r.contentType), "the content type is not UTF-8");
    if (a.text || r.status != 200) FUZZ_CHECK(ValidUtf8(r.body), "a text reply is not valid UTF-8");
    constexpr std::string_view kFailed = "An error has occurred while serving metrics:\n\n";
    if (r.status != 200) {
      FUZZ_CHECK(r.body.starts_with(kFailed) && r.body.size() > kFailed.size() + 1, "a failed scrape does not say why");
    }
  }
  (void)expo::ServeScrape(reg, "", "gzip");
  return 0;
}
