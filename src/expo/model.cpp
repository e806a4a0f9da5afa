// Descriptor construction with its validation, and constant metrics.
#include "expo/model.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "expo/hash.h"

namespace quill::expo {

std::string_view TypeWord(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Summary: return "summary";
    case MetricType::Untyped: return "untyped";
    case MetricType::Histogram: return "histogram";
  }
  // Reached only when t holds a value outside the listed enumerators; such a metric is reported as
  // untyped.
  return "untyped";
}

// The descriptor of a large table: its block pointer and lengths, its error
// pointer, its hashes with its flags in their room, and its fixed text.
static_assert(sizeof(Desc) <= 64);

// Chunks grow from the first, for a few descriptors, to kMaxChunk; a block
// larger than a quarter of that has a chunk of its own.
namespace {
constexpr size_t kFirstChunk = 4096;
constexpr size_t kMaxChunk = 64 * 1024;
// Each chunk begins with the pointer to the chunk made before it, so the arena needs no separate
// list to free them.
constexpr size_t kChunkHead = sizeof(char*);
}  // namespace

DescArena::~DescArena() {
  for (char* chunk = chunks_; chunk != nullptr;) {
    char* before;
    // The link lies inside the chunk, so it has to be read before the chunk is freed.
    std::memcpy(&before, chunk, sizeof before);
    ::operator delete(static_cast<void*>(chunk));
    chunk = before;
  }
}

// Hands out n bytes from the current chunk, or from a new one when they don't fit. Nothing is
// given back singly: blocks live until the arena goes.
char* DescArena::take(size_t n) {
  // Rounding every request up keeps at_ aligned for the LabelViews of the next block; with an
  // alignment of 8, 13 bytes become 16.
  n = (n + alignof(LabelView) - 1) / alignof(LabelView) * alignof(LabelView);
  if (n > left_) {
    // Growing by what is already held doubles the total: chunks of 4096, 4096, 8192, 16384 and so
    // on, until kMaxChunk caps them. A block that doesn't fit the grown size but isn't large
    // enough to stand alone stretches its chunk.
    const size_t grown = held_ == 0 ? kFirstChunk : std::min(kMaxChunk, held_);
    const bool alone = n > kMaxChunk / 4;
    const size_t size = kChunkHead + (alone ? n : std::max(n, grown - kChunkHead));
    char* chunk = static_cast<char*>(::operator new(size));
    std::memcpy(chunk, &chunks_, sizeof chunks_);
    chunks_ = chunk;
    held_ += size;
    // at_ and left_ stay as they were, so later small blocks go on filling the chunk that was
    // current before. An ordinary new chunk instead gives up what was left of the old one.
    if (alone) return chunk + kChunkHead;
    at_ = chunk + kChunkHead;
    left_ = size - kChunkHead;
  }
  char* got = at_;
  at_ += n;
  left_ -= n;
  return got;
}

// Lays the descriptor out in a single block: name, help, the label texts that aren't shared,
// padding, then the LabelView array. One pass adds up the sizes and a second copies, and both must
// take the same sharing decisions or the texts would overrun their room.
template <class Label>
void Desc::build(std::string_view fqName, std::string_view help, std::span<const Label> labels, DescArena* arena) {
  // A wholly empty descriptor allocates nothing and keeps a null block_, which the destructor
  // accepts. The arena's last descriptor stays as it was.
  if (fqName.empty() && help.empty() && labels.empty()) return;
  // In an arena, a label's name or value equal to the one of the last
  // descriptor made there at the same place is taken from it (a value with
  // its NUL).
  const LabelView* last = arena != nullptr ? arena->last_ : nullptr;
  const size_t lastCount = arena != nullptr ? arena->lastCount_ : 0;
  // Compared by position only. After {job="a", zone="x"}, a descriptor {job="a", zone="y"} stores
  // just "y" and its NUL, 2 bytes; the other views point into the earlier block, which the arena
  // keeps alive.
  auto sharedName = [&](size_t i) { return i < lastCount && last[i].name == labels[i].name; };
  auto sharedValue = [&](size_t i) { return i < lastCount && last[i].value == labels[i].value; };
  size_t texts = fqName.size() + help.size();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!sharedName(i)) texts += labels[i].name.size();
    if (!sharedValue(i)) texts += labels[i].value.size() + 1;
  }
  // The array of views must start aligned behind texts of any length: 10 bytes of text put it at
  // offset 16 when the alignment is 8.
  const size_t labelsAt = (texts + alignof(LabelView) - 1) / alignof(LabelView) * alignof(LabelView);
  const size_t size = labelsAt + labels.size() * sizeof(LabelView);
  block_ = arena != nullptr ? arena->take(size) : static_cast<char*>(::operator new(size));
  nameLen_ = static_cast<uint32_t>(fqName.size());
  helpLen_ = static_cast<uint32_t>(help.size());
  count_ = static_cast<uint32_t>(labels.size());
  labelsAt_ = static_cast<uint32_t>(labelsAt);
  checked.inArena_ = arena != nullptr;
  char* at = block_;
  auto put = [&at](std::string_view text) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    const std::string_view placed(at, text.size());
    at += text.size();
    return placed;
  };
  put(fqName);
  put(help);
  auto* views = reinterpret_cast<LabelView*>(block_ + labelsAt);
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string_view name = sharedName(i) ? last[i].name : put(labels[i].name);
    std::string_view value;
    if (sharedValue(i)) {
      value = last[i].value;
    } else {
      // The NUL lies just past the view and isn't counted in its length; the extra byte was added
      // to texts above.
      value = put(labels[i].value);
      *at++ = '\0';
    }
    new (views + i) LabelView{name, value};
  }
  if (arena != nullptr) {
    // The next descriptor made in this arena compares itself with these views. One without labels
    // sets the count to 0, so its successor shares nothing.
    arena->last_ = views;
    arena->lastCount_ = labels.size();
  }
}

Desc::Desc(std::string_view fqName, std::string_view help, std::span<const LabelPair> constLabels, DescArena* arena) {
  build(fqName, help, constLabels, arena);
}

Desc::Desc(std::string_view fqName, std::string_view help, std::span<const LabelView> constLabels, DescArena* arena) {
  build(fqName, help, constLabels, arena);
}

// Builds without an arena, so the copy has a block of its own holding all its label texts, even
// those the source shares with another descriptor. It therefore doesn't depend on the source's
// arena.
Desc::Desc(const Desc& other) : Desc(other.Name(), other.Help(), other.Labels()) {
  err = other.err;
  checked = other.checked;
}

Desc& Desc::operator=(const Desc& other) {
  // The copy is finished before anything here changes, so a failed allocation leaves this
  // descriptor as it was.
  if (this != &other) *this = Desc(other);
  return *this;
}

// The block changes hands without being copied, so views into its texts and labels stay valid. The
// source is left with a null block and zero lengths.
Desc::Desc(Desc&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      nameLen_(std::exchange(other.nameLen_, 0)),
      helpLen_(std::exchange(other.helpLen_, 0)),
      count_(std::exchange(other.count_, 0)),
      labelsAt_(std::exchange(other.labelsAt_, 0)),
      err(std::move(other.err)),
      checked(other.checked) {
  checked.inArena_ = std::exchange(other.checked.inArena_, false);
}

Desc& Desc::operator=(Desc&& other) noexcept {
  // Swapping hands the old block to other instead of freeing it here, so a descriptor moved from
  // by assignment isn't empty: it holds this one's former texts.
  if (this != &other) {
    std::swap(block_, other.block_);
    std::swap(nameLen_, other.nameLen_);
    std::swap(helpLen_, other.helpLen_);
    std::swap(count_, other.count_);
    std::swap(labelsAt_, other.labelsAt_);
    std::swap(checked.inArena_, other.checked.inArena_);
    err = std::move(other.err);
    checked = other.checked;
    fixedText = std::move(other.fixedText);
  }
  return *this;
}

Desc::~Desc() {
  // An arena's block is released with its chunk, so the arena has to outlive the descriptors made
  // in it.
  if (block_ != nullptr && !checked.inArena_) ::operator delete(static_cast<void*>(block_));
}

namespace {

bool labelNameLess(const LabelPair& a, const LabelPair& b) { return a.name < b.name; }

}  // namespace

// Always returns a descriptor: a failed check is recorded in err, with the name and labels still
// readable, and the first failure ends the checks. They run in the order metric name, label names,
// duplicates, label values.
Desc NewDesc(std::string_view fqName, std::string_view help, std::vector<LabelPair> constLabels, DescArena* arena) {
  // Constant labels are kept in label-name order; most callers already hand
  // them over sorted, which the check below notices in one pass.
  if (!std::is_sorted(constLabels.begin(), constLabels.end(), labelNameLess)) {
    std::stable_sort(constLabels.begin(), constLabels.end(), labelNameLess);
  }
  // Built before the checks, so a rejected descriptor also takes arena room and becomes the one
  // the next is compared with.
  Desc d(fqName, help, std::span<const LabelPair>(constLabels), arena);
  const std::span<const LabelView> labels = d.Labels();

  if (fqName.empty() || !ValidUtf8(fqName)) {
    d.err = std::make_shared<const Error>(Sprintf("%q is not a valid metric name", fqName));
    return d;
  }
  for (const LabelView& lp : labels) {
    if (lp.name.empty() || !ValidUtf8(lp.name) || lp.name.starts_with("__")) {
      d.err = std::make_shared<const Error>(Sprintf("%q is not a valid label name for metric %q", lp.name, fqName));
      return d;
    }
  }
  // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].name == labels[i - 1].name) {
      d.err = std::make_shared<const Error>(
          Sprintf("duplicate label names in constant and variable labels for metric %q", fqName));
      return d;
    }
  }
  for (const LabelView& lp : labels) {
    if (!ValidUtf8(lp.value)) {
      d.err = std::make_shared<const Error>(Sprintf("label value %q is not valid UTF-8", lp.value));
      return d;
    }
  }
  // The series hash starts from the name hash and depends on label order, so equal label sets hash
  // alike only because they were sorted above.
  const uint64_t nameHash = HashText(fqName);
  d.checked = Desc::Checked{nameHash, SeriesHash(nameHash, labels), IsPlainSeries(fqName, labels)};
  return d;
}

Result<Metric> NewConstMetric(Desc desc, MetricType type, double value) {
  // A descriptor's error surfaces here, when a metric is made from it, as the failed result.
  if (desc.err) return Unexpected(*desc.err);
  return Metric(std::move(desc), type, value);
}

// Same check as NewConstMetric, but the caller keeps the descriptor, which is passed on by
// reference instead of being moved in.
Result<Metric> NewConstMetricRef(const Desc& desc, MetricType type, double value) {
  if (desc.err) return Unexpected(*desc.err);
  return Metric::Referring(desc, type, value);
}

// True when the name and each label name are classic and no label value is empty; a classic name
// without labels passes. One empty value, as in {zone=""}, is enough to make it false.
bool IsPlainSeries(std::string_view fqName, std::span<const LabelView> labels) {
  if (!IsClassicName(fqName)) return false;
  for (const LabelView& lp : labels) {
    if (lp.value.empty() || !IsClassicLabelName(lp.name)) return false;
  }
  return true;
}

// A node of a descriptor's list: the length, the key, the next node, then
// the bytes.
char* FixedText::newNode(uint8_t key, size_t len) {
  const auto len32 = static_cast<uint32_t>(len);
  char* node = new char[kNodeBytes + len];
  std::memcpy(node + kNodeLen, &len32, sizeof len32);
  node[kNodeKey] = static_cast<char>(key);
  return node;
}

// Pushed in front; two replies that make the same bytes at once both push
// them, and the first found is taken.
const char* FixedText::pushNode(std::atomic<char*>& list, char* node) {
  // A failed exchange reloads head, so the link is written again on each try. The release on
  // success publishes the node's bytes before another thread can reach them through the list.
  char* head = list.load(std::memory_order_acquire);
  do {
    std::memcpy(node + kNodeNext, &head, sizeof head);
  } while (!list.compare_exchange_weak(head, node, std::memory_order_acq_rel, std::memory_order_acquire));
  return node;
}

FixedText::~FixedText() { clear(); }

// Copies no nodes: the target just drops its own, since bytes made for its former content would no
// longer fit.
FixedText& FixedText::operator=(const FixedText& other) {
  if (this != &other) clear();
  return *this;
}

void FixedText::clear() {
  // Taking the whole list in one exchange leaves it empty before the first node is freed. Pointers
  // that push or pushText returned are dead afterwards, so no reader may still be using them.
  for (char* node = list_.exchange(nullptr, std::memory_order_acq_rel); node != nullptr;) {
    char* next;
    std::memcpy(&next, node + kNodeNext, sizeof next);
    delete[] node;
    node = next;
  }
}

// Returns the node's start, not the bytes, which begin kNodeBytes further on.
const char* FixedText::push(uint8_t key, std::string_view bytes) const {
  char* node = newNode(key, bytes.size());
  std::memcpy(node + kNodeBytes, bytes.data(), bytes.size());
  return pushNode(list_, node);
}

// A text's bytes: the two lengths, then the two texts.
const char* FixedText::pushText(uint8_t key, std::string_view head, std::string_view series) const {
  // The lengths let a reader split the blob again: a head of 5 bytes and a series of 7 take 8 + 5
  // + 7 = 20 bytes, with the series at offset 13.
  const uint32_t lens[2] = {static_cast<uint32_t>(head.size()), static_cast<uint32_t>(series.size())};
  char* node = newNode(key, sizeof lens + head.size() + series.size());
  char* blob = node + kNodeBytes;
  std::memcpy(blob, lens, sizeof lens);
  std::memcpy(blob + sizeof lens, head.data(), head.size());
  std::memcpy(blob + sizeof lens + head.size(), series.data(), series.size());
  return pushNode(list_, node);
}

const Desc& Metric::emptyDesc() {
  // Made on first use and never deleted, so references to it stay good even while other statics
  // are destroyed at exit.
  static const Desc* empty = new Desc;
  return *empty;
}

}  // namespace quill::expo
