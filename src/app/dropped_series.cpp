/*
 * Logs what a scrape left out, on change filtering repeats by message text.
 */
#include "app/dropped_series.h"

#include "log/log.h"

namespace quill::app {

void DroppedSeriesLog::Scraped(const std::vector<Error>& dropped) {
  if (!onChange_) {
    for (const Error& e : dropped) log::Errorf("Series left out of the scrape: %v", e);
    return;
  }
  std::set<std::string> now;
  MutexLock lock(mu_);
  for (const Error& e : dropped) {
    if (now.insert(e.What()).second && !last_.contains(e.What())) log::Errorf("Series left out of the scrape: %v", e);
  }
  // Replaced, not merged: a reason that skips a scrape is logged again.
  last_ = std::move(now);
}

}  // namespace quill::app
