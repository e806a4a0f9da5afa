// The scrape deadline a scraper announces: Prometheus sends its scrape
// timeout with every scrape, in seconds, in the header
// X-Prometheus-Scrape-Timeout-Seconds. The scrape stops waiting for file
// reads that long after it began, less a margin for the reply's way back.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/duration.h"

namespace quill::app {

inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// The deadline of a scrape that began at start with the header's value:
// start + timeout - margin, where the margin is never less than a tenth of
// the timeout. None for an absent, empty or unparsable value, or one that
// is not a positive number of seconds below a day.
std::optional<std::chrono::steady_clock::time_point> ScrapeDeadline(std::string_view header, Duration margin,
                                                                    std::chrono::steady_clock::time_point start);

}  // namespace quill::app
