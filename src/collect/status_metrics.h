// Status metrics: what the exporter found on this scrape, as families of its
// own under the prefix "quillstat_" (which no gauge can take: gauges are
// "quill_" and a name): whether each watched file was read and parsed, when
// it was last modified, how many files each glob pattern matched, how long
// the reads took, how many files were read and failed, and which build
// answers. Opt-in; without it nothing is sent
// and the file collector keeps no reports.
#pragma once

#include <memory>
#include <string>

#include "collect/registry.h"

namespace quill::collect {

struct BuildInfo {
  std::string version;
  std::string revision;  // the source revision it was built from, or "unknown"
  std::string compiler;  // "gcc 12.2.0", "clang 14.0.6"
};

// This binary's build, with the given version.
BuildInfo ThisBuild(std::string version);

// The status collector for the collectors registered in registry that
// report their reads (the file collectors), now and later: it asks them to
// keep reports, and on every scrape sends the report of the reads that
// scrape made on its thread. Register it after the file collectors, so that
// they have read when it collects. The registry is
// held weakly (it holds the status collector).
std::shared_ptr<const expo::Collector> NewStatusMetrics(std::weak_ptr<const Registry> registry, BuildInfo build);

// Help texts of the families, as scrapers see them.
inline constexpr const char* kFileUpHelp =
    "Whether the watched file was read and parsed in this scrape (1) or not (0); the log tells why not.";
inline constexpr const char* kFileModifiedHelp =
    "When the watched file was last modified, in seconds since the Unix epoch; absent when it could not be opened.";
inline constexpr const char* kScrapeDurationHelp = "How long this scrape took to read the watched files, in seconds.";
inline constexpr const char* kScrapeFilesHelp =
    "Watched files in this scrape, by result: ok (read and parsed) or failed (left out, see the log).";
inline constexpr const char* kGlobMatchesHelp =
    "Files the glob pattern matched in this scrape, 0 included (a pattern that matches nothing has no other row).";
inline constexpr const char* kDroppedSeriesHelp =
    "Series left out of this scrape because they would have failed it (alike, help or type differing from the "
    "family's first, names invalid as written); the log tells which.";
inline constexpr const char* kBuildInfoHelp = "The exporter's build: version, source revision and compiler. Always 1.";

}  // namespace quill::collect
