/*
 * Binds the service's flags to one parser and gathers what they parse to into a single Options
 * value.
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

// Must run before Parse, which knows only the flags declared by then.
void CommandLine::DeclareServerOptions() {
  parser_.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(&values_.rateLimitInterval);
  parser_.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(&values_.rateLimitSize);
  parser_.Flag("use_ratelimit", "use rate limit").BoolVar(&values_.useRatelimit);
}

std::optional<int> CommandLine::Parse() {
  const cli::Outcome o = parser_.Parse(argc_, argv_);
  if (o.exit) return o.status;
  // Unlike the flags bound to values_, these are held through scrape_ and copied only when the
  // start goes on.
  values_.scrapeUri = *scrape_.scrapeUri;
  values_.insecure = *scrape_.insecure;
  return std::nullopt;
}

}  // namespace quill::app
