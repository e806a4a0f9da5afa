#include "app/options.h"

namespace quill::app {

void DeclareExporterOptions(cli::App& app, Options& cells) {
  app.HelpFlag().Short('h');
  app.Flag("config", "Configuration file").Short('c').Default("/etc/talvo-exporter/quillstat.yaml").StringVar(&cells.configPath);
}

void DeclareServerOptions(cli::App& app, Options& cells) {
  app.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(&cells.rateLimitInterval);
  app.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(&cells.rateLimitSize);
  app.Flag("use_ratelimit", "use rate limit").BoolVar(&cells.useRatelimit);
}

}  // namespace quill::app
