// The process entry. The start-up sequence runs in a fixed, visible order:
// the options are declared module by module, the collector registry is
// made, the collector configuration is loaded and the file collector
// registered; then the entry routine runs the service.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/options.h"
#include "app/server.h"
#include "app/signals.h"
#include "base/fdio.h"
#include "base/memory.h"
#include "cli/cli.h"
#include "collect/file_collector.h"
#include "collect/registry.h"
#include "config/collector_config.h"
#include "config/scrape_options.h"


int main(int argc, char** argv) {
  using namespace quill;

  // The memory policy and the process-wide signal disposition, before any
  // thread starts.
  SetMallocPolicy();
  app::IgnoreBrokenPipes();

  // The option parser with its built-in options.
  cli::App parser(cli::ProgramName(argc > 0 ? argv[0] : "quillstat"));
  // The scrape options.
  config::ScrapeOptions scrape = config::DeclareScrapeOptions(parser);
  // The help option's single-letter form and --config; the empty collector
  // registry.
  app::Options options;
  app::DeclareExporterOptions(parser, options);
  auto collectors = std::make_shared<collect::Registry>();
  // The collector configuration, from its fixed path (it ends the process
  // when missing or broken), and the one file collector. The collector keeps
  // what it needs; the configuration goes once it is made.
  collectors->Register(std::make_shared<collect::FileCollector>(config::LoadConfig(config::CollectorConfigPath())));
  // The rate-limit options.
  app::DeclareServerOptions(parser, options);

  auto parse = [&] {
    parser.Parse(argc, argv);
    options.scrapeUri = *scrape.scrapeUri;
    options.insecure = *scrape.insecure;
  };

  auto st = app::Run("quillstat", "1.0.0", parse, options, collectors);
  int status = 0;
  if (!st) {
    (void)WriteAll(STDERR_FILENO, st.error().What() + "\n");
    status = 1;
  }
  // Threads still blocked in a file read (a scrape cut off by the stop
  // deadline) must not hold the process: end it here, nothing is buffered.
  std::_Exit(status);
}
