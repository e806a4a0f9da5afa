#include "app/reload.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "collect/config_check.h"
#include "collect/file_collector.h"
#include "config/collector_config.h"
#include "config/file_read.h"
#include "log/log.h"

namespace quill::app {
namespace {

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class ReloadStatus final : public expo::Collector {
 public:
  explicit ReloadStatus(const CollectorReload& r)
      : r_(r),
        ok_(expo::NewDesc("quillstat_config_last_reload_successful",
                          "Whether the last reload of the collector configuration succeeded.", {})),
        when_(expo::NewDesc("quillstat_config_last_reload_success_timestamp_seconds",
                            "Time of the last successful reload of the collector configuration.", {})) {}

  void Collect(expo::Sink& sink) const override {
    if (auto m = expo::NewConstMetricRef(ok_, expo::MetricType::Gauge, r_.LastSuccessful() ? 1 : 0)) {
      sink.Send(std::move(*m));
    }
    if (auto m = expo::NewConstMetricRef(when_, expo::MetricType::Gauge, r_.LastSuccessTimestamp())) {
      sink.Send(std::move(*m));
    }
  }

 private:
  // Held by reference: the CollectorReload must outlive every status collector made from it.
  const CollectorReload& r_;
  const expo::Desc ok_;
  const expo::Desc when_;
};

}  // namespace

CollectorReload::CollectorReload(std::shared_ptr<collect::Registry> collectors,
                                 std::shared_ptr<const collect::FileCollector> current, std::string path,
                                 std::shared_ptr<collect::HelperPool> helpers)
    : collectors_(std::move(collectors)),
      path_(std::move(path)),
      helpers_(std::move(helpers)),
      current_(std::move(current)),
      successTime_(Now()) {}

bool CollectorReload::Reload() {
  MutexLock lk(mu_);
  auto cfg = config::LoadConfig(path_);
  if (!cfg) {
    successful_ = false;
    log::Errorf("Reloading collector configuration from %s failed, the last good one stays in service: %v", path_,
                cfg.error());
    return false;
  }
  // What the configuration checker calls an error would fail every scrape:
  // such a configuration is refused, each error told as the checker tells it.
  auto text = config::detail::ReadWholeFile(path_);
  const auto names = text ? collect::EntityNames::Of(*text) : collect::EntityNames{};
  bool refused = false;
  for (const collect::ConfigProblem& p : collect::SeriesProblems(*cfg, names)) {
    if (!p.error || (takeClashes_ && p.clash)) continue;
    refused = true;
    log::Errorf("Reloading collector configuration from %s failed, the last good one stays in service: %s", path_,
                p.line > 0 ? Sprintf("line %d: %s", p.line, p.text) : p.text);
  }
  if (refused) {
    successful_ = false;
    return false;
  }
  const size_t count = (*cfg)->Entities.size();
  // The new collector decides by the clock the one it replaces decides by.
  auto next = std::make_shared<collect::FileCollector>(std::move(*cfg), current_ ? current_->TimeSource() : nullptr);
  next->ReadWith(helpers_);
  // Errors already logged are not logged again for the reload.
  if (current_) next->LogReadErrorsLike(*current_);
  // The status series say so before the new collector serves: a scrape
  // gathers the file collectors before the status series, so any reply
  // that holds the new configuration's series also holds its status.
  successful_ = true;
  successTime_ = Now();
  collectors_->Replace(current_, next);
  current_ = std::move(next);
  log::Infof("Reloaded collector configuration from %s (%d %s)", path_, count, count == 1 ? "entity" : "entities");
  return true;
}

std::shared_ptr<const expo::Collector> CollectorReload::StatusCollector() const {
  return std::make_shared<ReloadStatus>(*this);
}

}  // namespace quill::app
