// The exposition data model: descriptors, collected metrics, collectors and
// the exposition registry that gathers them into ordered families. Knows
// nothing of files or HTTP.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace quill::expo {

enum class MetricType { Counter, Gauge, Summary, Untyped, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// A metric descriptor: fully qualified name, help, constant labels (kept
// sorted by label name) and the first construction error, if any.
struct Desc {
  std::string fqName;
  std::string help;
  std::vector<LabelPair> constLabels;
  std::optional<Error> err;
};

// Builds a descriptor and validates it, keeping the first failure:
//   the name must be non-empty valid UTF-8: "%q is not a valid metric name";
//   each label name non-empty, valid UTF-8, not beginning with "__":
//     "%q is not a valid label name for metric %q";
//   name and label values valid UTF-8: "label value %q is not valid UTF-8".
Desc NewDesc(std::string fqName, std::string help, std::vector<LabelPair> constLabels);

// One collected metric: a descriptor with one value of one kind.
struct Metric {
  Desc desc;
  MetricType type = MetricType::Gauge;
  double value = 0;
  bool hasValue = true;
};

// A constant metric without variable labels; fails with the descriptor's
// error when it carries one.
[[nodiscard]] Result<Metric> NewConstMetric(Desc desc, MetricType type, double value);

// Where a collector sends what it collects during one gather. A plain sink
// keeps the metrics in the order sent; a gathering sink hands each one on
// as it arrives and keeps nothing, so a large scrape never holds all its
// metrics at once.
class Sink {
 public:
  Sink() = default;
  explicit Sink(std::function<void(Metric&)> take) : take_(std::move(take)) {}

  void Send(Metric&& m) {
    if (take_) {
      take_(m);
    } else {
      metrics_.push_back(std::move(m));
    }
  }
  // Room for n more metrics (a hint; nothing for a gathering sink).
  void Reserve(size_t n) {
    if (!take_) metrics_.reserve(metrics_.size() + n);
  }
  std::vector<Metric>& metrics() { return metrics_; }

 private:
  std::function<void(Metric&)> take_;
  std::vector<Metric> metrics_;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Sends the descriptors this collector promises; none makes it unchecked.
  virtual void Describe(std::vector<Desc>& out) const {}
  // May be called from several threads at once.
  virtual void Collect(Sink& sink) const = 0;
};

// One series of a family: labels in label-name order and the value.
struct Series {
  std::vector<LabelPair> labels;
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Series> series;
};

struct GatherResult {
  std::vector<Family> families;  // ordered; families without series dropped
  std::optional<Error> error;    // none, the single error, or the combined one
};

// The exposition registry: collectors registered into it are gathered on
// every scrape, with the consistency checks, into ordered families.
class Registry {
 public:
  // A collector that describes nothing is accepted unchecked. One that
  // describes descriptors has them checked: each must be valid, unique in
  // this registry (name and constant label values) and consistent (help and
  // label names) with any other of the same name; the same collector cannot
  // register twice.
  [[nodiscard]] Status Register(std::shared_ptr<const Collector> c);

  // Calls every collector in registration order, checks what they send and
  // returns the ordered families with the recorded errors. Safe to call
  // from several threads at once; no lock is held while collectors run.
  GatherResult Gather() const;

 private:
  struct Entry {
    std::shared_ptr<const Collector> collector;
    // The identities of the descriptors a checked collector declared; null
    // for an unchecked collector.
    std::shared_ptr<const std::unordered_set<std::string>> descIDs;
  };

  mutable std::mutex mu_;
  std::vector<Entry> collectors_;
  std::unordered_set<std::string> descIDs_;    // every checked descriptor
  std::unordered_map<std::string, std::string> dims_;  // name -> help and label names
};

}  // namespace quill::expo
