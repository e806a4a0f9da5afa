// Reload of the collector configuration on SIGHUP (opt in:
// `extensions: {reload_on_sighup: true}`). The configuration is read again
// from its path and checked whole, as the configuration checker checks it
// (a name given twice, series that would clash); only one without errors
// replaces the file collector in the collector registry, and scrapes already running finish
// with the collector they started with. A configuration that fails leaves
// the last good one in service and is logged.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "collect/helpers.h"
#include "collect/registry.h"
#include "expo/model.h"

namespace quill::collect {
class FileCollector;
}  // namespace quill::collect

namespace quill::app {

class CollectorReload {
 public:
  // collectors holds `current`, the collector made from the configuration
  // at path at start-up; that start counts as the first good load. Each
  // collector made by a reload reads with helpers.
  CollectorReload(std::shared_ptr<collect::Registry> collectors, std::shared_ptr<const collect::FileCollector> current,
                  std::string path, std::shared_ptr<collect::HelperPool> helpers);

  // Reads and checks the configuration, and swaps a good one in. Returns
  // whether it did.
  bool Reload() EXCLUDES(mu_);

  // With drop_bad_series, scrapes leave clashing series out rather than
  // fail: a configuration with them is then taken. Set before the first
  // reload.
  void TakeClashes(bool on) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    takeClashes_ = on;
  }

  // Whether the last load succeeded, and when (seconds since the epoch) the
  // last good one was made.
  bool LastSuccessful() const { return successful_.load(); }
  double LastSuccessTimestamp() const { return successTime_.load(); }

  // The collector of the two status series
  // quillstat_config_last_reload_successful and
  // quillstat_config_last_reload_success_timestamp_seconds.
  std::shared_ptr<const expo::Collector> StatusCollector() const;

 private:
  const std::shared_ptr<collect::Registry> collectors_;
  const std::string path_;
  const std::shared_ptr<collect::HelperPool> helpers_;
  Mutex mu_;  // one reload at a time
  // The file collector in service: the one made at start-up, then the one
  // of the last good reload.
  std::shared_ptr<const collect::FileCollector> current_ GUARDED_BY(mu_);
  std::atomic<bool> successful_{true};
  std::atomic<double> successTime_;
  bool takeClashes_ GUARDED_BY(mu_) = false;
};

}  // namespace quill::app
