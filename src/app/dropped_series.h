// The log of the series a scrape left out (extensions: drop_bad_series):
// each with the gather's own message, at every scrape, or only when it
// first appears (extensions: log_read_errors: on_change).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace quill::app {

class DroppedSeriesLog {
 public:
  explicit DroppedSeriesLog(bool onChange) : onChange_(onChange) {}

  // Logs "Series left out of the scrape: %v" for each reason of one scrape;
  // on change, only those the scrape before did not have.
  void Scraped(const std::vector<Error>& dropped) EXCLUDES(mu_);

 private:
  const bool onChange_;
  Mutex mu_;
  // On change: the reasons of the last scrape.
  std::set<std::string> last_ GUARDED_BY(mu_);
};

}  // namespace quill::app
