// Registration into the exposition registry and gathering: collect from
// every collector, check each metric as it is taken, order the families.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "expo/encode.h"
#include "expo/model.h"

namespace quill::expo {

namespace {

constexpr char kSep = '\xff';

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "Counter";
    case MetricType::Gauge:
      return "Gauge";
    case MetricType::Summary:
      return "Summary";
    case MetricType::Untyped:
      return "Untyped";
    case MetricType::Histogram:
      return "Histogram";
  }
  return "Untyped";
}

// The identity of a descriptor: its name and constant label values.
std::string descID(const Desc& d) {
  std::string id = d.fqName;
  for (const LabelPair& lp : d.constLabels) {
    id += kSep;
    id += lp.value;
  }
  return id;
}

// What must agree between descriptors of one name: help and label names.
std::string descDims(const Desc& d) {
  std::string dims = d.help;
  for (const LabelPair& lp : d.constLabels) {
    dims += kSep;
    dims += lp.name;
  }
  return dims;
}

// Desc{fqName: "x", help: "y", constLabels: {a="b"}, variableLabels: {}}
std::string descText(const Desc& d) {
  std::string s = "Desc{fqName: ";
  AppendQuoted(s, d.fqName);
  s += ", help: ";
  AppendQuoted(s, d.help);
  s += ", constLabels: {";
  for (size_t i = 0; i < d.constLabels.size(); ++i) {
    if (i) s += ',';
    s += d.constLabels[i].name;
    s += '=';
    AppendQuoted(s, d.constLabels[i].value);
  }
  s += "}, variableLabels: {}}";
  return s;
}

void appendDebugValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    AppendSampleValue(out, v);
  }
}

// A series as debugging text: label:{name:"a" value:"b"} gauge:{value:42}
std::string seriesText(const Metric& m) {
  std::string s;
  for (const LabelPair& lp : m.desc.constLabels) {
    if (!s.empty()) s += ' ';
    s += "label:{name:";
    AppendQuoted(s, lp.name);
    s += " value:";
    AppendQuoted(s, lp.value);
    s += '}';
  }
  if (m.hasValue) {
    if (!s.empty()) s += ' ';
    switch (m.type) {
      case MetricType::Counter:
        s += "counter:{value:";
        break;
      case MetricType::Gauge:
        s += "gauge:{value:";
        break;
      case MetricType::Untyped:
        s += "untyped:{value:";
        break;
      case MetricType::Summary:
        s += "summary:{sample_sum:";
        break;
      case MetricType::Histogram:
        s += "histogram:{sample_sum:";
        break;
    }
    appendDebugValue(s, m.value);
    s += '}';
  }
  return s;
}

uint64_t fnvAdd(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

uint64_t seriesHash(std::string_view name, const std::vector<LabelPair>& labels) {
  uint64_t h = 14695981039346656037ULL;
  h = fnvAdd(h, name);
  h = fnvAdd(h, std::string_view(&kSep, 1));
  for (const LabelPair& lp : labels) {
    h = fnvAdd(h, lp.name);
    h = fnvAdd(h, std::string_view(&kSep, 1));
    h = fnvAdd(h, lp.value);
    h = fnvAdd(h, std::string_view(&kSep, 1));
  }
  return h;
}

bool labelNameLess(const LabelPair& a, const LabelPair& b) { return a.name < b.name; }

// Fewer labels first, then label values compared in label-name order.
bool seriesLess(const Series& a, const Series& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    int c = a.labels[i].value.compare(b.labels[i].value);
    if (c != 0) return c < 0;
  }
  return false;
}

bool familyLess(const Family& a, const Family& b) { return a.name < b.name; }

class Gathering {
 public:
  explicit Gathering(size_t expected) {
    familyIndex_.reserve(16);
    seen_.reserve(expected);
  }

  // Checks one metric; keeps it as a series or records why not.
  void Take(Metric& m, const std::unordered_set<std::string>* registered) {
    if (m.desc.err) {
      errors_.push_back(*m.desc.err);
      return;
    }
    if (!m.hasValue) {
      errors_.push_back(Error(Sprintf("empty metric collected: %s", seriesText(m))));
      return;
    }

    const std::string& name = m.desc.fqName;
    size_t fi;
    auto it = familyIndex_.find(name);
    if (it != familyIndex_.end()) {
      fi = it->second;
      const Family& f = families_[fi];
      if (f.help != m.desc.help) {
        errors_.push_back(Error(Sprintf("collected metric %s %s has help %q but should have %q", name, seriesText(m),
                                        m.desc.help, f.help)));
        return;
      }
      if (f.type != m.type) {
        errors_.push_back(
            Error(Sprintf("collected metric %s %s should be a %s", name, seriesText(m), typeName(f.type))));
        return;
      }
    } else {
      fi = families_.size();
      Family f;
      f.name = name;
      f.help = m.desc.help;
      f.type = m.type;
      families_.push_back(std::move(f));
      // The key points into the metric, which stays in place for the whole
      // gather.
      familyIndex_.emplace(std::string_view(name), fi);
    }

    std::vector<LabelPair>& labels = m.desc.constLabels;
    if (!std::is_sorted(labels.begin(), labels.end(), labelNameLess)) {
      std::stable_sort(labels.begin(), labels.end(), labelNameLess);
    }
    if (!checkLabels(m)) return;

    if (registered != nullptr && registered->find(descID(m.desc)) == registered->end()) {
      errors_.push_back(Error(Sprintf("collected metric %s %s with unregistered descriptor %s", name, seriesText(m),
                                      descText(m.desc))));
      return;
    }

    uint64_t h = seriesHash(name, labels);
    auto range = seen_.equal_range(h);
    for (auto s = range.first; s != range.second; ++s) {
      if (s->second.first == fi && families_[fi].series[s->second.second].labels == labels) {
        errors_.push_back(Error(Sprintf("collected metric %q { %s} was collected before with the same name and label values",
                                        name, seriesText(m))));
        return;
      }
    }
    Family& f = families_[fi];
    seen_.emplace(h, std::make_pair(fi, f.series.size()));
    f.series.push_back(Series{std::move(labels), m.value});
  }

  GatherResult Finish() && {
    GatherResult r;
    std::erase_if(families_, [](const Family& f) { return f.series.empty(); });
    for (Family& f : families_) {
      if (f.series.size() > 1 && !std::is_sorted(f.series.begin(), f.series.end(), seriesLess)) {
        std::stable_sort(f.series.begin(), f.series.end(), seriesLess);
      }
    }
    if (!std::is_sorted(families_.begin(), families_.end(), familyLess)) {
      std::sort(families_.begin(), families_.end(), familyLess);
    }
    r.families = std::move(families_);
    if (errors_.size() == 1) {
      r.error = std::move(errors_[0]);
    } else if (errors_.size() > 1) {
      std::string text = Sprintf("%d error(s) occurred:", errors_.size());
      for (const Error& e : errors_) {
        text += "\n* ";
        text += e.What();
      }
      r.error = Error(std::move(text));
    }
    return r;
  }

 private:
  bool checkLabels(const Metric& m) {
    const std::string& name = m.desc.fqName;
    if (!ValidUtf8(name)) {
      errors_.push_back(Error(Sprintf("collected metric %q { %s} has a name that is not valid UTF-8", name, seriesText(m))));
      return false;
    }
    const std::vector<LabelPair>& labels = m.desc.constLabels;
    for (size_t i = 0; i < labels.size(); ++i) {
      const LabelPair& lp = labels[i];
      if (lp.name.empty() || !ValidUtf8(lp.name)) {
        errors_.push_back(
            Error(Sprintf("collected metric %q { %s} has a label with an invalid name: %q", name, seriesText(m), lp.name)));
        return false;
      }
      if (lp.name.starts_with("__")) {
        errors_.push_back(Error(Sprintf("collected metric %q { %s} has a label name with the reserved prefix \"__\": %q",
                                        name, seriesText(m), lp.name)));
        return false;
      }
      if (i > 0 && labels[i - 1].name == lp.name) {
        errors_.push_back(Error(Sprintf("collected metric %q { %s} has two or more labels with the same name: %s", name,
                                        seriesText(m), lp.name)));
        return false;
      }
      if (!ValidUtf8(lp.value)) {
        errors_.push_back(Error(Sprintf("collected metric %q { %s} has a label named %q whose value is not valid UTF-8: %q",
                                        name, seriesText(m), lp.name, lp.value)));
        return false;
      }
    }
    return true;
  }

  std::vector<Family> families_;
  std::unordered_map<std::string_view, size_t> familyIndex_;
  // Series taken so far: hash of name and label pairs -> (family, series).
  std::unordered_multimap<uint64_t, std::pair<size_t, size_t>> seen_;
  std::vector<Error> errors_;
};

}  // namespace

Status Registry::Register(std::shared_ptr<const Collector> c) {
  std::vector<Desc> descs;
  c->Describe(descs);

  std::lock_guard<std::mutex> lk(mu_);
  if (descs.empty()) {
    collectors_.push_back(Entry{std::move(c), nullptr});
    return {};
  }
  for (const Entry& e : collectors_) {
    if (e.collector.get() == c.get()) return Unexpected("duplicate metrics collector registration attempted");
  }
  auto ids = std::make_shared<std::unordered_set<std::string>>();
  std::unordered_map<std::string, std::string> newDims;
  for (const Desc& d : descs) {
    if (d.err) return Unexpected(Sprintf("descriptor %s is invalid: %s", descText(d), d.err->What()));
    std::string id = descID(d);
    if (descIDs_.contains(id)) {
      return Unexpected(Sprintf("descriptor %s already exists with the same fully-qualified name and const label values",
                                descText(d)));
    }
    std::string dims = descDims(d);
    const std::string* known = nullptr;
    if (auto k = dims_.find(d.fqName); k != dims_.end()) known = &k->second;
    if (auto k = newDims.find(d.fqName); k != newDims.end()) known = &k->second;
    if (known != nullptr && *known != dims) {
      return Unexpected(Sprintf("a previously registered descriptor with the same fully-qualified name as %s has "
                                "different label names or a different help string",
                                descText(d)));
    }
    newDims.emplace(d.fqName, std::move(dims));
    ids->insert(std::move(id));
  }
  for (const std::string& id : *ids) descIDs_.insert(id);
  for (auto& [name, dims] : newDims) dims_.emplace(name, std::move(dims));
  collectors_.push_back(Entry{std::move(c), std::move(ids)});
  return {};
}

GatherResult Registry::Gather() const {
  std::vector<Entry> collectors;
  {
    std::lock_guard<std::mutex> lk(mu_);
    collectors = collectors_;
  }

  // Collect in registration order, remembering which collector sent what.
  Sink sink;
  std::vector<size_t> ends;
  ends.reserve(collectors.size());
  for (const Entry& e : collectors) {
    e.collector->Collect(sink);
    ends.push_back(sink.metrics().size());
  }

  std::vector<Metric>& metrics = sink.metrics();
  Gathering g(metrics.size());
  size_t begin = 0;
  for (size_t ci = 0; ci < collectors.size(); ++ci) {
    const std::unordered_set<std::string>* registered = collectors[ci].descIDs.get();
    for (size_t i = begin; i < ends[ci]; ++i) g.Take(metrics[i], registered);
    begin = ends[ci];
  }
  return std::move(g).Finish();
}

}  // namespace quill::expo
