#include "collect/registry.h"

#include <mutex>
#include <utility>

#include "base/timefmt.h"

namespace quill::collect {

void Registry::Register(std::shared_ptr<const Metric> m) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  metrics_.push_back(std::move(m));
}

void Registry::Replace(const std::shared_ptr<const Metric>& old, std::shared_ptr<const Metric> with) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  for (auto& m : metrics_) {
    if (m == old) {
      m = std::move(with);
      return;
    }
  }
  metrics_.push_back(std::move(with));
}

std::vector<std::shared_ptr<const Metric>> Registry::GetMetrics() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return metrics_;
}

void Registry::Collect(expo::Sink& sink) const {
  for (const auto& m : GetMetrics()) m->Collect(sink);
}

namespace {

// Presents the registry to the exposition registry.
class registryCollector final : public expo::Collector {
 public:
  explicit registryCollector(std::shared_ptr<const Registry> r) : registry_(std::move(r)) {}
  void Describe(std::vector<expo::Desc>& out) const override { registry_->Describe(out); }
  void Collect(expo::Sink& sink) const override { registry_->Collect(sink); }

 private:
  std::shared_ptr<const Registry> registry_;
};

}  // namespace

void RegisterPrometheus(expo::Registry& promReg, std::shared_ptr<const Registry> registry) {
  auto st = promReg.Register(std::make_shared<registryCollector>(std::move(registry)));
  if (!st) Fatal(st.error().What());
}

}  // namespace quill::collect
