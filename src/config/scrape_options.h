// The scrape options of the command line (--scrape_uri, --insecure), their
// check once the command line is parsed, and the check of a scrape URI.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/cli.h"

namespace quill::config {

// The scrape URI used when none (or an unacceptable one) is given.
inline constexpr std::string_view kDefaultScrapeUri = "";

// The option cells; they belong to the App that declared them.
struct ScrapeOptions {
  std::string* scrapeUri = nullptr;
  bool* insecure = nullptr;
};

// Declares -s/--scrape_uri and --insecure, in that order, and adds
// CheckScrapeOptions as a final step of the parse.
ScrapeOptions DeclareScrapeOptions(cli::App& app);

// The scrape-option check: a non-empty scrape URI that ValidateURI refuses
// is logged and replaced by the default; insecure mode is warned about.
void CheckScrapeOptions(const ScrapeOptions& options);

// Absent when the text is an acceptable scrape URI: a request URI (an
// absolute URI or an absolute path) whose scheme is http or https. Errors:
// `invalid URI format: parse "x": invalid URI for request`,
// "unsupported scheme: ftp".
[[nodiscard]] Status ValidateURI(std::string_view uri);

}  // namespace quill::config
