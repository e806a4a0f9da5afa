// Registration into the exposition registry and gathering: collect from
// every collector, check each metric as it is taken, order the families.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "expo/encode.h"
#include "expo/hash.h"
#include "expo/model.h"

namespace quill::expo {

namespace {

constexpr char kSep = '\xff';

// The type's name as the gather's messages write it: "Counter", "Gauge".
std::string typeName(MetricType t) {
  std::string name(TypeWord(t));
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// The identity of a descriptor: its name and constant label values.
std::string descID(std::string_view fqName, std::span<const LabelView> constLabels) {
  std::string id(fqName);
  for (const LabelView& lp : constLabels) {
    id += kSep;
    id += lp.value;
  }
  return id;
}

std::string descID(const Desc& d) { return descID(d.Name(), d.Labels()); }

// What must agree between descriptors of one name: help and label names.
std::string descDims(const Desc& d) {
  std::string dims(d.Help());
  for (const LabelView& lp : d.Labels()) {
    dims += kSep;
    dims += lp.name;
  }
  return dims;
}

// Desc{fqName: "x", help: "y", constLabels: {a="b"}, variableLabels: {}}
std::string descText(std::string_view fqName, std::string_view help, std::span<const LabelView> constLabels) {
  std::string s = "Desc{fqName: ";
  AppendQuoted(s, fqName);
  s += ", help: ";
  AppendQuoted(s, help);
  s += ", constLabels: {";
  for (size_t i = 0; i < constLabels.size(); ++i) {
    if (i) s += ',';
    s += constLabels[i].name;
    s += '=';
    AppendQuoted(s, constLabels[i].value);
  }
  s += "}, variableLabels: {}}";
  return s;
}

std::string descText(const Desc& d) { return descText(d.Name(), d.Help(), d.Labels()); }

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
std::string seriesText(std::span<const LabelView> labels, MetricType type, bool hasValue, double value) {
  std::string s;
  for (const LabelView& lp : labels) {
    if (!s.empty()) s += ' ';
    s += "label:{name:";
    AppendQuoted(s, lp.name);
    s += " value:";
    AppendQuoted(s, lp.value);
    s += '}';
  }
  if (hasValue) {
    if (!s.empty()) s += ' ';
    switch (type) {
      case MetricType::Counter: s += "counter:{value:"; break;
      case MetricType::Gauge: s += "gauge:{value:"; break;
      case MetricType::Untyped: s += "untyped:{value:"; break;
      case MetricType::Summary: s += "summary:{sample_sum:"; break;
      case MetricType::Histogram: s += "histogram:{sample_sum:"; break;
    }
    appendDebugValue(s, value);
    s += '}';
  }
  return s;
}

std::string seriesText(std::span<const LabelView> labels, const Metric& m) {
  return seriesText(labels, m.type, m.hasValue, m.value);
}

// An open-addressing table from a 64-bit hash to a pair of indices, with no
// allocation per entry. Lookups hand every entry of an equal hash to the
// caller, who decides whether it is a match.
class FlatIndex {
 public:
  struct Entry {
    uint64_t hash;
    uint32_t a;
    uint32_t b;
  };

  explicit FlatIndex(size_t expected) { slots_.assign(capacityFor(expected), Entry{0, kEmpty, 0}); }

  // The first entry with this hash for which match(entry) is true, or null.
  template <class Match>
  const Entry* find(uint64_t hash, Match match) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Entry& e = slots_[i];
      if (e.a == kEmpty) return nullptr;
      if (e.hash == hash && match(e)) return &e;
    }
  }

  // Indices beyond 32 bits do not occur: a gather that large would not fit
  // in memory.
  void insert(uint64_t hash, size_t a, size_t b) {
    if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_.size() * 2);
    place(Entry{hash, static_cast<uint32_t>(a), static_cast<uint32_t>(b)});
    ++size_;
  }

  // Lets the table's memory go; the index is not used again.
  void release() {
    std::vector<Entry>().swap(slots_);
    size_ = 0;
  }

  // Room for n more entries without growing on the way.
  void reserve(size_t n) {
    const size_t cap = capacityFor(size_ + n);
    if (cap > slots_.size()) rehash(cap);
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static size_t capacityFor(size_t entries) {
    size_t cap = 16;
    while (cap * 3 < entries * 4) cap <<= 1;
    return cap;
  }

  void place(const Entry& e) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(e.hash) & mask;
    while (slots_[i].a != kEmpty) i = (i + 1) & mask;
    slots_[i] = e;
  }

  void rehash(size_t cap) {
    std::vector<Entry> old(cap, Entry{0, kEmpty, 0});
    old.swap(slots_);
    for (const Entry& e : old) {
      if (e.a != kEmpty) place(e);
    }
  }

  std::vector<Entry> slots_;
  size_t size_ = 0;
};

bool labelNameLess(const LabelView& a, const LabelView& b) { return a.name < b.name; }

// Compares two names as string_view::compare does, eight bytes at a time:
// the names of a gather mostly share a long prefix.
int compareNames(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // The first byte that differs decides: read the words big-endian.
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  return a.substr(i).compare(b.substr(i));
}

// Fewer labels first, then label values compared in label-name order.
bool seriesLess(const Series& a, const Series& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    int c = a.labels[i].value.compare(b.labels[i].value);
    if (c != 0) return c < 0;
  }
  return false;
}

// Puts the n series from `from` in series order, equal ones as they are,
// their values with them.
void sortSeries(std::vector<Series>& series, std::vector<double>& values, size_t from, size_t n) {
  struct Valued {
    Series series;
    double value;
  };
  std::vector<Valued> run;
  run.reserve(n);
  for (size_t i = from; i < from + n; ++i) run.push_back(Valued{series[i], values[i]});
  std::stable_sort(run.begin(), run.end(),
                   [](const Valued& a, const Valued& b) { return seriesLess(a.series, b.series); });
  for (size_t i = 0; i < n; ++i) {
    series[from + i] = run[i].series;
    values[from + i] = run[i].value;
  }
}

}  // namespace

// The shape of a gather whose series were all lent by their collectors and
// passed the checks at once, kept by the Gatherer for the gathers after it:
// a gather whose collectors lend the same descriptors, of the same types,
// in the same order, and send nothing else, has the same families and
// series, and takes this shape with values of its own.
struct LentShape : GatherShape {
  // Of each lent series, in the order sent: its place in series, and its
  // type.
  std::vector<uint32_t> placeOf;
  std::vector<uint8_t> types;
  // What that gather kept (its collectors). A gather takes the shape only
  // when it keeps the very same ones, alive, so that the descriptors it is
  // lent are those the shape's families and series refer to.
  std::vector<std::weak_ptr<const void>> owners;
};

namespace {

// The sink of one gather: checks every metric as it arrives and keeps only
// what the families need, a view of the descriptor's labels and the value
// of each series. Nothing is copied from a lent descriptor.
class Gathering final : public Sink {
 public:
  Gathering(Escaping esc, bool dropBad) : esc_(esc), dropBad_(dropBad), familyIndex_(64), seen_(64) {}

  // The descriptors the collector about to send declared; null for an
  // unchecked collector.
  void Expect(const std::unordered_set<std::string>* registered) {
    others_.push_back(OtherEvent{lentCount(), OtherEvent::kExpect, Metric(), std::nullopt, registered});
    registered_ = registered;
  }

  void Send(Metric&& m) override {
    const Desc& d = m.desc();
    // A descriptor that passed every check when its collector made it, lent
    // unchanged on every scrape and written as it is in every scheme, is
    // only noted: the gather checks such series all at once as it
    // finishes, and takes each the general way only when that check finds
    // any doubt.
    if (!replaying_ && registered_ == nullptr && d.checked && d.checked->plain && m.hasValue && !m.owner()) {
      if (fits_) {
        // As the shape has it: only the value is kept, in its place.
        const LentShape& shape = *fit_;
        const size_t k = fitted_;
        if (k < shape.placeOf.size() && shape.types[k] == static_cast<uint8_t>(m.type) &&
            shape.series[shape.placeOf[k]].desc == &d) {
          values_[shape.placeOf[k]] = m.value;
          ++fitted_;
          return;
        }
        leaveShape();
      }
      lent_.push_back(LentSeries{&d, m.value, m.type});
      return;
    }
    // Anything else: the shape no longer fits.
    if (fits_) leaveShape();
    others_.push_back(OtherEvent{lent_.size(), OtherEvent::kMetric, Metric(m), std::nullopt, nullptr});
    take(m);
  }
  void Fail(Error e) override {
    others_.push_back(OtherEvent{lentCount(), OtherEvent::kFailure, Metric(), e, nullptr});
    errors_.push_back(std::move(e));
  }
  // The result refers to what the owner lent: it keeps the owner.
  void Keep(std::shared_ptr<const void> owner) override { keep_.push_back(std::move(owner)); }
  std::optional<size_t> LeftOut() const override {
    if (!dropBad_) return std::nullopt;
    // How many a general gather would have left out by now: none of the
    // lent series, unless the check finds a doubt; then they are taken the
    // general way from here on. (A gathering is never made const.) Lent
    // series that fit the shape so far leave no doubt: the shape's gather
    // checked them all, and nothing else has come.
    if (!lent_.empty()) const_cast<Gathering*>(this)->settleLent();
    return dropped_.size();
  }

  // Room for a collector of n series that lends its descriptors (the file
  // collector): nothing grows while it sends. While the series fit the
  // shape, they need no room of their own.
  void Reserve(size_t n) override {
    if (fits_) {
      reserved_ += n;
    } else {
      lent_.reserve(lent_.size() + n);
    }
  }

  // The order of an earlier gather of the same registry, to try first.
  void TryOrder(std::shared_ptr<const std::vector<uint32_t>> order) { lastOrder_ = std::move(order); }
  // The shape of an earlier gather of the same registry, to try first.
  void TryShape(std::shared_ptr<const LentShape> shape) {
    fit_ = std::move(shape);
    fits_ = fit_ != nullptr;
    if (fits_) values_.resize(fit_->series.size());
  }

  // sorted: the order the families were sorted into, when that took a
  // sort; else left as it is. made: the shape of this gather, when it is
  // one that later gathers may take.
  GatherResult Finish(std::shared_ptr<const std::vector<uint32_t>>& sorted, std::shared_ptr<const LentShape>& made) && {
    if (fits_) {
      // Every lent series came as the shape has it, and nothing else: the
      // shape is this gather's too, and the values are all its own.
      if (fitted_ == fit_->placeOf.size() && families_.empty() && keepsOwnersOf(*fit_)) {
        GatherResult r;
        r.families = fit_->families;
        r.series = fit_->series;
        r.values = std::move(values_);
        r.shape = std::move(fit_);
        finishErrors(r);
        return r;
      }
      leaveShape();
    }

    // The lent series in name order, each name one family; any doubt, and
    // everything sent is taken again the general way, in the order sent.
    std::vector<uint32_t> lentOrder;
    std::vector<LentFamily> lentFamilies;
    if (!lent_.empty() && !orderLent(lentOrder, lentFamilies, sorted)) {
      lentFamilies.clear();
      replay();
    }
    std::vector<OtherEvent>().swap(others_);

    // Nothing is looked up any more: the indices go before the result is
    // built, so that a scrape's gather never holds both.
    familyIndex_.release();
    seen_.release();
    // Lent series alone, that passed their checks at once, in a gather
    // that failed nothing: later gathers may take this shape.
    std::shared_ptr<GatherShape> shape;
    std::shared_ptr<LentShape> lentShape;
    if (!lent_.empty() && families_.empty() && errors_.empty()) {
      lentShape = std::make_shared<LentShape>();
      lentShape->placeOf.resize(lent_.size());
      lentShape->types.resize(lent_.size());
      shape = lentShape;
    } else {
      shape = std::make_shared<GatherShape>();
    }
    GatherResult r;
    // Family positions in name order; names are unique, so the order is
    // total. Families left without a series are dropped.
    std::vector<uint32_t> order;
    order.reserve(families_.size());
    for (size_t i = 0; i < families_.size(); ++i) {
      if (families_[i].count > 0) order.push_back(static_cast<uint32_t>(i));
    }
    auto nameLess = [this](uint32_t a, uint32_t b) { return families_[a].name < families_[b].name; };
    if (!std::is_sorted(order.begin(), order.end(), nameLess)) {
      // The families mostly come as they did the last time: that order is
      // taken when it holds, checked in one pass.
      if (lent_.empty() && lastOrder_ != nullptr && ordersLive(*lastOrder_, order.size())) {
        order = *lastOrder_;
      } else {
        sortByName(order, [this](uint32_t i) { return families_[i].name; });
        if (lent_.empty()) sorted = std::make_shared<const std::vector<uint32_t>>(order);
      }
    }

    // Each family's series in one run of the flat list, in arrival order,
    // then in series order where they did not arrive that way; the general
    // families and the lent ones merged by name.
    std::vector<uint32_t> next(families_.size());
    size_t total = lent_.size();
    for (uint32_t i : order) total += families_[i].count;
    std::vector<Series>& series = shape->series;
    std::vector<double>& values = r.values;
    series.resize(total);
    values.resize(total);
    shape->families.reserve(order.size() + lentFamilies.size());
    size_t at = 0;
    size_t g = 0;
    size_t l = 0;
    while (g < order.size() || l < lentFamilies.size()) {
      const bool general =
          l == lentFamilies.size() ||
          (g < order.size() && families_[order[g]].name < lent_[lentOrder[lentFamilies[l].from]].desc->Name());
      if (general) {
        const FamilyEntry& f = families_[order[g]];
        next[order[g]] = static_cast<uint32_t>(at);
        shape->families.push_back(Family{f.desc, f.type, std::span<const Series>(series.data() + at, f.count)});
        at += f.count;
        ++g;
      } else {
        const LentFamily& lf = lentFamilies[l];
        Series* begin = series.data() + at;
        for (uint32_t k = lf.from; k < lf.to; ++k) {
          const uint32_t sent = lentOrder[k];
          const LentSeries& ls = lent_[sent];
          if (lentShape) lentShape->placeOf[sent] = static_cast<uint32_t>(at);
          values[at] = ls.value;
          series[at++] = Series{ls.desc->Labels(), ls.desc};
        }
        shape->families.push_back(Family{lent_[lentOrder[lf.from]].desc, lent_[lentOrder[lf.from]].type,
                                         std::span<const Series>(begin, lf.to - lf.from)});
        ++l;
      }
    }
    for (size_t k = 0; k < taken_.size(); ++k) {
      const uint32_t place = next[takenFamily_[k]]++;
      series[place] = taken_[k].series;
      values[place] = taken_[k].value;
    }
    if (lentShape) {
      for (size_t k = 0; k < lent_.size(); ++k) lentShape->types[k] = static_cast<uint8_t>(lent_[k].type);
      lentShape->owners.assign(keep_.begin(), keep_.end());
    }
    std::vector<Taken>().swap(taken_);
    std::vector<LentSeries>().swap(lent_);
    std::unordered_map<uint32_t, std::span<const LabelView>>().swap(writtenKeys_);
    std::vector<uint32_t>().swap(takenFamily_);
    for (const Family& f : shape->families) {
      if (f.series.size() > 1 && !std::is_sorted(f.series.begin(), f.series.end(), seriesLess)) {
        sortSeries(series, values, static_cast<size_t>(f.series.data() - series.data()), f.series.size());
      }
    }

    r.families = shape->families;
    r.series = shape->series;
    r.shape = std::move(shape);
    finishErrors(r);
    if (lentShape) made = std::move(lentShape);
    return r;
  }

 private:
  // How many lent series have come so far.
  size_t lentCount() const { return fits_ ? fitted_ : lent_.size(); }

  // The series no longer fit the shape: those that did are noted as lent
  // series, as if they had come without one.
  void leaveShape() {
    const LentShape& shape = *fit_;
    lent_.reserve(std::max(reserved_, fitted_ + 1));
    for (size_t k = 0; k < fitted_; ++k) {
      const uint32_t place = shape.placeOf[k];
      lent_.push_back(LentSeries{shape.series[place].desc, values_[place], static_cast<MetricType>(shape.types[k])});
    }
    fits_ = false;
    fit_ = nullptr;
    std::vector<double>().swap(values_);
  }

  // Whether this gather keeps just what the shape's gather kept.
  bool keepsOwnersOf(const LentShape& shape) const {
    if (shape.owners.size() != keep_.size()) return false;
    for (size_t i = 0; i < keep_.size(); ++i) {
      if (shape.owners[i].owner_before(keep_[i]) || keep_[i].owner_before(shape.owners[i])) return false;
    }
    return true;
  }

  // The errors, what was dropped and what is kept, into the result.
  void finishErrors(GatherResult& r) {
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
    r.dropped = std::move(dropped_);
    r.keep = std::move(keep_);
  }

  // A series taken the general way, with its value.
  struct Taken {
    Series series;
    double value;
  };

  struct FamilyEntry {
    std::string_view name;
    std::string_view help;
    // The descriptor name and help are of.
    const Desc* desc;
    // The first series' hash and position in taken_. A family's series go
    // into the series index only once it has a second (most families have
    // one series, and then never need it); first is kIndexed from then on.
    uint64_t firstHash;
    MetricType type;
    uint32_t count;
    uint32_t first;
    uint32_t escaped;  // 0: written as named; else 1 + its index in writtenNames_
  };
  static constexpr uint32_t kIndexed = UINT32_MAX;

  // The labels that identify series k of taken_ as written.
  std::span<const LabelView> takenKeyOf(uint32_t k) const {
    if (auto it = writtenKeys_.find(k); it != writtenKeys_.end()) return it->second;
    return taken_[k].series.labels;
  }

  // A family's name as the escaping scheme writes it.
  std::string_view writtenName(const FamilyEntry& f) const {
    return f.escaped == 0 ? f.name : std::string_view(writtenNames_[f.escaped - 1]);
  }

  // Whether order holds every family that has a series (live of them), each
  // once, in name order.
  bool ordersLive(const std::vector<uint32_t>& order, size_t live) const {
    if (order.size() != live) return false;
    for (size_t k = 0; k < order.size(); ++k) {
      const uint32_t i = order[k];
      if (i >= families_.size() || families_[i].count == 0) return false;
      // Names strictly rising: no family twice.
      if (k > 0 && !(families_[order[k - 1]].name < families_[i].name)) return false;
    }
    return true;
  }

  // Sorts positions by name (nameOf(position)), equal names by position.
  // Names mostly share a long prefix ("quill_"), so each is given a key of
  // the eight bytes after the prefix they all share, zero-padded and read
  // big-endian: keys order as the names do, and only equal keys need the
  // names themselves.
  template <class NameOf>
  static void sortByName(std::vector<uint32_t>& order, NameOf nameOf) {
    const std::string_view first = nameOf(order[0]);
    size_t shared = first.size();
    for (uint32_t i : order) {
      const std::string_view n = nameOf(i);
      const size_t upTo = std::min(shared, n.size());
      size_t k = 0;
      while (k < upTo && n[k] == first[k]) ++k;
      shared = k;
    }
    struct Keyed {
      uint64_t key;
      uint32_t index;
    };
    std::vector<Keyed> keys;
    keys.reserve(order.size());
    for (uint32_t i : order) {
      const std::string_view n = nameOf(i);
      uint64_t key = 0;
      for (size_t k = 0; k < 8; ++k) {
        const size_t at = shared + k;
        key = (key << 8) | (at < n.size() ? static_cast<unsigned char>(n[at]) : 0u);
      }
      keys.push_back(Keyed{key, i});
    }
    std::sort(keys.begin(), keys.end(), [&nameOf](const Keyed& a, const Keyed& b) {
      if (a.key != b.key) return a.key < b.key;
      const int c = nameOf(a.index).compare(nameOf(b.index));
      return c != 0 ? c < 0 : a.index < b.index;
    });
    for (size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].index;
  }

  // A series whose descriptor was lent checked and plain, as sent.
  struct LentSeries {
    const Desc* desc;
    double value;
    MetricType type;
  };
  // Anything else sent, a collector's failure or the start of a collector,
  // after how many lent series: what a general gather would take again.
  struct OtherEvent {
    enum KindOf : uint8_t { kMetric, kFailure, kExpect };
    size_t lentBefore;
    KindOf kind;
    Metric metric;
    std::optional<Error> failure;
    const std::unordered_set<std::string>* expect;
  };
  // A run of lentOrder that is one family (its name that of the lent series
  // at from).
  struct LentFamily {
    uint32_t from;
    uint32_t to;
  };

  // Orders the lent series by name into order and groups them into
  // families. False when a general gather might see them otherwise: two
  // of one name that disagree in help or type or are one series, or a name
  // that another series sent has (as written).
  bool orderLent(std::vector<uint32_t>& order, std::vector<LentFamily>& families,
                 std::shared_ptr<const std::vector<uint32_t>>& sorted) const {
    const size_t n = lent_.size();
    auto nameOf = [this](uint32_t i) -> std::string_view { return lent_[i].desc->Name(); };
    // Every lent series once, by name and then as sent; each run of one
    // name a family.
    auto rising = [&](const std::vector<uint32_t>& o) {
      families.clear();
      if (o.size() != n) return false;
      for (size_t k = 0; k < n; ++k) {
        if (o[k] >= n) return false;
        const int c = k == 0 ? -1 : compareNames(nameOf(o[k - 1]), nameOf(o[k]));
        if (c > 0 || (c == 0 && o[k - 1] >= o[k])) return false;
        if (c < 0) {
          families.push_back(LentFamily{static_cast<uint32_t>(k), static_cast<uint32_t>(k + 1)});
        } else {
          families.back().to = static_cast<uint32_t>(k + 1);
        }
      }
      return true;
    };
    // They mostly come as they did the last time: that order is taken when
    // it holds, checked in one pass.
    families.reserve(n);
    if (lastOrder_ != nullptr && rising(*lastOrder_)) {
      order = *lastOrder_;
    } else {
      order.resize(n);
      for (size_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(k);
      if (!rising(order)) {
        sortByName(order, nameOf);
        sorted = std::make_shared<const std::vector<uint32_t>>(order);
        rising(order);
      }
    }

    auto labelsOf = [this](uint32_t i) -> std::span<const LabelView> { return lent_[i].desc->Labels(); };
    auto lentLess = [&](uint32_t a, uint32_t b) {
      return seriesLess(Series{labelsOf(a), nullptr}, Series{labelsOf(b), nullptr});
    };
    for (const LentFamily& f : families) {
      if (f.to - f.from == 1) continue;
      // One family: the help and type of the first sent, and no series
      // twice (plain series are what they hold).
      const LentSeries& first = lent_[order[f.from]];
      for (size_t j = f.from + 1; j < f.to; ++j) {
        const LentSeries& ls = lent_[order[j]];
        if (ls.type != first.type || ls.desc->Help() != first.desc->Help()) return false;
      }
      std::stable_sort(order.begin() + f.from, order.begin() + f.to, lentLess);
      for (size_t a = f.from; a < f.to; ++a) {
        for (size_t b = a + 1; b < f.to && !lentLess(order[a], order[b]); ++b) {
          if (std::ranges::equal(labelsOf(order[a]), labelsOf(order[b]))) return false;
        }
      }
    }

    // A family of the general way (even one left without a series) that is
    // written as a lent name.
    for (const FamilyEntry& f : families_) {
      const std::string_view written = writtenName(f);
      auto at = std::lower_bound(families.begin(), families.end(), written,
                                 [&](const LentFamily& lf, std::string_view w) { return nameOf(order[lf.from]) < w; });
      if (at != families.end() && nameOf(order[at->from]) == written) return false;
    }
    return true;
  }

  // Checks the lent series noted so far; on any doubt, takes everything
  // sent so far again the general way.
  void settleLent() {
    std::vector<uint32_t> order;
    std::vector<LentFamily> families;
    std::shared_ptr<const std::vector<uint32_t>> sorted;
    if (!orderLent(order, families, sorted)) replay();
  }

  // Takes everything sent again, the general way, in the order sent.
  void replay() {
    replaying_ = true;
    families_.clear();
    writtenNames_.clear();
    keys_.clear();
    keyNames_.clear();
    familyIndex_ = FlatIndex(64);
    seen_ = FlatIndex(64);
    taken_.clear();
    writtenKeys_.clear();
    takenFamily_.clear();
    errors_.clear();
    dropped_.clear();
    registered_ = nullptr;
    std::vector<LentSeries> lent;
    lent.swap(lent_);
    size_t next = 0;
    auto takeLent = [&](size_t upTo) {
      for (; next < upTo; ++next) {
        Metric m = Metric::Referring(*lent[next].desc, lent[next].type, lent[next].value);
        take(m);
      }
    };
    for (OtherEvent& o : others_) {
      takeLent(o.lentBefore);
      switch (o.kind) {
        case OtherEvent::kMetric: take(o.metric); break;
        case OtherEvent::kFailure: errors_.push_back(*o.failure); break;
        case OtherEvent::kExpect: registered_ = o.expect; break;
      }
    }
    takeLent(lent.size());
  }

  // A metric that fails a check: its error fails the gather, or, when bad
  // series are dropped, is the reason it was left out.
  void leaveOut(Error e) { (dropBad_ ? dropped_ : errors_).push_back(std::move(e)); }

  // Checks one metric; keeps it as a series or records why not.
  void take(Metric& m) {
    const Desc& desc = m.desc();
    if (desc.err) {
      leaveOut(*desc.err);
      return;
    }
    if (!m.hasValue) {
      leaveOut(Error(Sprintf("empty metric collected: %s", seriesText(desc.Labels(), m))));
      return;
    }
    // A metric that owns its descriptor hands it over to the result once
    // anything refers to it.
    bool kept = false;
    auto keepOwner = [&] {
      if (!kept && m.owner()) {
        keep_.push_back(m.owner());
        kept = true;
      }
    };

    // A descriptor that passed its checks when it was made brings its
    // hashes and needs no second look at its labels. Families are told
    // apart by their names as written: a name outside the classic set is
    // escaped first (unless the scheme keeps it).
    const bool checked = desc.checked.has_value();
    const bool plain = checked ? desc.checked->plain : IsPlainSeries(desc.Name(), desc.Labels());
    std::string escapedName;
    std::string_view written = desc.Name();
    if (!plain && esc_ != Escaping::AllowUtf8 && !IsClassicName(desc.Name())) {
      escapedName = EscapeName(desc.Name(), esc_);
      written = escapedName;
    }
    const uint64_t nameHash =
        checked && written.data() == desc.Name().data() ? desc.checked->nameHash : HashText(written);
    size_t fi;
    const FlatIndex::Entry* known =
        familyIndex_.find(nameHash, [&](const FlatIndex::Entry& e) { return writtenName(families_[e.a]) == written; });
    if (known != nullptr) {
      fi = known->a;
      const FamilyEntry& f = families_[fi];
      if (f.name != desc.Name()) {
        leaveOut(
            Error(Sprintf("collected metric %q { %s} and collected metric %q are both written as %q with escaping %q",
                          desc.Name(), seriesText(desc.Labels(), m), f.name, written, EscapingName(esc_))));
        return;
      }
      if (f.help != desc.Help()) {
        leaveOut(Error(Sprintf("collected metric %s %s has help %q but should have %q", desc.Name(),
                               seriesText(desc.Labels(), m), desc.Help(), f.help)));
        return;
      }
      if (f.type != m.type) {
        leaveOut(Error(Sprintf("collected metric %s %s should be a %s", desc.Name(), seriesText(desc.Labels(), m),
                               typeName(f.type))));
        return;
      }
    } else {
      fi = families_.size();
      uint32_t escaped = 0;
      if (!escapedName.empty()) {
        writtenNames_.push_back(std::move(escapedName));
        escaped = static_cast<uint32_t>(writtenNames_.size());
      }
      families_.push_back(FamilyEntry{desc.Name(), desc.Help(), &desc, 0, m.type, 0, 0, escaped});
      familyIndex_.insert(nameHash, fi, 0);
      keepOwner();
    }
    const std::string_view name = families_[fi].name;

    // Labels in label-name order: descriptors made the usual way have them
    // so already; any other gets a sorted copy of its own.
    std::span<const LabelView> labels = desc.Labels();
    if (!checked) {
      if (!std::is_sorted(labels.begin(), labels.end(), labelNameLess)) {
        auto sorted = std::make_shared<std::vector<LabelView>>(labels.begin(), labels.end());
        std::stable_sort(sorted->begin(), sorted->end(), labelNameLess);
        labels = *sorted;
        keep_.push_back(std::move(sorted));
      }
      if (!checkLabels(name, labels, m)) return;
    }

    if (registered_ != nullptr && registered_->find(descID(name, labels)) == registered_->end()) {
      leaveOut(Error(Sprintf("collected metric %s %s with unregistered descriptor %s", name, seriesText(labels, m),
                             descText(name, families_[fi].help, labels))));
      return;
    }

    // A series is identified by its labels as written, without those of an
    // empty value (a scraper sees no such label).
    std::span<const LabelView> key = labels;
    uint64_t h;
    if (plain) {
      h = checked ? desc.checked->seriesHash : SeriesHash(nameHash, labels);
    } else {
      if (!writtenKey(name, labels, m)) return;
      key = keys_.back();
      h = SeriesHash(nameHash, key);
    }
    FamilyEntry& fam = families_[fi];
    if (fam.count > 0 && fam.first != kIndexed) {
      // The family's second series: its first goes into the index now.
      seen_.insert(fam.firstHash, fi, fam.first);
      fam.first = kIndexed;
    }
    const FlatIndex::Entry* before = fam.count == 0 ? nullptr : seen_.find(h, [&](const FlatIndex::Entry& e) {
      return e.a == fi && std::ranges::equal(takenKeyOf(e.b), key);
    });
    if (before != nullptr) {
      const Taken& earlier = taken_[before->b];
      if (std::ranges::equal(earlier.series.labels, labels)) {
        leaveOut(Error(Sprintf("collected metric %q { %s} was collected before with the same name and label values",
                               name, seriesText(labels, m))));
      } else {
        leaveOut(
            Error(Sprintf("collected metric %q { %s} is written as the same series as { %s} collected before "
                          "(escaping %q; a label with an empty value counts as absent)",
                          name, seriesText(labels, m), seriesText(earlier.series.labels, m.type, true, earlier.value),
                          EscapingName(esc_))));
      }
      return;
    }
    keepOwner();
    if (fam.count == 0) {
      fam.firstHash = h;
      fam.first = static_cast<uint32_t>(taken_.size());
    } else {
      seen_.insert(h, fi, taken_.size());
    }
    // A checked descriptor lent by its collector comes back on every scrape:
    // the encoders keep its fixed text.
    taken_.push_back(Taken{Series{labels, checked && !m.owner() ? &desc : nullptr}, m.value});
    if (!plain) writtenKeys_.emplace(static_cast<uint32_t>(taken_.size() - 1), key);
    takenFamily_.push_back(static_cast<uint32_t>(fi));
    ++fam.count;
  }

  // The labels of a series as the escaping scheme writes them, in written
  // name order, without those of an empty value, kept in keys_. Records an
  // error and returns false when a label name becomes reserved once written,
  // or two label names are written alike.
  bool writtenKey(std::string_view name, std::span<const LabelView> labels, const Metric& m) {
    struct WrittenLabel {
      std::string name;
      size_t index;
    };
    std::vector<WrittenLabel> written;
    written.reserve(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
      std::string w = EscapeLabelName(labels[i].name, esc_);
      if (w.starts_with("__") && w != labels[i].name) {
        leaveOut(
            Error(Sprintf("collected metric %q { %s} has a label %q that is written as %q with escaping %q, "
                          "with the reserved prefix \"__\"",
                          name, seriesText(labels, m), labels[i].name, w, EscapingName(esc_))));
        return false;
      }
      written.push_back(WrittenLabel{std::move(w), i});
    }
    std::stable_sort(written.begin(), written.end(),
                     [](const WrittenLabel& a, const WrittenLabel& b) { return a.name < b.name; });
    for (size_t i = 1; i < written.size(); ++i) {
      if (written[i].name == written[i - 1].name) {
        leaveOut(
            Error(Sprintf("collected metric %q { %s} has labels %q and %q that are both written as %q "
                          "with escaping %q",
                          name, seriesText(labels, m), labels[written[i - 1].index].name, labels[written[i].index].name,
                          written[i].name, EscapingName(esc_))));
        return false;
      }
    }
    std::vector<LabelView>& key = keys_.emplace_back();
    key.reserve(written.size());
    for (WrittenLabel& w : written) {
      const std::string_view value = labels[w.index].value;
      if (!value.empty()) key.push_back(LabelView{keyNames_.emplace_back(std::move(w.name)), value});
    }
    return true;
  }

  bool checkLabels(std::string_view name, std::span<const LabelView> labels, const Metric& m) {
    if (!ValidUtf8(name)) {
      leaveOut(
          Error(Sprintf("collected metric %q { %s} has a name that is not valid UTF-8", name, seriesText(labels, m))));
      return false;
    }
    for (size_t i = 0; i < labels.size(); ++i) {
      const LabelView& lp = labels[i];
      if (lp.name.empty() || !ValidUtf8(lp.name)) {
        leaveOut(Error(Sprintf("collected metric %q { %s} has a label with an invalid name: %q", name,
                               seriesText(labels, m), lp.name)));
        return false;
      }
      if (lp.name.starts_with("__")) {
        leaveOut(Error(Sprintf("collected metric %q { %s} has a label name with the reserved prefix \"__\": %q", name,
                               seriesText(labels, m), lp.name)));
        return false;
      }
      if (i > 0 && labels[i - 1].name == lp.name) {
        leaveOut(Error(Sprintf("collected metric %q { %s} has two or more labels with the same name: %s", name,
                               seriesText(labels, m), lp.name)));
        return false;
      }
      if (!ValidUtf8(lp.value)) {
        leaveOut(Error(Sprintf("collected metric %q { %s} has a label named %q whose value is not valid UTF-8: %q",
                               name, seriesText(labels, m), lp.name, lp.value)));
        return false;
      }
    }
    return true;
  }

  const Escaping esc_;
  const bool dropBad_;
  std::shared_ptr<const std::vector<uint32_t>> lastOrder_;
  // The shape tried, while every series so far fits it (fits_): how many
  // lent series fitted, the room asked for meanwhile, and their values in
  // the shape's places.
  std::shared_ptr<const LentShape> fit_;
  bool fits_ = false;
  size_t fitted_ = 0;
  size_t reserved_ = 0;
  std::vector<double> values_;
  // The lent series noted so far, as sent; everything else sent, for a
  // general gather taken again.
  std::vector<LentSeries> lent_;
  std::vector<OtherEvent> others_;
  bool replaying_ = false;
  const std::unordered_set<std::string>* registered_ = nullptr;
  std::vector<FamilyEntry> families_;
  // Escaped family names and written series keys, for the checks.
  std::deque<std::string> writtenNames_;
  std::deque<std::vector<LabelView>> keys_;
  // The written label names the keys refer to (a deque never moves them).
  std::deque<std::string> keyNames_;
  // Families by the hash of their name -> family.
  FlatIndex familyIndex_;
  // Series taken so far, in arrival order, with their families.
  std::vector<Taken> taken_;
  // The written labels of the series taken whose labels are not written
  // as they are (the others' are their own labels), by position in taken_.
  std::unordered_map<uint32_t, std::span<const LabelView>> writtenKeys_;
  std::vector<uint32_t> takenFamily_;
  // Series taken so far of the families that have more than one: hash of
  // name and label pairs -> (family, series).
  FlatIndex seen_;
  std::vector<std::shared_ptr<const void>> keep_;
  std::vector<Error> errors_;
  std::vector<Error> dropped_;
};

}  // namespace

Status Gatherer::Register(std::shared_ptr<const Collector> c) {
  std::vector<Desc> descs;
  c->Describe(descs);

  MutexLock lk(mu_);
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
      return Unexpected(Sprintf(
          "descriptor %s already exists with the same fully-qualified name and const label values", descText(d)));
    }
    std::string dims = descDims(d);
    const std::string* known = nullptr;
    if (auto k = dims_.find(std::string(d.Name())); k != dims_.end()) known = &k->second;
    if (auto k = newDims.find(std::string(d.Name())); k != newDims.end()) known = &k->second;
    if (known != nullptr && *known != dims) {
      return Unexpected(
          Sprintf("a previously registered descriptor with the same fully-qualified name as %s has "
                  "different label names or a different help string",
                  descText(d)));
    }
    newDims.emplace(d.Name(), std::move(dims));
    ids->insert(std::move(id));
  }
  for (const std::string& id : *ids) descIDs_.insert(id);
  for (auto& [name, dims] : newDims) dims_.emplace(name, std::move(dims));
  collectors_.push_back(Entry{std::move(c), std::move(ids)});
  return {};
}

GatherResult Gatherer::Gather(Escaping esc, std::chrono::steady_clock::time_point deadline, bool dropBad) const {
  std::vector<Entry> collectors;
  {
    MutexLock lk(mu_);
    collectors = collectors_;
  }

  // Collect in registration order; every metric is checked as it arrives,
  // against the descriptors of the collector that sent it.
  Gathering g(esc, dropBad);
  g.SetDeadline(deadline);
  std::shared_ptr<const LentShape> tried;
  {
    MutexLock lk(orderMu_);
    g.TryOrder(order_);
    tried = shape_;
  }
  g.TryShape(tried);
  for (const Entry& e : collectors) {
    g.Expect(e.descIDs.get());
    e.collector->Collect(g);
  }
  // The collectors lent their descriptors to the result.
  for (Entry& e : collectors) g.Keep(std::move(e.collector));
  std::shared_ptr<const std::vector<uint32_t>> sorted;
  std::shared_ptr<const LentShape> made;
  GatherResult r = std::move(g).Finish(sorted, made);
  if (sorted || made || (tried && r.shape != tried && !r.error)) {
    // The next gather tries this order and this shape first. A shape that
    // no longer fits goes, unless the gather failed (its collectors may
    // have sent only part of their series).
    MutexLock lk(orderMu_);
    if (sorted) order_ = std::move(sorted);
    if (made) {
      shape_ = std::move(made);
    } else if (tried && r.shape != tried && !r.error && shape_ == tried) {
      shape_ = nullptr;
    }
  }
  return r;
}

std::shared_ptr<const GatherResult> Gatherer::GatherShared(Escaping esc, std::chrono::steady_clock::time_point deadline,
                                                           bool dropBad) const {
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    return std::make_shared<const GatherResult>(Gather(esc, deadline, dropBad));
  }
  const size_t lane = static_cast<size_t>(esc) * 2 + (dropBad ? 1 : 0);
  return gatherShared(lane, esc, dropBad);
}

std::shared_ptr<const GatherResult> Gatherer::gatherShared(size_t i, Escaping esc, bool dropBad) const {
  MutexLock lk(readMu_);
  ReadLane& lane = lanes_.at(i);
  if (!lane.running) {
    // No read of this kind is under way: this scrape reads at once.
    lane.running = true;
    lk.Unlock();
    struct Ender {
      const Gatherer& reg;
      size_t lane;
      ~Ender() { reg.endRead(lane); }
    } end{*this, i};
    return std::make_shared<const GatherResult>(Gather(esc, std::chrono::steady_clock::time_point::max(), dropBad));
  }
  // A read is under way: this scrape joins the next one.
  if (!lane.next) lane.next = std::make_shared<PendingRead>();
  std::shared_ptr<PendingRead> p = lane.next;
  const bool reads = p->joined++ == 0;  // the first to join does the read
  if (!reads) {
    while (!p->done) readCv_.Wait(readMu_);
    if (p->failed) std::rethrow_exception(p->failed);
    return p->result;
  }
  while (!p->begun) readCv_.Wait(readMu_);
  lk.Unlock();
  std::shared_ptr<const GatherResult> r;
  std::exception_ptr failed;
  try {
    r = std::make_shared<const GatherResult>(Gather(esc, std::chrono::steady_clock::time_point::max(), dropBad));
  } catch (...) {
    failed = std::current_exception();
  }
  lk.Lock();
  p->result = r;
  p->failed = failed;
  p->done = true;
  readCv_.NotifyAll();
  lk.Unlock();
  endRead(i);
  if (failed) std::rethrow_exception(failed);
  return r;
}

void Gatherer::endRead(size_t i) const {
  MutexLock lk(readMu_);
  ReadLane& lane = lanes_[i];  // i was checked by gatherShared
  if (lane.next) {
    // The lane stays taken: the read that scrapes joined begins now.
    lane.next->begun = true;
    lane.next = nullptr;
    readCv_.NotifyAll();
  } else {
    lane.running = false;
  }
}

size_t Gatherer::WaitingForRead() const {
  MutexLock lk(readMu_);
  size_t n = 0;
  for (const ReadLane& l : lanes_) {
    if (l.next) n += l.next->joined;
  }
  return n;
}

}  // namespace quill::expo
