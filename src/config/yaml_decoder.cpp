#include "config/yaml_decoder.h"

#include <sys/mman.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "config/yaml11.h"

namespace quill::config::detail {
namespace {

// libyaml hands over "!!int" already expanded to this long form, and the nodes store it that way,
// so tags are compared in full.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

// Type errors listed in one message; more are counted, not listed.
constexpr size_t kMaxListedErrors = 50;
// Merge keys that lead to further merge keys deeper than this are refused
// (a mapping can merge itself through an alias).
constexpr int kMaxMergeDepth = 16;
// Longest scalar shown in a type error.
constexpr size_t kMaxShownValue = 40;

// Collections nested deeper than this are refused: no configuration needs
// them, and the walk over a document must stay bounded.
constexpr int kMaxNesting = 10000;

// "?" is the builder's mark for a value without a tag or quotes. Untagged collections carry it
// too, so callers also check for a scalar.
bool IsPlain(const Node& n) { return n.Tag() == "?"; }

// How a type error names a value: "!!map", "!!seq", or the scalar's tag and
// text, "!!str `9100`".
std::string Describe(const Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (IsPlain(n) && yaml11::IsNull(n.Scalar())) return "!!null";
  const std::string& tag = n.Tag();
  const std::string_view text = n.Scalar();
  std::string out;
  if (tag == "?") {
    out = yaml11::KindTag(yaml11::Resolve(text));
  } else if (tag == "!") {
    out = "!!str";
  } else if (std::string_view(tag).substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    out = "!!";
    out += std::string_view(tag).substr(kCoreTagPrefix.size());
  } else {
    out = tag;
  }
  out += " `";
  if (text.size() <= kMaxShownValue) {
    out += text;
  } else {
    size_t cut = kMaxShownValue - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out.append(text.substr(0, cut));
    out += "...";
  }
  out += '`';
  return out;
}

// The tags nearly every node has, kept once for all documents.
const std::string& PlainTag() {
  static const std::string* tag = new std::string("?");
  return *tag;
}
const std::string& QuotedTag() {
  static const std::string* tag = new std::string("!");
  return *tag;
}

}  // namespace

// Builds the node graph of the first document from the parser's events.
// Texts and lists of children go one after the other into large blocks of
// the document, so that a node costs its few fields and its text only.
class DocumentBuilder {
 public:
  // With skip not empty, the value of each top-level key of that text is
  // kept empty when it is a collection (see LoadFirstDocumentWithout).
  // With byItems not empty, the document's memory is mapped apart and the
  // items of the list under that top-level key are marked in it (see
  // LoadFirstDocumentByItems).
  explicit DocumentBuilder(const std::string& text, std::string_view skip = {}, std::string_view byItems = {})
      : skip_(skip), byItems_(byItems) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (!ok_) return;
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~DocumentBuilder() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  Result<Document> Build() {
    if (!ok_) return Unexpected("yaml: out of memory");
    Document doc;
    for (;;) {
      yaml_event_t ev;
      if (yaml_parser_parse(&parser_, &ev) == 0) return Unexpected(parserError());
      auto st = take(doc, ev);
      yaml_event_type_t type = ev.type;
      yaml_event_delete(&ev);
      if (!st) return Unexpected(st.error());
      // An alias outside a value left empty names a node inside it: this
      // document cannot do, the caller makes a whole one.
      if (wanted_) return doc;
      if (type == YAML_STREAM_END_EVENT) return doc;
      if (type == YAML_DOCUMENT_END_EVENT) return endOfFirst(std::move(doc));
    }
  }

  // Whether the document built lacks a node that it names.
  bool Incomplete() const { return wanted_; }

 private:
  // The first document ends the read. The parser is asked only for the
  // start of what follows, so that stray text after the document (a
  // directive without a document marker before it) is still an error;
  // the content of later documents is never looked at.
  Result<Document> endOfFirst(Document doc) {
    yaml_event_t ev;
    if (yaml_parser_parse(&parser_, &ev) == 0) return Unexpected(parserError());
    yaml_event_delete(&ev);
    return doc;
  }

  // The parser's problem text with the line it points at:
  // "yaml: line 3: did not find expected key".
  std::string parserError() const {
    const char* problem = parser_.problem != nullptr ? parser_.problem : "unknown problem parsing YAML content";
    switch (parser_.error) {
      case YAML_MEMORY_ERROR: return "yaml: out of memory";
      case YAML_READER_ERROR: return Sprintf("yaml: offset %d: %s", parser_.problem_offset, problem);
      default: return Sprintf("yaml: line %d: %s", parser_.problem_mark.line + 1, problem);
    }
  }

  // Room for size bytes, aligned for a pointer, in the document's blocks
  // (or its pages).
  void* allocate(Document& doc, size_t size) {
    if (!byItems_.empty()) return doc.pages.Allocate(size);
    constexpr size_t kBlock = 64 * 1024;
    constexpr size_t kAlign = alignof(const Node*);
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size > kBlock / 4) return doc.blocks.emplace_back(std::make_unique<char[]>(size)).get();
    if (size > left_) {
      at_ = doc.blocks.emplace_back(std::make_unique<char[]>(kBlock)).get();
      left_ = kBlock;
    }
    void* p = at_;
    at_ += size;
    left_ -= size;
    return p;
  }

  const std::string* tag(Document& doc, const yaml_char_t* name) {
    const std::string_view t(reinterpret_cast<const char*>(name));
    if (t == PlainTag()) return &PlainTag();
    if (t == QuotedTag()) return &QuotedTag();
    auto it = tags_.find(t);
    if (it != tags_.end()) return it->second;
    const std::string* kept = &doc.tags.emplace_back(t);
    tags_.emplace(*kept, kept);
    return kept;
  }

  // A new node, in the document's deque or its pages.
  Node& newNode(Document& doc) {
    if (!byItems_.empty()) return *new (doc.pages.Allocate(sizeof(Node))) Node();
    return doc.nodes.emplace_back();
  }

  // An item of the list read item by item begins with the node that comes
  // next.
  void beginItem(Document& doc) {
    if (itemList_ == nullptr || inItem_ || open_.size() != 2 || open_[1] != itemList_) return;
    inItem_ = true;
    doc.itemStarts.push_back(doc.pages.Here());
    itemAnchors_ = anchorsMade_;
  }

  // Whether the node that comes next is the value of a top-level key whose
  // value is kept empty.
  bool skipsNext() const { return skipNext_ && open_.size() == 1 && kids_[0].size() % 2 == 1; }

  Status take(Document& doc, const yaml_event_t& ev) {
    int line = static_cast<int>(ev.start_mark.line) + 1;
    if (skipped_ > 0) return takeSkipped(doc, ev, line);
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT: doc.present = true; return {};
      case YAML_ALIAS_EVENT: {
        const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          if (hidden_.count(name) != 0) {
            wanted_ = true;
            return {};
          }
          return Unexpected(Sprintf("yaml: line %d: unknown anchor '%s' referenced", line, name));
        }
        skipNext_ = false;
        beginItem(doc);
        place(doc, it->second);
        return {};
      }
      case YAML_SCALAR_EVENT: {
        beginItem(doc);
        Node& n = newNode(doc);
        n.type_ = static_cast<uint32_t>(Node::Type::Scalar);
        n.line_ = std::min(static_cast<uint32_t>(line), Node::kMaxLine);
        const size_t length = ev.data.scalar.length;
        if (length > 0) {
          char* text = static_cast<char*>(allocate(doc, length));
          std::memcpy(text, ev.data.scalar.value, length);
          n.data_ = text;
        }
        n.size_ = static_cast<uint32_t>(length);
        if (ev.data.scalar.tag != nullptr) {
          n.tag_ = tag(doc, ev.data.scalar.tag);
        } else {
          n.tag_ = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? &PlainTag() : &QuotedTag();
        }
        anchor(ev.data.scalar.anchor, &n);
        // A top-level key of the text to skip: its value comes next.
        const bool key = !skip_.empty() && open_.size() == 1 && open_[0]->IsMap() && kids_[0].size() % 2 == 0;
        skipNext_ = key && n.Scalar() == skip_;
        place(doc, &n);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open_.size() >= static_cast<size_t>(kMaxNesting)) {
          return Unexpected(Sprintf("yaml: line %d: nesting deeper than %d levels", line, kMaxNesting));
        }
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        beginItem(doc);
        Node& n = newNode(doc);
        n.type_ = static_cast<uint32_t>(seq ? Node::Type::Sequence : Node::Type::Mapping);
        n.line_ = std::min(static_cast<uint32_t>(line), Node::kMaxLine);
        const yaml_char_t* t = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
        n.tag_ = t != nullptr ? tag(doc, t) : &PlainTag();
        const yaml_char_t* name = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        if (skipsNext()) {
          // Kept empty: its items are parsed, and only their anchors noted.
          skipNext_ = false;
          skipped_ = 1;
          if (name != nullptr) hide(name);
        } else {
          // The anchor is known inside its own node, so a node can hold itself.
          anchor(name, &n);
        }
        // The list under the top-level key byItems_ (the last one, when the
        // key is repeated): its items are marked.
        if (seq && !byItems_.empty() && open_.size() == 1 && open_[0]->IsMap() && kids_[0].size() % 2 == 1 &&
            kids_[0].back()->IsScalar() && kids_[0].back()->Scalar() == byItems_) {
          itemList_ = &n;
          itemListAnchored_ = name != nullptr;
          doc.itemList = &n;
          doc.itemStarts.clear();
          doc.itemKept.clear();
          doc.keptOne = false;
        }
        open_.push_back(&n);
        if (kids_.size() < open_.size()) kids_.emplace_back();
        kids_[open_.size() - 1].clear();
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        close(doc);
        return {};
      }
      default: return {};
    }
  }

  // An event inside a value kept empty: only nesting, anchors and aliases
  // count.
  Status takeSkipped(Document& doc, const yaml_event_t& ev, int line) {
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        if (anchors_.count(name) == 0 && hidden_.count(name) == 0) {
          return Unexpected(Sprintf("yaml: line %d: unknown anchor '%s' referenced", line, name));
        }
        return {};
      }
      case YAML_SCALAR_EVENT:
        if (ev.data.scalar.anchor != nullptr) hide(ev.data.scalar.anchor);
        return {};
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open_.size() + skipped_ - 1 >= static_cast<size_t>(kMaxNesting)) {
          return Unexpected(Sprintf("yaml: line %d: nesting deeper than %d levels", line, kMaxNesting));
        }
        const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* name = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        if (name != nullptr) hide(name);
        ++skipped_;
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // The value kept empty ends with its own end.
        if (--skipped_ == 0) close(doc);
        return {};
      default: return {};
    }
  }

  // A collection ends: its children go into the document's blocks.
  void close(Document& doc) {
    Node* n = open_.back();
    std::vector<const Node*>& kids = kids_[open_.size() - 1];
    open_.pop_back();
    if (n == itemList_) {
      // Its items end here; its list of items, which stays, comes after.
      doc.itemsEnd = doc.pages.Here();
      doc.givenBackTo = doc.itemStarts.empty() ? 0 : roundUp(doc.itemStarts.front());
      itemList_ = nullptr;
    }
    if (!kids.empty()) {
      void* list = allocate(doc, kids.size() * sizeof(const Node*));
      std::memcpy(list, kids.data(), kids.size() * sizeof(const Node*));
      n->data_ = list;
      n->size_ = static_cast<uint32_t>(kids.size());
    }
    place(doc, n);
  }

  void anchor(const yaml_char_t* name, const Node* n) {
    if (name == nullptr) return;
    ++anchorsMade_;
    const char* text = reinterpret_cast<const char*>(name);
    hidden_.erase(text);
    anchors_.insert_or_assign(text, n);
  }

  // An anchor inside a value kept empty: the name no longer means a node
  // of this document.
  void hide(const yaml_char_t* name) {
    const char* text = reinterpret_cast<const char*>(name);
    anchors_.erase(text);
    hidden_.insert(text);
  }

  // A finished node goes into the open collection, or becomes the root.
  void place(Document& doc, const Node* n) {
    if (open_.empty()) {
      doc.root = n;
      return;
    }
    if (inItem_ && open_.size() == 2 && open_[1] == itemList_) {
      // The item is read: an anchor inside it, or on the list, may still be
      // named later.
      doc.itemKept.push_back(itemListAnchored_ || anchorsMade_ != itemAnchors_);
      inItem_ = false;
    }
    kids_[open_.size() - 1].push_back(n);
  }

  static size_t roundUp(size_t at) {
    const size_t page = Document::Pages::PageSize();
    return (at + page - 1) / page * page;
  }

  yaml_parser_t parser_{};
  bool ok_ = false;
  const std::string_view skip_;
  bool skipNext_ = false;  // the last node was a top-level key named skip_
  size_t skipped_ = 0;     // collections open inside a value kept empty
  bool wanted_ = false;    // a node named by an alias was not kept
  std::vector<Node*> open_;
  // The children of each open collection so far, by depth.
  std::vector<std::vector<const Node*>> kids_;
  std::unordered_map<std::string, const Node*> anchors_;
  std::unordered_set<std::string> hidden_;
  std::unordered_map<std::string_view, const std::string*> tags_;
  char* at_ = nullptr;
  size_t left_ = 0;
  const std::string_view byItems_;
  const Node* itemList_ = nullptr;  // the list read item by item, while open
  bool itemListAnchored_ = false;   // that list has an anchor
  bool inItem_ = false;             // one of its items is being read
  size_t itemAnchors_ = 0;          // anchors made before that item
  size_t anchorsMade_ = 0;
};

namespace {

// The text as the parser reads it: checked and prepared.
Result<std::string> parserText(const std::string& raw) {
  auto text = yaml11::PrepareText(raw);
  if (!text) return Unexpected(text.error());
  return yaml11::StreamContent(*text);
}

}  // namespace

Result<Document> LoadFirstDocument(const std::string& raw) {
  try {
    // The parser reads from this text until the builder is done.
    auto content = parserText(raw);
    if (!content) return Unexpected(content.error());
    DocumentBuilder builder(*content);
    return builder.Build();
  } catch (const std::exception& e) {
    return Unexpected(Sprint("yaml: ", e.what()));
  }
}

Result<Document> LoadFirstDocumentByItems(const std::string& raw, std::string_view key) {
  try {
    auto content = parserText(raw);
    if (!content) return Unexpected(content.error());
    DocumentBuilder builder(*content, {}, key);
    return builder.Build();
  } catch (const std::exception& e) {
    return Unexpected(Sprint("yaml: ", e.what()));
  }
}

size_t Document::Pages::PageSize() {
  static const size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

Document::Pages::Pages(Pages&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      at_(std::exchange(other.at_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      here_(std::exchange(other.here_, 0)) {
  other.chunks_.clear();
}

Document::Pages::~Pages() {
  for (const chunk& c : chunks_) ::munmap(c.base, c.size);
}

void* Document::Pages::Allocate(size_t size) {
  constexpr size_t kAlign = alignof(const Node*);
  constexpr size_t kChunk = size_t{1} << 20;
  size = (size + kAlign - 1) & ~(kAlign - 1);
  if (size > left_) {
    const size_t page = PageSize();
    const size_t bytes = std::max(kChunk, (size + page - 1) / page * page);
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // The tail of the chunk before is never used: places go on from here.
    const size_t start = chunks_.empty() ? 0 : chunks_.back().start + chunks_.back().size;
    chunks_.push_back(chunk{static_cast<char*>(base), bytes, start});
    at_ = static_cast<char*>(base);
    left_ = bytes;
    here_ = start;
  }
  void* p = at_;
  at_ += size;
  left_ -= size;
  here_ += size;
  return p;
}

void Document::Pages::GiveBack(size_t from, size_t to) {
  const size_t page = PageSize();
  from = (from + page - 1) / page * page;
  to = to / page * page;
  for (const chunk& c : chunks_) {
    const size_t a = std::max(from, c.start);
    const size_t b = std::min(to, c.start + c.size);
    if (a < b) (void)::madvise(c.base + (a - c.start), b - a, MADV_DONTNEED);
  }
}

void Document::Release(const Node& list, size_t i) {
  if (&list != itemList || i >= itemKept.size() || keptOne) return;
  if (itemKept[i]) {
    // Something may name a node of this item: it and what follows stay.
    keptOne = true;
    return;
  }
  const size_t to = i + 1 < itemStarts.size() ? itemStarts[i + 1] : itemsEnd;
  const size_t page = Pages::PageSize();
  const size_t end = to / page * page;
  if (end <= givenBackTo) return;
  pages.GiveBack(givenBackTo, end);
  givenBackTo = end;
}

Result<Document> LoadFirstDocumentWithout(const std::string& raw, std::string_view key) {
  try {
    auto content = parserText(raw);
    if (!content) return Unexpected(content.error());
    {
      DocumentBuilder builder(*content, key);
      auto doc = builder.Build();
      if (!doc || !builder.Incomplete()) return doc;
    }
    DocumentBuilder whole(*content);
    return whole.Build();
  } catch (const std::exception& e) {
    return Unexpected(Sprint("yaml: ", e.what()));
  }
}

// The allowance grows with the input: 1000 bytes get 100000 + 16000 = 116000 visits. Large files
// have room, while a small one that multiplies itself through aliases runs out.
Decoder::Decoder(size_t inputSize) : budget_(100'000 + 16 * static_cast<uint64_t>(inputSize)) {}

bool Decoder::IsNull(const Node& n) {
  if (!n.IsScalar()) return false;
  // An explicit null tag counts whatever the text is. Without it the scalar must be plain, so a
  // quoted "" is an empty string and not null.
  if (n.Tag() == kNullTag) return true;
  return IsPlain(n) && yaml11::IsNull(n.Scalar());
}

bool Decoder::IsMergeKey(const Node& key) {
  if (!key.IsScalar()) return false;
  // A quoted "<<" is an ordinary key.
  return (IsPlain(key) && key.Scalar() == "<<") || key.Tag() == "tag:yaml.org,2002:merge";
}

std::optional<std::string> Decoder::KeyText(const Node& key) {
  if (IsNull(key)) return std::string();
  if (key.IsScalar()) return std::string(key.Scalar());
  return std::nullopt;
}

// Spending the last unit still succeeds; the next call sets exhausted_, and from then on the
// answer stays false. Callers must stop walking when they get false.
bool Decoder::Visit() {
  if (exhausted_) return false;
  if (budget_ == 0) {
    exhausted_ = true;
    return false;
  }
  --budget_;
  return true;
}

void Decoder::Ignored(const Node& key, std::string_view where, std::span<const std::string_view> known) {
  if (ignored_ == nullptr) return;
  auto text = KeyText(key);
  if (!text) return;
  for (std::string_view k : known) {
    if (k == *text) return;
  }
  ignored_->push_back(IgnoredKey{key.Line(), std::string(where), *text, NearestKey(*text, known)});
}

void Decoder::TypeError(const Node& n, std::string_view key, std::string_view into) {
  std::string e = "cannot unmarshal ";
  e += Describe(n);
  e += " into ";
  e += into;
  if (!key.empty()) {
    e += " (key ";
    e += key;
    e += ')';
  }
  Problem(n, e);
}

void Decoder::ProblemAt(int line, std::string_view text) {
  ++errorCount_;
  if (errors_.size() >= kMaxListedErrors) return;
  std::string e = Sprintf("line %d: ", line);
  e += text;
  errors_.push_back(std::move(e));
}

std::optional<std::string> Decoder::FirstError() const {
  // Comes before the listed errors, because a walk cut short has not seen the whole document.
  if (exhausted_) return "document contains excessive aliasing";
  if (errors_.empty()) return std::nullopt;
  return errors_.front();
}

Status Decoder::Finish() const {
  if (exhausted_) return Unexpected("yaml: document contains excessive aliasing");
  if (errorCount_ == 0) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const std::string& e : errors_) {
    msg += "\n  ";
    msg += e;
  }
  // With 53 problems, 50 are listed and the last line reads "... and 3 more".
  if (errorCount_ > errors_.size()) msg += Sprintf("\n  ... and %d more", errorCount_ - errors_.size());
  return Unexpected(std::move(msg));
}

bool Decoder::mergeSources(const Node& map, std::string_view path, int depth, std::vector<const Node*>& sources) {
  const auto& kids = map.Children();
  // Children alternate between key and value. The bound i + 1 keeps a key without a value from
  // being read past the end.
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    const Node& key = *kids[i];
    if (!IsMergeKey(key)) continue;
    // depth comes from the caller, which has to raise it for each merge inside a merge; the limit
    // stops a mapping that merges itself.
    if (depth >= kMaxMergeDepth) {
      TypeError(key, path, "a merge (merge keys nested too deeply)");
      return false;
    }
    const Node& v = *kids[i + 1];
    if (v.IsMap()) {
      sources.push_back(&v);
    } else if (v.IsSequence()) {
      // Earlier mappings take precedence, so they are applied last.
      std::vector<const Node*> items;
      for (const Node* item : v.Children()) {
        // List items draw on the visit budget, since one list can be reached through many aliases.
        if (!Visit()) return false;
        if (item->IsMap()) {
          items.push_back(item);
        } else {
          TypeError(*item, path, "a merge (a mapping is required)");
        }
      }
      // For [*a, *b] this appends b and then a, so that a, applied later, overrides b. Items that
      // are not mappings have been reported and left out; the others still merge.
      sources.insert(sources.end(), items.rbegin(), items.rend());
    } else {
      TypeError(v, path, "a merge (a mapping or a list of mappings is required)");
    }
  }
  // sources is appended to and never cleared, so the result speaks for this mapping alone when the
  // caller passes an empty list.
  return !sources.empty();
}

void Decoder::Text(const Node& n, std::string_view key, std::string& out) {
  if (IsNull(n)) {
    out.clear();
    return;
  }
  if (!n.IsScalar()) {
    TypeError(n, key, "string");
    return;
  }
  // Takes the text as written whatever its type: 017 stays "017" and yes stays "yes".
  out = n.Scalar();
}

void Decoder::Int64(const Node& n, std::string_view key, int64_t& out) {
  if (IsNull(n)) {
    out = 0;
    return;
  }
  if (n.IsScalar()) {
    const std::string& tag = n.Tag();
    if (tag == "?" || tag == kIntTag || tag == kFloatTag) {
      const std::string_view text = n.Scalar();
      int64_t v = 0;
      yaml11::IntForm form = yaml11::ParseInt(text, v);
      if (form == yaml11::IntForm::Ok) {
        out = v;
        return;
      }
      double d = 0;
      if (form == yaml11::IntForm::NotInt && yaml11::ParseFloat(text, d)) {
        if (auto t = yaml11::TruncateToInt64(d)) {
          out = *t;
          return;
        }
      }
    }
  }
  TypeError(n, key, "int64");
}

void Decoder::Bool(const Node& n, std::string_view key, bool& out) {
  if (IsNull(n)) {
    out = false;
    return;
  }
  // A quoted "yes" is refused; it would need a !!bool tag.
  if (n.IsScalar() && (IsPlain(n) || n.Tag() == kBoolTag)) {
    if (auto b = yaml11::ParseBool(n.Scalar())) {
      out = *b;
      return;
    }
  }
  TypeError(n, key, "bool");
}

void Decoder::Dur(const Node& n, std::string_view key, Duration& out) {
  if (IsNull(n)) {
    out = Duration{};
    return;
  }
  if (!n.IsScalar()) {
    TypeError(n, key, "duration");
    return;
  }
  const std::string& tag = n.Tag();
  const std::string_view text = n.Scalar();
  bool number = tag == kIntTag || tag == kFloatTag;
  if (tag == "?") {
    yaml11::Kind k = yaml11::Resolve(text);
    if (k == yaml11::Kind::Bool) {
      TypeError(n, key, "duration");
      return;
    }
    number = k == yaml11::Kind::Int || k == yaml11::Kind::Float;
  } else if (tag == kBoolTag) {
    TypeError(n, key, "duration");
    return;
  }
  if (number) {
    // A number is a count of nanoseconds; a fraction is dropped.
    int64_t v = 0;
    yaml11::IntForm form = yaml11::ParseInt(text, v);
    if (form == yaml11::IntForm::Ok) {
      out = Duration{v};
      return;
    }
    double d = 0;
    if (form == yaml11::IntForm::NotInt && yaml11::ParseFloat(text, d)) {
      if (auto t = yaml11::TruncateToInt64(d)) {
        out = Duration{*t};
        return;
      }
    }
    TypeError(n, key, "duration");
    return;
  }
  auto parsed = ParseDuration(text);
  if (!parsed) {
    TypeError(n, key, "duration");
    return;
  }
  out = *parsed;
}

bool Decoder::Integer(const Node& n, std::string_view key, int64_t& out) {
  // Null returns false without an error and leaves out alone, so the caller can keep its default;
  // Int64 would store 0. Floats are refused here, even 1.0.
  if (IsNull(n)) return false;
  if (n.IsScalar() && (IsPlain(n) || n.Tag() == kIntTag) && yaml11::ParseInt(n.Scalar(), out) == yaml11::IntForm::Ok) {
    return true;
  }
  TypeError(n, key, "integer");
  return false;
}

bool Decoder::Number(const Node& n, std::string_view key, double& out) {
  if (IsNull(n)) return false;
  if (n.IsScalar()) {
    const std::string& tag = n.Tag();
    const std::string_view text = n.Scalar();
    bool number = tag == kIntTag || tag == kFloatTag;
    if (tag == "?") {
      yaml11::Kind k = yaml11::Resolve(text);
      number = k == yaml11::Kind::Int || k == yaml11::Kind::Float;
    }
    if (number) {
      int64_t v = 0;
      if (yaml11::ParseInt(text, v) == yaml11::IntForm::Ok) {
        out = static_cast<double>(v);
        return true;
      }
      if (yaml11::ParseFloat(text, out)) return true;
    } else if (tag == "?" && yaml11::ParseNumberText(text, out)) {
      return true;
    }
  }
  TypeError(n, key, "number");
  return false;
}

void Decoder::Seconds(const Node& n, std::string_view key, Duration& out) {
  if (IsNull(n)) {
    out = Duration{};
    return;
  }
  if (n.IsScalar()) {
    const std::string& tag = n.Tag();
    const std::string_view text = n.Scalar();
    yaml11::Kind k = tag == "?" ? yaml11::Resolve(text) : yaml11::Kind::Str;
    double unused = 0;
    bool laterForm = tag == "?" && k == yaml11::Kind::Str && yaml11::ParseNumberText(text, unused);
    if (tag == kIntTag || tag == kFloatTag || k == yaml11::Kind::Int || k == yaml11::Kind::Float || laterForm) {
      double secs = 0;
      if (Number(n, key, secs)) {
        double ns = secs * static_cast<double>(kSecond);
        // NaN fails both comparisons.
        if (ns > -9.2e18 && ns < 9.2e18) {
          out = Duration{static_cast<int64_t>(ns)};
        } else {
          TypeError(n, key, "duration");
        }
      }
      return;
    }
    if (k != yaml11::Kind::Bool && tag != kBoolTag) {
      if (auto parsed = ParseDuration(text)) {
        out = *parsed;
        return;
      }
    }
  }
  TypeError(n, key, "duration");
}

}  // namespace quill::config::detail
