// Hand-made families for encoder tests. Families refer to their series and
// series to their labels; this holder owns both, the descriptors that
// names and help are read from, and the values of the series, family after
// family, as a gather result holds them.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "expo/model.h"

namespace quill::expo {

class Families {
 public:
  struct SeriesSpec {
    std::vector<LabelPair> labels;
    double value = 0;
  };

  Families& Add(std::string name, std::string help, MetricType type, std::vector<SeriesSpec> specs) {
    const Desc& desc = descs_.emplace_back(name, help, std::span<const LabelPair>());
    std::vector<Series>& series = series_.emplace_back();
    std::vector<double>& values = familyValues_.emplace_back();
    for (SeriesSpec& s : specs) {
      const std::vector<LabelPair>& labels = labels_.emplace_back(std::move(s.labels));
      std::vector<LabelView>& views = views_.emplace_back();
      for (const LabelPair& l : labels) views.push_back(LabelView{l.name, l.value});
      series.push_back(Series{views});
      values.push_back(s.value);
      values_.push_back(s.value);
    }
    list_.push_back(Family{&desc, type, series});
    return *this;
  }
  Families& Gauge(std::string name, std::string help, std::vector<SeriesSpec> specs) {
    return Add(std::move(name), std::move(help), MetricType::Gauge, std::move(specs));
  }

  const std::vector<Family>& list() const { return list_; }
  // The values of every family's series, family after family.
  const std::vector<double>& values() const { return values_; }
  // A list of the one family at position i, and its values.
  std::vector<Family> only(size_t i) const { return {list_.at(i)}; }
  const std::vector<double>& valuesOf(size_t i) const { return familyValues_.at(i); }

 private:
  std::deque<Desc> descs_;  // the families' names and help
  std::deque<std::vector<LabelPair>> labels_;
  std::deque<std::vector<LabelView>> views_;
  std::deque<std::vector<Series>> series_;
  std::deque<std::vector<double>> familyValues_;
  std::vector<Family> list_;
  std::vector<double> values_;
};

}  // namespace quill::expo
