// The program's own list of collectors. It is itself one collector of the
// exposition registry, one that declares no descriptors, so everything its
// collectors send is checked only when a scrape gathers. Its collectors are
// exposition collectors too: there is one collector interface,
// expo::Collector.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/error.h"
#include "expo/model.h"

namespace quill::collect {

class Registry final : public expo::Collector {
 public:
  // Appends under the write lock; no duplicate check.
  void Register(std::shared_ptr<const expo::Collector> c);

  // Puts `with` in the place of `old` under the write lock (appends it when
  // `old` is not registered). A scrape that has already taken the list goes
  // on with `old`; the next one sees `with`.
  void Replace(const std::shared_ptr<const expo::Collector>& old, std::shared_ptr<const expo::Collector> with);

  // The current list, taken under the read lock; later registrations do not
  // change a list already returned.
  std::vector<std::shared_ptr<const expo::Collector>> GetCollectors() const;

  // Declares nothing.
  void Describe(std::vector<expo::Desc>& out) const override {}

  // Calls every collector in registration order with the same sink; the
  // lock is not held while they run. The sink keeps each collector it was
  // called with (Sink::Keep), however soon a replacement comes.
  void Collect(expo::Sink& sink) const override;

 private:
  std::vector<std::shared_ptr<const expo::Collector>> collectors_;
  mutable std::shared_mutex mu_;
};

// Registers the registry into the exposition registry as one unchecked
// collector; the exposition registry's refusal is returned.
[[nodiscard]] Status RegisterPrometheus(expo::Registry& promReg, std::shared_ptr<const Registry> registry);

}  // namespace quill::collect
