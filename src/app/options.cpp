/*
 * Options are bound to fields of values_ or held in scrape_, and Parse joins both into one
 * Options.
 */
#include "app/options.h"

namespace quill::app {

CommandLine::CommandLine(int argc, char** argv)
    : argc_(argc), argv_(argv), parser_(cli::ProgramName(argc > 0 ? argv[0] : "quillstat")) {
  scrape_ = config::DeclareScrapeOptions(parser_);
  parser_.HelpFlag().Short('h');
  parser_.Flag("config", "Configuration file")
      .Short('c')
      .Default("/etc/talvo-exporter/quillstat.yaml")
      .StringVar(&values_.configPath);
}

// Call before Parse: the parser knows these three options only from here on.
void CommandLine::DeclareServerOptions() {
  parser_.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(&values_.rateLimitInterval);
  parser_.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(&values_.rateLimitSize);
  parser_.Flag("use_ratelimit", "use rate limit").BoolVar(&values_.useRatelimit);
}

Options CommandLine::Parse() {
  parser_.Parse(argc_, argv_);
  // These two live outside values_, so they are copied once parsing has settled them.
  values_.scrapeUri = *scrape_.scrapeUri;
  values_.insecure = *scrape_.insecure;
  return values_;
}

}  // namespace quill::app
