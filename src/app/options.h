// The command line of the service: the option parser with every option the
// service knows, declared module by module in a fixed order (their order on
// the help screen), and the values they hold once parsed.
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "cli/cli.h"
#include "config/scrape_options.h"

namespace quill::app {

// The option values the service reads after the command line is parsed.
struct Options {
  std::string configPath = "/etc/talvo-exporter/quillstat.yaml";
  std::string scrapeUri;
  bool insecure = false;
  Duration rateLimitInterval{kSecond};
  int64_t rateLimitSize = 100;
  bool useRatelimit = false;
};

class CommandLine {
 public:
  // The parser with its built-in options, then the scrape options, the
  // help option's single-letter form and -c/--config.
  CommandLine(int argc, char** argv);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // --rate_limit_interval, --rate_limit_size and --use_ratelimit, declared
  // after the collector configuration is loaded.
  void DeclareServerOptions();

  // Parses the words after argument zero, and writes the help or the
  // error line when there is one. Returns the status the process is to
  // exit with when the command line ends the start (help, a hidden output,
  // a command line that is wrong); none when the service is to go on with
  // Values.
  [[nodiscard]] std::optional<int> Parse();
  const Options& Values() const { return values_; }

 private:
  int argc_;
  char** argv_;
  cli::App parser_;
  config::ScrapeOptions scrape_;
  Options values_;
};

}  // namespace quill::app
