#include "config/yaml_decoder.h"

#include <yaml-cpp/depthguard.h>

#include <exception>

#include "base/format.h"
#include "base/text.h"
#include "config/yaml11.h"

namespace quill::config::detail {
namespace {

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

bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// How a type error names a value: "!!map", "!!seq", or the scalar's tag and
// text, "!!str `9100`".
std::string Describe(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (!n.IsScalar()) return "!!null";
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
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
    out.append(text, 0, cut);
    out += "...";
  }
  out += '`';
  return out;
}

}  // namespace

Result<Document> LoadFirstDocument(const std::string& raw) {
  auto text = yaml11::PrepareText(raw);
  if (!text) return Unexpected(text.error());
  try {
    Document doc;
    doc.root = YAML::Load(*text);
    // With no document at all the parser hands back a null node that was
    // never placed in the text.
    doc.present = !(doc.root.IsNull() && doc.root.Mark().is_null());
    return doc;
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own text for this one is "bad file".
    return Unexpected(Sprintf("yaml-cpp: error at line %d, column %d: nesting deeper than %d levels", e.mark.line + 1,
                              e.mark.column + 1, e.depth()));
  } catch (const YAML::Exception& e) {
    return Unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return Unexpected(Sprint("yaml: ", e.what()));
  }
}

Decoder::Decoder(size_t inputSize) : budget_(100'000 + 16 * static_cast<uint64_t>(inputSize)) {}

bool Decoder::IsNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  if (n.Tag() == kNullTag) return true;
  return IsPlain(n) && yaml11::IsNull(n.Scalar());
}

bool Decoder::IsMergeKey(const YAML::Node& key) {
  if (!key.IsScalar()) return false;
  return (IsPlain(key) && key.Scalar() == "<<") || key.Tag() == "tag:yaml.org,2002:merge";
}

std::optional<std::string> Decoder::KeyText(const YAML::Node& key) {
  if (IsNull(key)) return std::string();
  if (key.IsScalar()) return key.Scalar();
  return std::nullopt;
}

bool Decoder::Visit() {
  if (exhausted_) return false;
  if (budget_ == 0) {
    exhausted_ = true;
    return false;
  }
  --budget_;
  return true;
}

void Decoder::TypeError(const YAML::Node& n, std::string_view key, std::string_view into) {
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

void Decoder::Problem(const YAML::Node& n, std::string_view text) {
  ++errorCount_;
  if (errors_.size() >= kMaxListedErrors) return;
  std::string e;
  const YAML::Mark m = n.Mark();
  if (!m.is_null()) e = Sprintf("line %d: ", m.line + 1);
  e += text;
  errors_.push_back(std::move(e));
}

std::optional<std::string> Decoder::FirstError() const {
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
  if (errorCount_ > errors_.size()) msg += Sprintf("\n  ... and %d more", errorCount_ - errors_.size());
  return Unexpected(std::move(msg));
}

bool Decoder::mergeSources(const YAML::Node& map, std::string_view path, int depth, std::vector<YAML::Node>& sources) {
  for (const auto& kv : map) {
    const YAML::Node& key = kv.first;
    if (!IsMergeKey(key)) continue;
    if (depth >= kMaxMergeDepth) {
      TypeError(key, path, "a merge (merge keys nested too deeply)");
      return false;
    }
    const YAML::Node& v = kv.second;
    if (v.IsMap()) {
      sources.push_back(v);
    } else if (v.IsSequence()) {
      // Earlier mappings take precedence, so they are applied last.
      std::vector<YAML::Node> items;
      for (const YAML::Node& item : v) {
        if (!Visit()) return false;
        if (item.IsMap()) {
          items.push_back(item);
        } else {
          TypeError(item, path, "a merge (a mapping is required)");
        }
      }
      sources.insert(sources.end(), items.rbegin(), items.rend());
    } else {
      TypeError(v, path, "a merge (a mapping or a list of mappings is required)");
    }
  }
  return !sources.empty();
}

void Decoder::Text(const YAML::Node& n, std::string_view key, std::string& out) {
  if (IsNull(n)) {
    out.clear();
    return;
  }
  if (!n.IsScalar()) {
    TypeError(n, key, "string");
    return;
  }
  out = n.Scalar();
}

void Decoder::Int64(const YAML::Node& n, std::string_view key, int64_t& out) {
  if (IsNull(n)) {
    out = 0;
    return;
  }
  if (n.IsScalar()) {
    const std::string& tag = n.Tag();
    if (tag == "?" || tag == kIntTag || tag == kFloatTag) {
      const std::string& text = n.Scalar();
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

void Decoder::Bool(const YAML::Node& n, std::string_view key, bool& out) {
  if (IsNull(n)) {
    out = false;
    return;
  }
  if (n.IsScalar() && (IsPlain(n) || n.Tag() == kBoolTag)) {
    if (auto b = yaml11::ParseBool(n.Scalar())) {
      out = *b;
      return;
    }
  }
  TypeError(n, key, "bool");
}

void Decoder::Dur(const YAML::Node& n, std::string_view key, Duration& out) {
  if (IsNull(n)) {
    out = Duration{};
    return;
  }
  if (!n.IsScalar()) {
    TypeError(n, key, "duration");
    return;
  }
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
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

bool Decoder::Integer(const YAML::Node& n, std::string_view key, int64_t& out) {
  if (IsNull(n)) return false;
  if (n.IsScalar() && (IsPlain(n) || n.Tag() == kIntTag) && yaml11::ParseInt(n.Scalar(), out) == yaml11::IntForm::Ok) {
    return true;
  }
  TypeError(n, key, "integer");
  return false;
}

bool Decoder::Number(const YAML::Node& n, std::string_view key, double& out) {
  if (IsNull(n)) return false;
  if (n.IsScalar()) {
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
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
    }
  }
  TypeError(n, key, "number");
  return false;
}

void Decoder::Seconds(const YAML::Node& n, std::string_view key, Duration& out) {
  if (IsNull(n)) {
    out = Duration{};
    return;
  }
  if (n.IsScalar()) {
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
    yaml11::Kind k = tag == "?" ? yaml11::Resolve(text) : yaml11::Kind::Str;
    if (tag == kIntTag || tag == kFloatTag || k == yaml11::Kind::Int || k == yaml11::Kind::Float) {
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
