// The exposition data model: descriptors, collected metrics, collectors and
// the exposition registry that gathers them into ordered families. Knows
// nothing of files or HTTP.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "expo/escape.h"

namespace quill::expo {

enum class MetricType { Counter, Gauge, Summary, Untyped, Histogram };

// The type's word as the text format's TYPE line writes it: "counter",
// "gauge", "summary", "untyped", "histogram".
std::string_view TypeWord(MetricType t);

// A label as a descriptor holds it: views of texts the descriptor keeps.
struct LabelView {
  std::string_view name;
  std::string_view value;
  friend bool operator==(const LabelView&, const LabelView&) = default;
};

// A label with texts of its own, as descriptors are made of.
struct LabelPair {
  LabelPair() = default;
  LabelPair(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  explicit LabelPair(const LabelView& l) : name(l.name), value(l.value) {}
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// The fixed part of a descriptor's lines in the text format, in each
// escaping scheme, made when a reply in that scheme first asks for it and
// kept for the descriptor's life. Each text holds the family head up to its
// type word ("# HELP ... \n# TYPE name ") and the series line up to its
// value ("name{a=\"b\"} "); and the bytes of its family in protocol-buffer
// forms, by kind and scheme. Filled by one thread or several at once; a
// copy starts empty (what is copied may then be changed).
class FixedText {
 public:
  struct Text {
    std::string_view head;
    std::string_view series;
  };
  FixedText() = default;
  ~FixedText();
  FixedText(const FixedText&) {}
  FixedText& operator=(const FixedText& other);
  FixedText(FixedText&&) noexcept {}
  FixedText& operator=(FixedText&& other) noexcept { return *this = static_cast<const FixedText&>(other); }

  // The text of scheme esc, made by make(head, series) the first time.
  template <class Make>
  Text Get(Escaping esc, Make make) const {
    const auto key = static_cast<uint8_t>(kTextKey + static_cast<size_t>(esc));
    if (const char* node = find(key)) return read(nodeBytes(node));
    std::string head, series;
    make(head, series);
    return read(nodeBytes(pushText(key, head, series)));
  }

  // Kinds of protocol-buffer bytes kept: one per metric type (the family's
  // type and its value field).
  static constexpr size_t kBytesKinds = 5;
  // The bytes of kind (below kBytesKinds) in scheme esc, made by
  // make(bytes) the first time. Kept in the list with the texts, so that a
  // descriptor keeps only the kinds and schemes that replies asked for.
  template <class Make>
  std::string_view GetBytes(size_t kind, Escaping esc, Make make) const {
    const auto key = static_cast<uint8_t>(kind * 4 + static_cast<size_t>(esc));
    if (const char* node = find(key)) return nodeBytes(node);
    std::string bytes;
    make(bytes);
    return nodeBytes(push(key, bytes));
  }

 private:
  // Keys of the texts, after those of the bytes.
  static constexpr uint8_t kTextKey = kBytesKinds * 4;
  void clear();
  // The list: a node holds its length, its key, the next node, then its
  // bytes (a text's two lengths and its two parts, or protocol-buffer
  // bytes). One list for both, so that a descriptor no reply has asked
  // for keeps one pointer.
  static constexpr size_t kNodeLen = 0;
  static constexpr size_t kNodeKey = 4;
  static constexpr size_t kNodeNext = 8;
  static constexpr size_t kNodeBytes = 16;
  const char* find(uint8_t key) const {
    for (const char* node = list_.load(std::memory_order_acquire); node != nullptr;) {
      if (static_cast<uint8_t>(node[kNodeKey]) == key) return node;
      std::memcpy(&node, node + kNodeNext, sizeof node);
    }
    return nullptr;
  }
  static char* newNode(uint8_t key, size_t len);
  static const char* pushNode(std::atomic<char*>& list, char* node);
  const char* push(uint8_t key, std::string_view bytes) const;
  const char* pushText(uint8_t key, std::string_view head, std::string_view series) const;
  static std::string_view nodeBytes(const char* node) {
    uint32_t len;
    std::memcpy(&len, node + kNodeLen, sizeof len);
    return std::string_view(node + kNodeBytes, len);
  }
  static Text read(std::string_view blob) {
    uint32_t lens[2];
    std::memcpy(lens, blob.data(), sizeof lens);
    const char* text = blob.data() + sizeof lens;
    return Text{std::string_view(text, lens[0]), std::string_view(text + lens[0], lens[1])};
  }
  mutable std::atomic<char*> list_{nullptr};
};

// Where the blocks of many descriptors lie, one after the other in chunks
// that its owner (a collector that keeps a table of descriptors) holds: a
// block made here has no allocator's header or rounding of its own, and a
// label's name or value equal to that of the descriptor made just before
// is that descriptor's text, not a copy. A descriptor made here never frees
// its block; a copy of it gets a block of its own, so descriptors keep
// their value semantics. The arena outlives every descriptor made in it
// and never moves what it holds.
class DescArena {
 public:
  DescArena() = default;
  DescArena(const DescArena&) = delete;
  DescArena& operator=(const DescArena&) = delete;
  ~DescArena();

  // The bytes its chunks hold, for tests and measurements.
  size_t Held() const { return held_; }

 private:
  friend struct Desc;
  // Room for n bytes, aligned for LabelView.
  char* take(size_t n);

  // Each chunk is the pointer to the one before it, then its blocks.
  char* chunks_ = nullptr;
  char* at_ = nullptr;
  size_t left_ = 0;
  size_t held_ = 0;
  // The labels of the descriptor made last, whose texts the next may take.
  const LabelView* last_ = nullptr;
  size_t lastCount_ = 0;
};

// A descriptor's construction error: none on a valid descriptor, which
// then keeps one null pointer; else the error, shared by its copies.
class DescError {
 public:
  DescError() = default;
  DescError(const DescError& other) : p_(other.p_ != nullptr ? new Shared(*other.p_) : nullptr) {}
  DescError(DescError&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  DescError& operator=(const DescError& other) {
    if (this != &other) *this = DescError(other);
    return *this;
  }
  DescError& operator=(DescError&& other) noexcept {
    if (this != &other) {
      delete p_;
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  DescError& operator=(std::shared_ptr<const Error> e) {
    Shared* held = e ? new Shared(std::move(e)) : nullptr;
    delete p_;
    p_ = held;
    return *this;
  }
  ~DescError() { delete p_; }

  explicit operator bool() const { return p_ != nullptr; }
  const Error& operator*() const { return **p_; }
  const Error* operator->() const { return p_->get(); }

 private:
  using Shared = std::shared_ptr<const Error>;
  Shared* p_ = nullptr;
};

// A metric descriptor: fully qualified name, help, constant labels (kept
// sorted by label name) and the first construction error, if any. The name,
// help and labels lie in one block, read through Name(), Help() and
// Labels(); they are set when the descriptor is made, never edited. Each
// label value is followed by a NUL, so that a value may name a file. The
// block is the descriptor's own, or lies in an arena (see DescArena).
struct Desc {
  Desc() = default;
  // A descriptor of these texts, as they are: neither checked nor sorted
  // (NewDesc does both). With an arena, its block lies there.
  Desc(std::string_view fqName, std::string_view help, std::span<const LabelPair> constLabels,
       DescArena* arena = nullptr);
  Desc(std::string_view fqName, std::string_view help, std::span<const LabelView> constLabels,
       DescArena* arena = nullptr);
  // A copy has a block of its own, wherever the original's lies.
  Desc(const Desc& other);
  Desc& operator=(const Desc& other);
  Desc(Desc&& other) noexcept;
  Desc& operator=(Desc&& other) noexcept;
  ~Desc();

  std::string_view Name() const { return std::string_view(block_, nameLen_); }
  std::string_view Help() const { return std::string_view(block_ + nameLen_, helpLen_); }
  std::span<const LabelView> Labels() const {
    return block_ != nullptr
               ? std::span<const LabelView>(reinterpret_cast<const LabelView*>(block_ + labelsAt_), count_)
               : std::span<const LabelView>();
  }
  // Whether its block lies in an arena.
  bool InArena() const { return checked.inArena_; }

 private:
  // The block: the texts (the name, the help, and each label's name and
  // value that it does not share), then the labels, at labelsAt_. Its
  // lengths are kept here, so that the checks of a scrape that compare
  // texts by address need not reach it.
  template <class Label>
  void build(std::string_view fqName, std::string_view help, std::span<const Label> labels, DescArena* arena);
  char* block_ = nullptr;
  uint32_t nameLen_ = 0;
  uint32_t helpLen_ = 0;
  uint32_t count_ = 0;
  uint32_t labelsAt_ = 0;

 public:
  // Empty on a valid descriptor: a collector may keep many.
  DescError err;

  // Set by NewDesc on a descriptor that passed every check, with the hashes
  // a gather indexes it by, so that gathering need not check or hash it
  // again on every scrape. A descriptor changed after NewDesc is made
  // afresh, never edited.
  struct Checked {
    uint64_t nameHash;
    uint64_t seriesHash;
    // The name and every label name fit their classic sets (so they are
    // written as they are in every escaping scheme) and no label value is
    // empty: the series is identified by exactly what it holds.
    bool plain;
    bool present = true;
  };
  // Absent until NewDesc sets it. The room its hashes leave holds its flags
  // and whether the descriptor's block lies in an arena, which copying or
  // setting a slot leaves as it is.
  class CheckedSlot {
   public:
    CheckedSlot() = default;
    CheckedSlot(const CheckedSlot& other)
        : nameHash_(other.nameHash_), seriesHash_(other.seriesHash_), plain_(other.plain_), present_(other.present_) {}
    CheckedSlot& operator=(const CheckedSlot& other) {
      nameHash_ = other.nameHash_;
      seriesHash_ = other.seriesHash_;
      plain_ = other.plain_;
      present_ = other.present_;
      return *this;
    }
    CheckedSlot& operator=(const Checked& c) {
      nameHash_ = c.nameHash;
      seriesHash_ = c.seriesHash;
      plain_ = c.plain;
      present_ = true;
      return *this;
    }
    bool has_value() const { return present_; }
    explicit operator bool() const { return present_; }
    Checked operator*() const { return Checked{nameHash_, seriesHash_, plain_, present_}; }
    struct Arrow {
      Checked c;
      const Checked* operator->() const { return &c; }
    };
    Arrow operator->() const { return Arrow{**this}; }

   private:
    friend struct Desc;
    uint64_t nameHash_ = 0;
    uint64_t seriesHash_ = 0;
    bool plain_ = false;
    bool present_ = false;
    bool inArena_ = false;
  };
  CheckedSlot checked;

  // The text of its lines, for a descriptor a collector keeps and lends
  // (see Metric::Referring) on every scrape.
  FixedText fixedText;
};

// Whether a series of this name and labels is written as it is in every
// escaping scheme and holds no empty label value (see Desc::Checked::plain).
bool IsPlainSeries(std::string_view fqName, std::span<const LabelView> labels);

// Builds a descriptor and validates it, keeping the first failure:
//   the name must be non-empty valid UTF-8: "%q is not a valid metric name";
//   each label name non-empty, valid UTF-8, not beginning with "__":
//     "%q is not a valid label name for metric %q";
//   name and label values valid UTF-8: "label value %q is not valid UTF-8".
// With an arena, the descriptor's block lies there.
Desc NewDesc(std::string_view fqName, std::string_view help, std::vector<LabelPair> constLabels,
             DescArena* arena = nullptr);

// One collected metric: a descriptor with one value of one kind. A metric
// either owns its descriptor or refers to one that its collector keeps: a
// collector that sends the same descriptors on every scrape builds them once
// and lends them, so that a scrape copies no names, help or labels.
class Metric {
 public:
  Metric() = default;
  // A metric that owns its descriptor.
  Metric(Desc desc, MetricType kind, double v)
      : owned_(std::make_shared<const Desc>(std::move(desc))), desc_(owned_.get()), type(kind), value(v) {}
  // A metric that refers to a descriptor kept, unchanged, by the collector
  // that sends it. Whoever hands that collector a sink makes the sink keep
  // the collector (Sink::Keep), so the descriptor outlives what is made of
  // the metric even when the collector is replaced meanwhile.
  static Metric Referring(const Desc& desc, MetricType kind, double v) {
    Metric m;
    m.desc_ = &desc;
    m.type = kind;
    m.value = v;
    return m;
  }

  const Desc& desc() const { return desc_ != nullptr ? *desc_ : emptyDesc(); }
  // The owner of an owned descriptor; null when the metric refers to one.
  const std::shared_ptr<const Desc>& owner() const { return owned_; }

 private:
  static const Desc& emptyDesc();

  std::shared_ptr<const Desc> owned_;
  const Desc* desc_ = nullptr;

 public:
  MetricType type = MetricType::Gauge;
  double value = 0;
  bool hasValue = true;
};

// A constant metric without variable labels; fails with the descriptor's
// error when it carries one.
[[nodiscard]] Result<Metric> NewConstMetric(Desc desc, MetricType type, double value);
// The same for a descriptor the collector keeps (see Metric::Referring).
[[nodiscard]] Result<Metric> NewConstMetricRef(const Desc& desc, MetricType type, double value);

// Where a collector sends what it collects during one gather. A plain sink
// keeps the metrics in the order sent; the gathering registry uses its own
// sink that takes each one as it arrives and keeps nothing, so a large
// scrape never holds all its metrics at once.
class Sink {
 public:
  Sink() = default;
  virtual ~Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  virtual void Send(Metric&& m) { metrics_.push_back(std::move(m)); }
  // Room for n more metrics (a hint).
  virtual void Reserve(size_t n) { metrics_.reserve(metrics_.size() + n); }
  // The collector could not do its work at all (no file descriptor left):
  // the gather records the error, and the scrape fails.
  virtual void Fail(Error e) { failures_.push_back(std::move(e)); }
  // Keeps owner (a collector that lent its descriptors to what it sent)
  // alive for as long as what this sink made of the metrics: a plain sink
  // as long as itself, a gather's sink as long as its result.
  virtual void Keep(std::shared_ptr<const void> owner) { kept_.push_back(std::move(owner)); }
  // When the scrape stops waiting for its collectors: one that waits (for a
  // slow file) gives up here and sends what it has. None by default.
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  void SetDeadline(std::chrono::steady_clock::time_point d) { deadline_ = d; }
  // With bad series dropped (Gatherer::Gather), how many this gather has
  // left out so far; absent when a bad series fails the gather instead.
  virtual std::optional<size_t> LeftOut() const { return std::nullopt; }
  std::vector<Metric>& metrics() { return metrics_; }
  const std::vector<Error>& failures() const { return failures_; }

 private:
  std::vector<Metric> metrics_;
  std::vector<Error> failures_;
  std::vector<std::shared_ptr<const void>> kept_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Sends the descriptors this collector promises; none makes it unchecked.
  virtual void Describe(std::vector<Desc>& out) const {}
  // May be called from several threads at once.
  virtual void Collect(Sink& sink) const = 0;
};

// One series of a family: labels in label-name order. Its value is the
// gather result's (GatherResult::values), so that the families and series
// of a gather may be shared by the gathers after it. The labels belong to a
// descriptor that the gather result keeps alive.
struct Series {
  std::span<const LabelView> labels;
  // The checked descriptor the series came from, when a collector lent it
  // (its labels are then the descriptor's own); else null. Encoders take
  // its fixed text.
  const Desc* desc = nullptr;
};

// A family takes its name and help from the descriptor its first series
// came with (which the gather result keeps alive), and refers to its series
// in the gather's shape.
struct Family {
  const Desc* desc = nullptr;
  MetricType type = MetricType::Gauge;
  std::span<const Series> series;
  std::string_view Name() const { return desc->Name(); }
  std::string_view Help() const { return desc->Help(); }
};

// The families of a gather and their series, without values. Made by one
// gather and never changed after: a gather whose series come just as an
// earlier one's did takes that one's shape, and adds only its values.
struct GatherShape {
  std::vector<Family> families;  // ordered; families without series dropped
  // Every family's series, family after family.
  std::vector<Series> series;
};

struct GatherResult {
  GatherResult() = default;
  GatherResult(GatherResult&&) = default;
  GatherResult& operator=(GatherResult&&) = default;
  // A result is moved, never copied: its values are its own.
  GatherResult(const GatherResult&) = delete;
  GatherResult& operator=(const GatherResult&) = delete;

  // The shape's families and series (empty without a shape).
  std::span<const Family> families;
  std::span<const Series> series;
  // The value of each series, in the order of series: family after family.
  std::vector<double> values;
  std::optional<Error> error;  // none, the single error, or the combined one
  // With bad series dropped: why each series left out was, in the order
  // met (each the error it would have been).
  std::vector<Error> dropped;

  // What families and series lie in: this gather's own, or one it shares
  // with other gathers of the same series.
  std::shared_ptr<const GatherShape> shape;
  // What the shape refers to: the collectors that lent their descriptors
  // and the descriptors that metrics owned.
  std::vector<std::shared_ptr<const void>> keep;

  // The values of the series of f, one of families.
  std::span<const double> ValuesOf(const Family& f) const {
    return std::span<const double>(values).subspan(static_cast<size_t>(f.series.data() - series.data()),
                                                   f.series.size());
  }
};

// The shape of a gather whose series were all lent, with what a later
// gather checks it by (gather.cpp).
struct LentShape;

// The exposition registry: collectors registered into it are gathered on
// every scrape, with the consistency checks, into ordered families.
class Gatherer {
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
  // Names are checked as they will be written in the escaping scheme: two
  // names written alike are one name. A label with an empty value counts as
  // absent when series are compared.
  // Collectors are given the deadline through their sink. With dropBad, a
  // metric that fails a check is left out without failing the gather (its
  // error goes to the result's dropped); only a collector's Fail does.
  // A gather that is sent nothing but lent series, just as the last such
  // gather was (the same descriptors, types and order), takes that
  // gather's shape and makes only its values.
  GatherResult Gather(Escaping esc = Escaping::AllowUtf8,
                      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                      bool dropBad = false) const;

  // Gather, with the reads shared between concurrent scrapes of the same
  // escaping and dropBad. A scrape that finds no read of its kind under way
  // gathers at once, on its own thread. One that finds a read under way
  // never takes that read's result (it began before the scrape asked): it
  // waits for the next read, which begins as soon as the one under way
  // ends and is the one read of every scrape that joined it meanwhile, so
  // that every value a scrape gets was read after it asked. A scrape with a
  // deadline (not max) never joins and is never joined: it gathers alone.
  // The result is shared; it keeps what it refers to until the last reply
  // made of it has gone.
  std::shared_ptr<const GatherResult> GatherShared(
      Escaping esc, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      bool dropBad = false) const;

  // How many scrapes wait for a shared read that has not begun yet.
  size_t WaitingForRead() const;

 private:
  // A shared read that has not begun, and the scrapes that joined it; its
  // fields, like those of ReadLane, are read and written under readMu_.
  struct PendingRead {
    size_t joined = 0;
    bool begun = false;
    bool done = false;
    std::shared_ptr<const GatherResult> result;
    std::exception_ptr failed;
  };
  // The shared reads of one escaping and dropBad: whether one is under way,
  // and the one that begins after it, once a scrape has joined it.
  struct ReadLane {
    bool running = false;
    std::shared_ptr<PendingRead> next;
  };
  std::shared_ptr<const GatherResult> gatherShared(size_t lane, Escaping esc, bool dropBad) const EXCLUDES(readMu_);
  // The read under way on lane has ended: the next one begins, if any
  // scrape waits for it.
  void endRead(size_t lane) const EXCLUDES(readMu_);

  mutable Mutex readMu_;
  mutable CondVar readCv_;
  mutable std::array<ReadLane, 8> lanes_ GUARDED_BY(readMu_);

  struct Entry {
    std::shared_ptr<const Collector> collector;
    // The identities of the descriptors a checked collector declared; null
    // for an unchecked collector.
    std::shared_ptr<const std::unordered_set<std::string>> descIDs;
  };

  // The family order of the last gather that had to sort (positions in
  // the order families first arrived), which the next gather tries first.
  mutable Mutex orderMu_;
  mutable std::shared_ptr<const std::vector<uint32_t>> order_ GUARDED_BY(orderMu_);
  // The shape of the last gather whose series were all lent, which the
  // next gather tries first; null once a gather of other series came.
  mutable std::shared_ptr<const LentShape> shape_ GUARDED_BY(orderMu_);

  mutable Mutex mu_;
  std::vector<Entry> collectors_ GUARDED_BY(mu_);
  std::unordered_set<std::string> descIDs_ GUARDED_BY(mu_);            // every checked descriptor
  std::unordered_map<std::string, std::string> dims_ GUARDED_BY(mu_);  // name -> help and label names
};

}  // namespace quill::expo
