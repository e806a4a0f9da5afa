#include "collect/registry.h"

#include <mutex>
#include <utility>

namespace quill::collect {

void Registry::Register(std::shared_ptr<const expo::Collector> c) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  collectors_.push_back(std::move(c));
}

void Registry::Replace(const std::shared_ptr<const expo::Collector>& old, std::shared_ptr<const expo::Collector> with) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  for (auto& c : collectors_) {
    if (c == old) {
      c = std::move(with);
      return;
    }
  }
  collectors_.push_back(std::move(with));
}

std::vector<std::shared_ptr<const expo::Collector>> Registry::GetCollectors() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return collectors_;
}

void Registry::Collect(expo::Sink& sink) const {
  // The list taken may hold the last reference to a collector that a reload
  // has replaced: the sink keeps each one, since what it made of the
  // collector's metrics still refers to the collector's names and help.
  for (auto& c : GetCollectors()) {
    c->Collect(sink);
    sink.Keep(std::move(c));
  }
}

Status RegisterPrometheus(expo::Registry& promReg, std::shared_ptr<const Registry> registry) {
  return promReg.Register(std::move(registry));
}

}  // namespace quill::collect
