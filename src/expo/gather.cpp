// Registration into the exposition registry and gathering: collect from
// every collector, check each metric as it is taken, order the families.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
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
std::string descID(std::string_view fqName, const std::vector<LabelPair>& constLabels) {
  std::string id(fqName);
  for (const LabelPair& lp : constLabels) {
    id += kSep;
    id += lp.value;
  }
  return id;
}

std::string descID(const Desc& d) { return descID(d.fqName, d.constLabels); }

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

uint64_t hashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

uint64_t mixHash(uint64_t h, uint64_t v) {
  // The combination step of boost::hash_combine, widened to 64 bits.
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 12) + (h >> 4));
}

// A series' identity as a hash: its family's name hash and the label pairs.
uint64_t seriesHash(uint64_t nameHash, const std::vector<LabelPair>& labels) {
  uint64_t h = nameHash;
  for (const LabelPair& lp : labels) {
    h = mixHash(h, hashText(lp.name));
    h = mixHash(h, hashText(lp.value));
  }
  return h;
}

// An open-addressing table from a 64-bit hash to a pair of indices, with no
// allocation per entry. Lookups hand every entry of an equal hash to the
// caller, who decides whether it is a match.
class flatIndex {
 public:
  struct entry {
    uint64_t hash;
    uint32_t a;
    uint32_t b;
  };

  explicit flatIndex(size_t expected) {
    size_t cap = 16;
    while (cap * 3 < expected * 4) cap <<= 1;
    slots_.assign(cap, entry{0, kEmpty, 0});
  }

  // The first entry with this hash for which match(entry) is true, or null.
  template <class Match>
  const entry* find(uint64_t hash, Match match) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const entry& e = slots_[i];
      if (e.a == kEmpty) return nullptr;
      if (e.hash == hash && match(e)) return &e;
    }
  }

  // Indices beyond 32 bits do not occur: a gather that large would not fit
  // in memory.
  void insert(uint64_t hash, size_t a, size_t b) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    place(entry{hash, static_cast<uint32_t>(a), static_cast<uint32_t>(b)});
    ++size_;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  void place(const entry& e) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(e.hash) & mask;
    while (slots_[i].a != kEmpty) i = (i + 1) & mask;
    slots_[i] = e;
  }

  void grow() {
    std::vector<entry> old(slots_.size() * 2, entry{0, kEmpty, 0});
    old.swap(slots_);
    for (const entry& e : old) {
      if (e.a != kEmpty) place(e);
    }
  }

  std::vector<entry> slots_;
  size_t size_ = 0;
};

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
  explicit Gathering(size_t expected) : familyIndex_(expected), seen_(expected) {}

  // Checks one metric; keeps it as a series or records why not. The metric
  // is used up: its name, help and labels move into the result.
  void Take(Metric& m, const std::unordered_set<std::string>* registered) {
    if (m.desc.err) {
      errors_.push_back(*m.desc.err);
      return;
    }
    if (!m.hasValue) {
      errors_.push_back(Error(Sprintf("empty metric collected: %s", seriesText(m))));
      return;
    }

    const uint64_t nameHash = hashText(m.desc.fqName);
    size_t fi;
    const flatIndex::entry* known =
        familyIndex_.find(nameHash, [&](const flatIndex::entry& e) { return families_[e.a].name == m.desc.fqName; });
    if (known != nullptr) {
      fi = known->a;
      const Family& f = families_[fi];
      if (f.help != m.desc.help) {
        errors_.push_back(Error(Sprintf("collected metric %s %s has help %q but should have %q", m.desc.fqName,
                                        seriesText(m), m.desc.help, f.help)));
        return;
      }
      if (f.type != m.type) {
        errors_.push_back(
            Error(Sprintf("collected metric %s %s should be a %s", m.desc.fqName, seriesText(m), typeName(f.type))));
        return;
      }
    } else {
      fi = families_.size();
      Family f;
      f.name = std::move(m.desc.fqName);
      f.help = std::move(m.desc.help);
      f.type = m.type;
      families_.push_back(std::move(f));
      familyIndex_.insert(nameHash, fi, 0);
    }
    const std::string& name = families_[fi].name;

    std::vector<LabelPair>& labels = m.desc.constLabels;
    if (!std::is_sorted(labels.begin(), labels.end(), labelNameLess)) {
      std::stable_sort(labels.begin(), labels.end(), labelNameLess);
    }
    if (!checkLabels(name, m)) return;

    if (registered != nullptr && registered->find(descID(name, labels)) == registered->end()) {
      Desc d;
      d.fqName = name;
      d.help = families_[fi].help;
      d.constLabels = labels;
      errors_.push_back(Error(Sprintf("collected metric %s %s with unregistered descriptor %s", name, seriesText(m),
                                      descText(d))));
      return;
    }

    const uint64_t h = seriesHash(nameHash, labels);
    const bool duplicate = seen_.find(h, [&](const flatIndex::entry& e) {
      return e.a == fi && families_[fi].series[e.b].labels == labels;
    }) != nullptr;
    if (duplicate) {
      errors_.push_back(Error(Sprintf("collected metric %q { %s} was collected before with the same name and label values",
                                      name, seriesText(m))));
      return;
    }
    Family& f = families_[fi];
    seen_.insert(h, fi, f.series.size());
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
    if (std::is_sorted(families_.begin(), families_.end(), familyLess)) {
      r.families = std::move(families_);
    } else {
      // Sorting positions moves nothing but integers; each family moves
      // once, into its place. Names are unique, so the order is total.
      std::vector<uint32_t> order(families_.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
      std::sort(order.begin(), order.end(),
                [this](uint32_t a, uint32_t b) { return families_[a].name < families_[b].name; });
      r.families.reserve(families_.size());
      for (uint32_t i : order) r.families.push_back(std::move(families_[i]));
    }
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
  bool checkLabels(const std::string& name, const Metric& m) {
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
  // Families by the hash of their name -> family.
  flatIndex familyIndex_;
  // Series taken so far: hash of name and label pairs -> (family, series).
  flatIndex seen_;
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

  // Collect in registration order; every metric is checked as it arrives,
  // against the descriptors of the collector that sent it.
  Gathering g(64);
  const std::unordered_set<std::string>* registered = nullptr;
  Sink sink([&g, &registered](Metric& m) { g.Take(m, registered); });
  for (const Entry& e : collectors) {
    registered = e.descIDs.get();
    e.collector->Collect(sink);
  }
  return std::move(g).Finish();
}

}  // namespace quill::expo
