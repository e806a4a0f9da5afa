// The process entry: the start-up sequence in its fixed order. The options
// are declared module by module, the collector registry is made, the
// collector configuration is loaded and the file collector registered; then
// the entry routine runs the service, and its result is the exit status.
#include <cstdlib>
#include <memory>

#include "app/fatal.h"
#include "app/options.h"
#include "app/server.h"
#include "app/signals.h"
#include "base/memory.h"
#include "collect/file_collector.h"
#include "collect/registry.h"
#include "config/collector_config.h"

int main(int argc, char** argv) {
  using namespace quill;

  // The memory policy and the process-wide signal disposition, before any
  // thread starts.
  SetMallocPolicy();
  app::IgnoreBrokenPipes();
  // What loading the program and its libraries touched (relocations, the
  // libraries' own set-up) is not needed again: given back now, it is not
  // resident beside the collector configuration while that is read.
  ReleaseStartupMemory();

  // The option parser with its built-in options, the scrape options, the
  // help option's single-letter form and --config.
  app::CommandLine commandLine(argc, argv);
  // The empty collector registry; the collector configuration from its
  // fixed path (missing or broken, it ends the process here) and the one
  // file collector, which keeps what it needs of it.
  app::Collectors collectors{std::make_shared<collect::Registry>(), nullptr, config::CollectorConfigPath()};
  auto collectorConfig = config::LoadConfig(collectors.configPath);
  if (!collectorConfig) app::Fatal(collectorConfig.error().What());
  collectors.files = std::make_shared<collect::FileCollector>(std::move(*collectorConfig));
  collectors.registry->Register(collectors.files);
  // The parsed file and the configuration made of it are gone now: their
  // memory goes back before the service sets up, so that start-up never
  // holds them and what setting up touches at once.
  ReleaseStartupMemory();
  // The rate-limit options.
  commandLine.DeclareServerOptions();

  const int status = app::Run("quillstat", std::string(app::kVersion), commandLine, collectors);
  // Threads still blocked in a file read (a scrape cut off by the stop
  // deadline) must not hold the process: end it here, nothing is buffered.
  std::_Exit(status);
}
