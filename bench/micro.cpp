// Micro-benchmarks of the pieces on a scrape's hot path: the number syntax,
// reading one watched file, building the gauges, gathering and sorting,
// the text encoder, gzip and the protocol-buffer encoder, the whole reply
// without the file reads, and one line of the log. The series are shaped
// like the benchmark command's: one gauge per file, names in configuration
// (not sorted) order, a configured label and the file_path label.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/memory.h"
#include "collect/file_collector.h"
#include "collect/helpers.h"
#include "collect/number.h"
#include "config/collector_config.h"
#include "expo/encode.h"
#include "expo/handler.h"
#include "expo/model.h"
#include "log/filerotator.h"
#include "log/log.h"

namespace {

using namespace quill;

struct entity {
  std::string name;
  std::string help;
  std::string file;
  double value;
};

std::vector<entity> entities(size_t n) {
  static std::vector<entity> all = [] {
    std::vector<entity> v;
    for (size_t i = 0; i < 10000; ++i) {
      v.push_back(entity{"quill_bench_" + std::to_string(i), "Bench file " + std::to_string(i) + ".",
                         "/tmp/quillstat-bench/files/f" + std::to_string(i),
                         static_cast<double>(i) * 1.25 + 0.001 * static_cast<double>(i % 7)});
    }
    return v;
  }();
  return std::vector<entity>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

// Sends one gauge per entity the way the file collector does: descriptors
// built once, lent to every scrape's gauges.
class benchCollector final : public expo::Collector {
 public:
  explicit benchCollector(std::vector<entity> e) : e_(std::move(e)) {
    descs_.reserve(e_.size());
    for (const entity& en : e_) {
      std::vector<expo::LabelPair> labels;
      labels.reserve(2);
      labels.push_back(expo::LabelPair{"file_path", en.file});
      labels.push_back(expo::LabelPair{"source", "bench"});
      descs_.push_back(expo::NewDesc(en.name, en.help, std::move(labels)));
    }
  }
  void Collect(expo::Sink& sink) const override {
    sink.Reserve(e_.size());
    for (size_t i = 0; i < e_.size(); ++i) {
      auto m = expo::NewConstMetricRef(descs_[i], expo::MetricType::Gauge, e_[i].value);
      if (m) sink.Send(std::move(*m));
    }
  }

 private:
  std::vector<entity> e_;
  std::vector<expo::Desc> descs_;
};

std::shared_ptr<expo::Gatherer> registryOf(size_t n) {
  auto r = std::make_shared<expo::Gatherer>();
  if (!r->Register(std::make_shared<benchCollector>(entities(n)))) std::abort();
  return r;
}

void BM_ParseNumber(benchmark::State& state) {
  static const char* const kTexts[] = {"42\n",   "12345.678\n", "-1.5e3", "1_000_000",
                                       "0x1p-2", " 3.14159 \n", "NaN",    "1e-400"};
  size_t i = 0;
  for (auto _ : state) {
    auto v = collect::ParseNumber(collect::TrimSpace(kTexts[i++ % std::size(kTexts)]));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseNumber);

void BM_AppendSampleValue(benchmark::State& state) {
  static const double kValues[] = {42, 12345.678, -1500, 1e6, 0.25, 3.14159, 1e-7, 123456.7};
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    expo::AppendSampleValue(out, kValues[i++ % std::size(kValues)]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendSampleValue);

void BM_ReadFileContent(benchmark::State& state) {
  char path[] = "/tmp/quill_bench_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, "12345.678\n", 10) != 10) std::abort();
  ::close(fd);
  const std::string p = path;
  for (auto _ : state) {
    auto v = collect::readFileContent(p);
    benchmark::DoNotOptimize(v);
  }
  ::unlink(path);
}
BENCHMARK(BM_ReadFileContent);

// Sending the gauges only (the collector's share, files aside).
void BM_BuildGauges(benchmark::State& state) {
  benchCollector c(entities(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    expo::Sink sink;
    c.Collect(sink);
    benchmark::DoNotOptimize(sink.metrics().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildGauges)->Arg(1000)->Arg(10000);

// Building, checking and ordering: the whole gather.
void BM_Gather(benchmark::State& state) {
  auto reg = registryOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    expo::GatherResult g = reg->Gather();
    if (g.error) state.SkipWithError(g.error->What().c_str());
    benchmark::DoNotOptimize(g.families.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Gather)->Arg(1000)->Arg(10000);

void BM_EncodeText(benchmark::State& state) {
  auto reg = registryOf(static_cast<size_t>(state.range(0)));
  expo::GatherResult g = reg->Gather();
  std::string out;
  for (auto _ : state) {
    out.clear();
    expo::EncodeText(g.families, g.values, expo::Escaping::Underscores, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeText)->Arg(1000)->Arg(10000);

void BM_EncodeProtoDelimited(benchmark::State& state) {
  auto reg = registryOf(static_cast<size_t>(state.range(0)));
  expo::GatherResult g = reg->Gather();
  std::string out;
  for (auto _ : state) {
    out.clear();
    expo::EncodeProto(g.families, g.values, expo::Format::ProtoDelimited, expo::Escaping::Underscores, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeProtoDelimited)->Arg(1000)->Arg(10000);

void BM_Gzip(benchmark::State& state) {
  auto reg = registryOf(static_cast<size_t>(state.range(0)));
  expo::GatherResult g = reg->Gather();
  std::string text;
  expo::EncodeText(g.families, g.values, expo::Escaping::Underscores, text);
  for (auto _ : state) {
    std::string z = expo::Gzip(text);
    benchmark::DoNotOptimize(z.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Gzip)->Arg(1000)->Arg(10000);

// The whole reply of one scrape in the text format, files aside.
void BM_ServeScrapeText(benchmark::State& state) {
  auto reg = registryOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    expo::Reply r = expo::ServeScrape(*reg, "", "");
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServeScrapeText)->Arg(1000)->Arg(10000);

// One scrape of the file collector over real files, each holding a number:
// range(1) 0 alone without a deadline (batched where the kernel allows it;
// QUILLSTAT_NO_IO_URING=1 for plain reads), 1 alone with a deadline (slow
// pipes put off), 2 with a helper thread (from kParallelReadsFrom files).
void BM_CollectFiles(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quill_bench_collect_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cfg = std::make_shared<config::Config>();
  for (size_t i = 0; i < n; ++i) {
    const std::string path = (dir / ("f" + std::to_string(i))).string();
    std::ofstream(path) << i << ".25\n";
    cfg->Entities.push_back(config::Entity{path, "bench_" + std::to_string(i), {{"source", "bench"}}, "Bench file."});
  }
  collect::FileCollector fc(cfg);
  if (state.range(1) == 2) fc.ReadWith(std::make_shared<collect::HelperPool>(1));
  for (auto _ : state) {
    expo::Sink sink;
    if (state.range(1) == 1) sink.SetDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
    fc.Collect(sink);
    if (sink.metrics().size() != n) state.SkipWithError("a file was not read");
    benchmark::DoNotOptimize(sink.metrics().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CollectFiles)->ArgsProduct({{1, 100, 10000}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

// One line of the service's log written to its log file: the threshold
// test, the entry's time, the file line layout, the lock and the write of
// the rotating file (rotating by size now and then, as the service does).
void BM_LogLineToFile(benchmark::State& state) {
  // The first thread sets up and clears away; the threads start and end
  // their loops together.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quill_bench_log_" + std::to_string(::getpid()));
  if (state.thread_index() == 0) {
    std::filesystem::create_directories(dir);
    log::Init(log::NewFileRotator((dir / "exporter.log").string(), int64_t{16} << 20, Duration{kHour}), "info");
  }
  int64_t i = 0;
  for (auto _ : state) log::Infof("Error reading %s: %v", "/sys/class/thermal/thermal_zone0/temp", ++i);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    log::ResetForTest();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_LogLineToFile)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  // The exporter's own malloc policy, so that allocation costs what it
  // costs there.
  quill::SetMallocPolicy();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
