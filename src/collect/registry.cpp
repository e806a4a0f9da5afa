#include "collect/registry.h"

#include <utility>

namespace quill::collect {

void Registry::add(Entry e) {
  WriterLock lk(mu_);
  collectors_.push_back(std::move(e));
}

void Registry::replace(const std::shared_ptr<const expo::Collector>& old, Entry with) {
  WriterLock lk(mu_);
  for (auto& e : collectors_) {
    if (e.collector == old) {
      e = std::move(with);
      return;
    }
  }
  collectors_.push_back(std::move(with));
}

std::vector<std::shared_ptr<const expo::Collector>> Registry::GetCollectors() const {
  ReaderLock lk(mu_);
  std::vector<std::shared_ptr<const expo::Collector>> list;
  list.reserve(collectors_.size());
  for (const Entry& e : collectors_) list.push_back(e.collector);
  return list;
}

std::vector<std::shared_ptr<const ReadReportSource>> Registry::GetReadReportSources() const {
  ReaderLock lk(mu_);
  std::vector<std::shared_ptr<const ReadReportSource>> list;
  for (const Entry& e : collectors_) {
    if (e.reports) list.push_back(e.reports);
  }
  return list;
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

Status RegisterPrometheus(expo::Gatherer& promReg, std::shared_ptr<const Registry> registry) {
  return promReg.Register(std::move(registry));
}

}  // namespace quill::collect
