// The program's own list of collectors. It is registered into the exposition
// registry as one collector that declares no descriptors, so everything it
// sends is checked only when a scrape gathers.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "expo/model.h"

namespace quill::collect {

// A collector of the program: sends zero or more metrics on every scrape.
// Collect may run on several threads at once.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(expo::Sink& sink) const = 0;
};

class Registry {
 public:
  // Appends under the write lock; no duplicate check.
  void Register(std::shared_ptr<const Metric> m);

  // Puts `with` in the place of `old` under the write lock (appends it when
  // `old` is not registered). A scrape that has already taken the list goes
  // on with `old`; the next one sees `with`.
  void Replace(const std::shared_ptr<const Metric>& old, std::shared_ptr<const Metric> with);

  // The current list, taken under the read lock; later registrations do not
  // change a list already returned.
  std::vector<std::shared_ptr<const Metric>> GetMetrics() const;

  // Declares nothing.
  void Describe(std::vector<expo::Desc>& out) const {}

  // Calls every Metric in registration order with the same sink; the lock is
  // not held while they run.
  void Collect(expo::Sink& sink) const;

 private:
  std::vector<std::shared_ptr<const Metric>> metrics_;
  mutable std::shared_mutex mu_;
};

// Registers the registry into the exposition registry as one unchecked
// collector. A refusal is a programming error and ends the process.
void RegisterPrometheus(expo::Registry& promReg, std::shared_ptr<const Registry> registry);

}  // namespace quill::collect
