// The options that the service itself declares: the single-letter form of
// help and --config, then the three rate-limit options.
#pragma once

#include "app/server.h"
#include "cli/cli.h"

namespace quill::app {

// -h for the built-in help (its place in the listing does not change), then
// -c/--config.
void DeclareExporterOptions(cli::App& app, Options& cells);

// --rate_limit_interval, --rate_limit_size and --use_ratelimit.
void DeclareServerOptions(cli::App& app, Options& cells);

}  // namespace quill::app
