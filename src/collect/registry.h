// The program's own list of collectors. It is itself one collector of the
// exposition registry, one that declares no descriptors, so everything its
// collectors send is checked only when a scrape gathers. Its collectors are
// exposition collectors too: there is one collector interface,
// expo::Collector. A collector that also reports its reads
// (ReadReportSource) is known as such from the type it is registered with.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "collect/read_report.h"
#include "expo/model.h"

namespace quill::collect {

class Registry final : public expo::Collector {
 public:
  // Appends under the write lock; no duplicate check.
  template <class C>
  void Register(std::shared_ptr<C> c) {
    add(entryOf(std::move(c)));
  }

  // Puts `with` in the place of `old` under the write lock (appends it when
  // `old` is not registered). A scrape that has already taken the list goes
  // on with `old`; the next one sees `with`.
  template <class C>
  void Replace(const std::shared_ptr<const expo::Collector>& old, std::shared_ptr<C> with) {
    replace(old, entryOf(std::move(with)));
  }

  // The current list, taken under the read lock; later registrations do not
  // change a list already returned.
  std::vector<std::shared_ptr<const expo::Collector>> GetCollectors() const;
  // The collectors of the current list that report their reads, in
  // registration order.
  std::vector<std::shared_ptr<const ReadReportSource>> GetReadReportSources() const;

  // Declares nothing.
  void Describe(std::vector<expo::Desc>& out) const override {}

  // Calls every collector in registration order with the same sink; the
  // lock is not held while they run. The sink keeps each collector it was
  // called with (Sink::Keep), however soon a replacement comes.
  void Collect(expo::Sink& sink) const override;

 private:
  // A registered collector, and the same object as the reporter of its
  // reads when its type is one (else null).
  struct Entry {
    std::shared_ptr<const expo::Collector> collector;
    std::shared_ptr<const ReadReportSource> reports;
  };
  template <class C>
  static Entry entryOf(std::shared_ptr<C> c) {
    static_assert(std::is_base_of_v<expo::Collector, C>, "a collector is an expo::Collector");
    Entry e;
    if constexpr (std::is_base_of_v<ReadReportSource, C>) e.reports = c;
    e.collector = std::move(c);
    return e;
  }
  void add(Entry e) EXCLUDES(mu_);
  void replace(const std::shared_ptr<const expo::Collector>& old, Entry with) EXCLUDES(mu_);

  mutable SharedMutex mu_;
  std::vector<Entry> collectors_ GUARDED_BY(mu_);
};

// Registers the registry into the exposition registry as one unchecked
// collector; the exposition registry's refusal is returned.
[[nodiscard]] Status RegisterPrometheus(expo::Gatherer& promReg, std::shared_ptr<const Registry> registry);

}  // namespace quill::collect
