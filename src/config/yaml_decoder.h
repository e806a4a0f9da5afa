// Decoding a YAML document into records by key, in the lenient mode every
// configuration reader uses: the first document only, keys matched exactly,
// unknown keys ignored, a repeated key applied again in order (the later
// value wins), merge keys (<<) resolved, and each value given its YAML 1.1
// meaning. Type errors are collected, each with its line and key, and
// reported together as one error.
//
// Internal to quill_config: the only header that names yaml-cpp types.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quill::config::detail {

// The first document of a stream, or none (an empty stream, or one holding
// only comments).
struct Document {
  YAML::Node root;
  bool present = false;
};

// Checks the text (UTF-8, or UTF-16 with a byte-order mark) and parses its
// first document; the error carries the parser's text. Never throws.
[[nodiscard]] Result<Document> LoadFirstDocument(const std::string& raw);

class Decoder {
 public:
  // The budget of nodes a decode may visit grows with the input, so that
  // aliases cannot multiply a small file into endless work.
  explicit Decoder(size_t inputSize);

  // Null: a plain null scalar (nothing, ~, null, Null, NULL) or !!null.
  static bool IsNull(const YAML::Node& n);

  // The merge key: a plain "<<" or one tagged !!merge.
  static bool IsMergeKey(const YAML::Node& key);

  // The text of a scalar key, "" for a null key; nullopt for a mapping or
  // sequence used as a key.
  static std::optional<std::string> KeyText(const YAML::Node& key);

  // Calls f(key, value) for each pair of a mapping: the pairs merged in by
  // "<<" first, then the mapping's own pairs in the order written.
  template <class F>
  void ForEachPair(const YAML::Node& map, std::string_view path, F&& f) {
    forEachPair(map, path, f, 0);
  }

  // False once the visit budget is spent (the decode then stops).
  bool Visit();

  // Field decoders. Each sets out from the node, or leaves it unchanged and
  // records a type error naming the key path.
  void Text(const YAML::Node& n, std::string_view key, std::string& out);
  void Int64(const YAML::Node& n, std::string_view key, int64_t& out);
  void Bool(const YAML::Node& n, std::string_view key, bool& out);
  void Dur(const YAML::Node& n, std::string_view key, Duration& out);
  // A YAML 1.1 integer only (no float, no truncation); null leaves out
  // unchanged and returns false, as does an error.
  bool Integer(const YAML::Node& n, std::string_view key, int64_t& out);
  // A YAML 1.1 integer or float (an integer too large for int64 is taken as
  // a float); null leaves out unchanged and returns false, as does an error.
  bool Number(const YAML::Node& n, std::string_view key, double& out);
  // A duration text, or a number of seconds (fractions allowed).
  void Seconds(const YAML::Node& n, std::string_view key, Duration& out);

  // Records "line L: cannot unmarshal <what> into <into> (key <key>)".
  void TypeError(const YAML::Node& n, std::string_view key, std::string_view into);

  // Records "line L: <text>" (no line when the node has no position).
  void Problem(const YAML::Node& n, std::string_view text);

  // The first error recorded, without the "yaml: unmarshal errors:" head.
  [[nodiscard]] std::optional<std::string> FirstError() const;

  // Success, or one error that lists every type error recorded:
  // "yaml: unmarshal errors:\n  line 2: cannot unmarshal ...".
  [[nodiscard]] Status Finish() const;

 private:
  template <class F>
  void forEachPair(const YAML::Node& map, std::string_view path, F& f, int depth);
  bool mergeSources(const YAML::Node& map, std::string_view path, int depth, std::vector<YAML::Node>& sources);

  uint64_t budget_;
  bool exhausted_ = false;
  size_t errorCount_ = 0;
  std::vector<std::string> errors_;
};

template <class F>
void Decoder::forEachPair(const YAML::Node& map, std::string_view path, F& f, int depth) {
  std::vector<YAML::Node> sources;
  if (mergeSources(map, path, depth, sources)) {
    for (const YAML::Node& src : sources) forEachPair(src, path, f, depth + 1);
  }
  // The range-for variable keeps yaml-cpp's temporary pair alive.
  for (const auto& kv : map) {
    if (!Visit()) return;
    if (IsMergeKey(kv.first)) continue;
    f(kv.first, kv.second);
  }
}

}  // namespace quill::config::detail
