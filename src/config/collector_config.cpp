#include "config/collector_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "base/format.h"
#include "config/file_read.h"
#include "config/glob_pattern.h"
#include "config/yaml_decoder.h"

namespace quill::config {
namespace {

using detail::Decoder;
using detail::Node;

// Builds the place named in an error: "entities[0].labels" and "host" give
// "entities[0].labels.host".
std::string Join(std::string_view path, std::string_view key) {
  std::string s(path);
  s += '.';
  s += key;
  return s;
}

void decodeLabels(Decoder& d, const Node& n, const std::string& path, std::map<std::string, std::string>& labels) {
  if (Decoder::IsNull(n)) {
    labels.clear();
    return;
  }
  if (!n.IsMap()) {
    d.TypeError(n, path, "map of labels");
    return;
  }
  // A repeated labels key merges into the labels decoded so far.
  d.ForEachPair(n, path, [&](const Node& key, const Node& value) {
    auto name = Decoder::KeyText(key);
    if (!name) {
      d.TypeError(key, path, "string");
      return;
    }
    std::string text;
    d.Text(value, Join(path, *name), text);
    labels.insert_or_assign(std::move(*name), std::move(text));
  });
}

void decodeGlobLabels(Decoder& d, const Node& n, const std::string& path, std::vector<std::string>& out) {
  if (Decoder::IsNull(n)) {
    out.clear();
    return;
  }
  if (!n.IsSequence()) {
    d.TypeError(n, path, "list of label names");
    return;
  }
  // Collected aside, so that an early return leaves out as it was; a list that is decoded to its
  // end replaces out whole, where repeated labels merge.
  std::vector<std::string> names;
  for (const Node* itemp : n.Children()) {
    const Node& item = *itemp;
    if (!d.Visit()) return;
    std::string name;
    if (!item.IsScalar() || Decoder::IsNull(item)) {
      d.TypeError(item, path, "label name");
      return;
    }
    d.Text(item, path, name);
    names.push_back(std::move(name));
  }
  out = std::move(names);
}

// The opt-in keys that need more than their type: file and glob exclude
// each other, scale is finite and not zero, field counts from 1. Problems
// are recorded at the entity's line.
void checkEntity(Decoder& d, const Node& n, const std::string& path, const Entity& e, bool hasFile) {
  if (hasFile && e.Glob) d.Problem(n, Sprint(path, ": file and glob cannot be given together"));
  if (e.Scale && (*e.Scale == 0 || !std::isfinite(*e.Scale))) {
    d.Problem(n, Sprint(path, ".scale must be a finite number other than 0"));
  }
  if (e.Field && *e.Field < 1) d.Problem(n, Sprint(path, ".field must be 1 or more"));
  if (e.Key && e.Field) d.Problem(n, Sprint(path, ": key and field cannot be given together"));
  if (e.Line && e.Line->empty()) d.Problem(n, Sprint(path, ".line must not be empty"));
  if (e.Key && e.Key->empty()) d.Problem(n, Sprint(path, ".key must not be empty"));
  for (const auto& [label, file] : e.LabelFiles) {
    if (file.empty()) d.Problem(n, Sprintf("%s.label_files.%s must not be empty", path, label));
  }
}

// The type key: "gauge" or "counter"; any other text is refused.
void decodeType(Decoder& d, const Node& value, const std::string& path, Entity::Kind& out) {
  std::string text;
  if (Decoder::IsNull(value)) {
    out = Entity::Kind::Gauge;
    return;
  }
  const size_t before = d.ErrorCount();
  d.Text(value, path, text);
  if (d.ErrorCount() != before) return;
  if (text == "gauge") {
    out = Entity::Kind::Gauge;
  } else if (text == "counter") {
    out = Entity::Kind::Counter;
  } else {
    d.Problem(value, Sprintf("%s must be gauge or counter, not %q", path, text));
  }
}

// An optional text key: null leaves it out.
void decodeOptionalText(Decoder& d, const Node& value, const std::string& path, std::optional<std::string>& out) {
  if (Decoder::IsNull(value)) {
    out.reset();
    return;
  }
  std::string text;
  const size_t before = d.ErrorCount();
  d.Text(value, path, text);
  if (d.ErrorCount() == before) out = std::move(text);
}

constexpr std::string_view kEntityKeys[] = {"file",  "name", "labels", "help", "glob",        "glob_labels", "scale",
                                            "field", "type", "line",   "key",  "label_files", "optional"};

void decodeEntity(Decoder& d, const Node& n, const std::string& path, Entity& e) {
  bool hasFile = false;
  d.ForEachPair(n, path, [&](const Node& key, const Node& value) {
    auto k = Decoder::KeyText(key);
    if (!k) return;
    if (*k == "file") {
      hasFile = !Decoder::IsNull(value);
      d.Text(value, Join(path, "file"), e.File);
    } else if (*k == "name") {
      d.Text(value, Join(path, "name"), e.Name);
    } else if (*k == "help") {
      d.Text(value, Join(path, "help"), e.Help);
    } else if (*k == "labels") {
      decodeLabels(d, value, Join(path, "labels"), e.Labels);
    } else if (*k == "glob") {
      if (Decoder::IsNull(value)) {
        e.Glob.reset();
      } else {
        std::string glob;
        d.Text(value, Join(path, "glob"), glob);
        e.Glob = std::move(glob);
      }
    } else if (*k == "glob_labels") {
      decodeGlobLabels(d, value, Join(path, "glob_labels"), e.GlobLabels);
    } else if (*k == "scale") {
      double scale = 0;
      if (Decoder::IsNull(value)) {
        e.Scale.reset();
      } else if (d.Number(value, Join(path, "scale"), scale)) {
        e.Scale = scale;
      }
    } else if (*k == "field") {
      int64_t field = 0;
      if (Decoder::IsNull(value)) {
        e.Field.reset();
      } else if (d.Integer(value, Join(path, "field"), field)) {
        e.Field = field;
      }
    } else if (*k == "type") {
      decodeType(d, value, Join(path, "type"), e.Type);
    } else if (*k == "line") {
      decodeOptionalText(d, value, Join(path, "line"), e.Line);
    } else if (*k == "key") {
      decodeOptionalText(d, value, Join(path, "key"), e.Key);
    } else if (*k == "label_files") {
      decodeLabels(d, value, Join(path, "label_files"), e.LabelFiles);
    } else if (*k == "optional") {
      d.Bool(value, Join(path, "optional"), e.Optional);
    } else {
      d.Ignored(key, path, kEntityKeys);
    }
  });
  checkEntity(d, n, path, e, hasFile);
}

// A glob's series must stay apart, or every scrape that finds two of its
// files fails: each wildcard `*` has its label (a "" for one that gives
// none, when the others keep the matches apart), and no label is both
// fixed and taken from the pattern. With the path as a label, a glob may
// leave all its `*` unlabelled. Checked once the whole file is read, since
// path_as_label_enabled may follow the entities.
void checkGlob(Decoder& d, int line, const std::string& path, const Entity& e, bool pathAsLabel) {
  const size_t stars = e.Glob ? GlobStars(*e.Glob) : 0;
  const size_t labels = e.GlobLabels.size();
  if (labels > stars) {
    d.ProblemAt(line, Sprintf("%s: %d glob_labels for %d * in glob", path, labels, stars));
    return;
  }
  if (labels < stars && !(labels == 0 && pathAsLabel)) {
    d.ProblemAt(
        line, Sprintf("%s: %d glob_labels for %d * in glob (each * needs a label, \"\" for one that gives none)", path,
                      labels, stars));
    return;
  }
  bool named = false;
  for (size_t k = 0; k < labels; ++k) {
    const std::string& label = e.GlobLabels[k];
    if (label.empty()) continue;
    named = true;
    if (e.Labels.count(label) != 0) {
      d.ProblemAt(line, Sprintf("%s: label %q is both in labels and in glob_labels", path, label));
    } else if (pathAsLabel && label == "file_path") {
      d.ProblemAt(line, Sprintf("%s: label %q is both the path label and in glob_labels", path, label));
    }
    for (size_t before = 0; before < k; ++before) {
      if (e.GlobLabels[before] == label) {
        d.ProblemAt(line, Sprintf("%s: label %q is twice in glob_labels", path, label));
        break;
      }
    }
  }
  if (stars > 0 && !named && !pathAsLabel) {
    d.ProblemAt(line, Sprint(path, ": every label in glob_labels is \"\", so nothing keeps the files of glob apart"));
  }
}

// A label read from a file must not hide another label: none of labels,
// glob_labels or file_path; and each ${N} in its path names a `*` of the
// glob.
void checkLabelFiles(Decoder& d, int line, const std::string& path, const Entity& e) {
  const size_t stars = e.Glob ? GlobStars(*e.Glob) : 0;
  for (const auto& [label, file] : e.LabelFiles) {
    if (e.Labels.count(label) != 0) {
      d.ProblemAt(line, Sprintf("%s: label %q is both in labels and in label_files", path, label));
    } else if (std::find(e.GlobLabels.begin(), e.GlobLabels.end(), label) != e.GlobLabels.end()) {
      d.ProblemAt(line, Sprintf("%s: label %q is both in glob_labels and in label_files", path, label));
    } else if (label == "file_path") {
      d.ProblemAt(line, Sprintf("%s: label %q in label_files is the path label's name", path, label));
    }
    for (const LabelFileStar& star : LabelFileStars(file)) {
      if (star.n >= 1 && star.n <= stars) continue;
      if (stars == 0) {
        d.ProblemAt(line,
                    Sprintf("%s: label_files.%s uses ${%d}, but only a glob has * to fill it in", path, label, star.n));
      } else {
        d.ProblemAt(line, Sprintf("%s: label_files.%s uses ${%d}, but the glob has %d *", path, label, star.n, stars));
      }
      break;
    }
  }
}

// The list of entities. Each entity's line is noted in lines, or 0 when it
// has problems of its own (it is then not checked further). With doc, each
// entity's nodes are let go once it is decoded.
void decodeEntities(Decoder& d, const Node& n, std::vector<Entity>& out, std::vector<int>& lines,
                    detail::Document* doc) {
  if (Decoder::IsNull(n)) {
    out.clear();
    lines.clear();
    return;
  }
  if (!n.IsSequence()) {
    d.TypeError(n, "entities", "list of entities");
    return;
  }
  // A repeated entities key replaces the list decoded so far.
  std::vector<Entity> list;
  std::vector<int> where;
  // Exactly the room needed: a list of many thousand entities is the
  // largest thing a start-up holds.
  list.reserve(n.Children().size());
  where.reserve(n.Children().size());
  size_t i = 0;
  for (const Node* itemp : n.Children()) {
    const Node& item = *itemp;
    if (!d.Visit()) return;
    std::string path = Sprintf("entities[%d]", i);
    Entity e;
    const size_t errorsBefore = d.ErrorCount();
    if (item.IsMap()) {
      decodeEntity(d, item, path, e);
    } else if (!Decoder::IsNull(item)) {
      d.TypeError(item, path, "entity");
    }
    list.push_back(std::move(e));
    where.push_back(d.ErrorCount() == errorsBefore ? item.Line() : 0);
    if (doc != nullptr) doc->Release(n, i);
    ++i;
  }
  out = std::move(list);
  lines = std::move(where);
}

// Decodes the parsed document of a text of size bytes.
Result<Config> decodeDocument(Result<detail::Document> doc, size_t size, std::vector<IgnoredKey>* ignored) {
  try {
    if (!doc) return Unexpected(doc.error());
    Config cfg;
    if (!doc->present) return cfg;
    const Node& root = *doc->root;
    if (Decoder::IsNull(root)) return cfg;
    Decoder d(size);
    d.NoteIgnoredKeys(ignored);
    if (!root.IsMap()) {
      d.TypeError(root, "", "collector configuration");
    } else {
      std::vector<int> lines;
      d.ForEachPair(root, "", [&](const Node& key, const Node& value) {
        auto k = Decoder::KeyText(key);
        if (!k) return;
        if (*k == "entities") {
          decodeEntities(d, value, cfg.Entities, lines, &*doc);
        } else if (*k == "path_as_label_enabled") {
          d.Bool(value, "path_as_label_enabled", cfg.PathAsLabelEnabled);
        } else {
          d.Ignored(key, "", kTopLevelKeys);
        }
      });
      for (size_t i = 0; i < cfg.Entities.size() && i < lines.size(); ++i) {
        const Entity& e = cfg.Entities[i];
        if (lines[i] != 0 && (e.Glob || !e.GlobLabels.empty())) {
          checkGlob(d, lines[i], Sprintf("entities[%d]", i), e, cfg.PathAsLabelEnabled);
        }
        if (lines[i] != 0 && !e.LabelFiles.empty()) checkLabelFiles(d, lines[i], Sprintf("entities[%d]", i), e);
      }
    }
    if (auto st = d.Finish(); !st) return Unexpected(st.error());
    return cfg;
  } catch (const std::exception& e) {
    return Unexpected(Sprint("yaml: ", e.what()));
  }
}

}  // namespace

Result<Config> DecodeCollectorConfig(const std::string& yaml) {
  return DecodeCollectorConfigNotingIgnored(yaml, nullptr);
}

Result<Config> DecodeCollectorConfigNotingIgnored(const std::string& yaml, std::vector<IgnoredKey>* ignored) {
  return decodeDocument(detail::LoadFirstDocumentByItems(yaml, "entities"), yaml.size(), ignored);
}

Result<std::shared_ptr<const Config>> LoadConfig(const std::string& path) {
  std::string_view trimmed = path;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (!trimmed.empty() && kSpace.find(trimmed.front()) != std::string_view::npos) trimmed.remove_prefix(1);
  while (!trimmed.empty() && kSpace.find(trimmed.back()) != std::string_view::npos) trimmed.remove_suffix(1);
  if (trimmed.empty()) return Unexpected("empty yaml config path");

  auto abs = detail::AbsPath(path);
  if (!abs) return Unexpected("can't normalize yaml config path");

  auto text = detail::ReadWholeFile(*abs);
  if (!text) return Unexpected(Sprintf("can't read yaml config: %v", text.error()));

  // The text is let go once parsed: the document and the configuration
  // made of it are all that a large file costs at once.
  auto doc = detail::LoadFirstDocumentByItems(*text, "entities");
  const size_t size = text->size();
  *text = std::string();
  auto cfg = decodeDocument(std::move(doc), size, nullptr);
  if (!cfg) return Unexpected(Sprintf("can't parse yaml config: %v", cfg.error()));
  return std::make_shared<const Config>(std::move(*cfg));
}

std::string CollectorConfigPath() {
  const char* env = std::getenv(kCollectorConfigEnv);
  if (env != nullptr && *env != '\0') return env;
  return kCollectorConfigPath;
}

}  // namespace quill::config
