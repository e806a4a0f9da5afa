// Decoding a YAML document into records by key, in the lenient mode every
// configuration reader uses: the first document only (later documents are
// never read), keys matched exactly, unknown keys ignored, a repeated key
// applied again in order (the later value wins), merge keys (<<) resolved,
// and each value given its YAML 1.1 meaning. Syntax errors read
// "yaml: line 3: did not find expected key". Type errors are collected,
// each with its line and key, and reported together as one error.
//
// A public header of the config module: the collector's configuration checks
// and the configuration checker decode with it too.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/ignored_keys.h"

namespace quill::config::detail {

// One node of a parsed document. Aliases are the node they name, so the
// nodes form a graph that may hold cycles; the decoder bounds its walk.
// A node holds no text of its own: its text, its children and its tag are
// kept by its document, which a configuration of many thousand entities
// makes in one pass and drops right after.
class Node {
 public:
  enum class Type : uint8_t { Scalar, Sequence, Mapping };

  bool IsScalar() const { return type() == Type::Scalar; }
  bool IsSequence() const { return type() == Type::Sequence; }
  bool IsMap() const { return type() == Type::Mapping; }
  // The tag as resolved by the parser ("tag:yaml.org,2002:str"); "?" for an
  // untagged plain scalar or any untagged collection, "!" for an untagged
  // quoted or block scalar.
  const std::string& Tag() const { return *tag_; }
  // A scalar's text; empty for a collection.
  std::string_view Scalar() const {
    return IsScalar() ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }
  // The line the node starts on, counted from 1.
  int Line() const { return static_cast<int>(line_); }
  // A sequence's items; a mapping's keys and values, alternating.
  std::span<const Node* const> Children() const {
    if (IsScalar() || size_ == 0) return {};
    return {static_cast<const Node* const*>(data_), size_};
  }

 private:
  friend class DocumentBuilder;
  Type type() const { return static_cast<Type>(type_); }
  // The last line a node can tell: no configuration file is this long.
  static constexpr uint32_t kMaxLine = (1u << 30) - 1;

  // A scalar's text or a collection's children, in the document's blocks.
  const void* data_ = nullptr;
  const std::string* tag_ = nullptr;
  uint32_t size_ = 0;
  uint32_t line_ : 30 = 0;
  uint32_t type_ : 2 = 0;
};

// The first document of a stream, or none (an empty stream, or one holding
// only comments). Owns its nodes and what they point to.
struct Document {
  const Node* root = nullptr;
  bool present = false;
  std::deque<Node> nodes;
  // The nodes' texts and lists of children, one block after the other.
  std::vector<std::unique_ptr<char[]>> blocks;
  // The tags other than "?" and "!", each once.
  std::deque<std::string> tags;

  // Memory mapped apart from the heap, handed out in order; the pages
  // behind what is read are given back as the reader goes (a document read
  // item by item, see LoadFirstDocumentByItems).
  class Pages {
   public:
    Pages() = default;
    Pages(Pages&& other) noexcept;
    Pages& operator=(Pages&&) = delete;
    ~Pages();
    // Room for size bytes, aligned for a pointer.
    void* Allocate(size_t size);
    // Where the next byte goes, counted over all the memory handed out.
    size_t Here() const { return here_; }
    // Gives back every whole page in [from, to) (places as Here tells them).
    void GiveBack(size_t from, size_t to);
    static size_t PageSize();

   private:
    struct chunk {
      char* base;
      size_t size;
      size_t start;  // its first byte's place
    };
    std::vector<chunk> chunks_;
    char* at_ = nullptr;
    size_t left_ = 0;
    size_t here_ = 0;
  };
  Pages pages;
  // The list read item by item: where each item began, whether something
  // outside it may still name a node of it, and where its items end.
  const Node* itemList = nullptr;
  std::vector<size_t> itemStarts;
  std::vector<bool> itemKept;
  size_t itemsEnd = 0;
  size_t givenBackTo = 0;  // a page boundary: what is before it went back
  bool keptOne = false;

  // Item i of the list has been read: the memory of every item up to it
  // goes back, unless something may still name a node of one of them. A
  // list not read item by item is left as it is.
  void Release(const Node& list, size_t i);
};

// Checks the text (UTF-8, or UTF-16 with a byte-order mark) and parses its
// first document; the error reads "yaml: line 3: <the parser's problem>".
// Never throws.
[[nodiscard]] Result<Document> LoadFirstDocument(const std::string& raw);

// LoadFirstDocument for a reader that never looks at the value of the
// top-level key `key` (the service settings beside the entities): where
// that value is a list or a mapping, the document holds it empty, so that
// its items cost nothing. The text is parsed whole all the same, so the
// errors are LoadFirstDocument's; and when anything outside that value
// names an anchor inside it, the document is made whole.
[[nodiscard]] Result<Document> LoadFirstDocumentWithout(const std::string& raw, std::string_view key);

// LoadFirstDocument for a reader that walks the items of the list under the
// top-level key `key` once, in order (the entities): the document's memory
// is mapped apart from the heap, so that Release gives each item's back as
// soon as it is read, and the document and what is made of it are never
// both whole.
[[nodiscard]] Result<Document> LoadFirstDocumentByItems(const std::string& raw, std::string_view key);

class Decoder {
 public:
  // The budget of nodes a decode may visit grows with the input, so that
  // aliases cannot multiply a small file into endless work.
  explicit Decoder(size_t inputSize);

  // Null: a plain null scalar (nothing, ~, null, Null, NULL) or !!null.
  static bool IsNull(const Node& n);

  // The merge key: a plain "<<" or one tagged !!merge.
  static bool IsMergeKey(const Node& key);

  // The text of a scalar key, "" for a null key; nullopt for a mapping or
  // sequence used as a key.
  static std::optional<std::string> KeyText(const Node& key);

  // Calls f(key, value) for each pair of a mapping: the pairs merged in by
  // "<<" first, then the mapping's own pairs in the order written.
  template <class F>
  void ForEachPair(const Node& map, std::string_view path, F&& f) {
    forEachPair(map, path, f, 0);
  }

  // False once the visit budget is spent (the decode then stops).
  bool Visit();

  // Field decoders. Each sets out from the node, or leaves it unchanged and
  // records a type error naming the key path.
  void Text(const Node& n, std::string_view key, std::string& out);
  void Int64(const Node& n, std::string_view key, int64_t& out);
  void Bool(const Node& n, std::string_view key, bool& out);
  void Dur(const Node& n, std::string_view key, Duration& out);
  // A YAML 1.1 integer only (no float, no truncation); null leaves out
  // unchanged and returns false, as does an error.
  bool Integer(const Node& n, std::string_view key, int64_t& out);
  // A YAML 1.1 integer or float (an integer too large for int64 is taken as
  // a float), or a plain float in a later YAML version's exponent form
  // (1e3); null leaves out unchanged and returns false, as does an error.
  bool Number(const Node& n, std::string_view key, double& out);
  // A duration text, or a number of seconds as Number takes it.
  void Seconds(const Node& n, std::string_view key, Duration& out);

  // From now on, keys passed over are noted in out (else nothing is).
  void NoteIgnoredKeys(std::vector<IgnoredKey>* out) { ignored_ = out; }
  // A key the reader passes over, standing at where: noted when it is none
  // of known, with the known key it most likely meant.
  void Ignored(const Node& key, std::string_view where, std::span<const std::string_view> known);

  // Records "line L: cannot unmarshal <what> into <into> (key <key>)".
  void TypeError(const Node& n, std::string_view key, std::string_view into);

  // Records "line L: <text>".
  void Problem(const Node& n, std::string_view text) { ProblemAt(n.Line(), text); }
  void ProblemAt(int line, std::string_view text);

  // How many errors have been recorded so far.
  size_t ErrorCount() const { return errorCount_; }

  // The first error recorded, without the "yaml: unmarshal errors:" head.
  [[nodiscard]] std::optional<std::string> FirstError() const;

  // Success, or one error that lists every type error recorded:
  // "yaml: unmarshal errors:\n  line 2: cannot unmarshal ...".
  [[nodiscard]] Status Finish() const;

 private:
  template <class F>
  void forEachPair(const Node& map, std::string_view path, F& f, int depth);
  bool mergeSources(const Node& map, std::string_view path, int depth, std::vector<const Node*>& sources);

  uint64_t budget_;
  bool exhausted_ = false;
  size_t errorCount_ = 0;
  std::vector<std::string> errors_;
  std::vector<IgnoredKey>* ignored_ = nullptr;
};

template <class F>
void Decoder::forEachPair(const Node& map, std::string_view path, F& f, int depth) {
  std::vector<const Node*> sources;
  if (mergeSources(map, path, depth, sources)) {
    for (const Node* src : sources) forEachPair(*src, path, f, depth + 1);
  }
  const auto& kids = map.Children();
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    if (!Visit()) return;
    if (IsMergeKey(*kids[i])) continue;
    f(*kids[i], *kids[i + 1]);
  }
}

}  // namespace quill::config::detail
