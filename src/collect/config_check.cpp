#include "collect/config_check.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "collect/file_collector.h"
#include "collect/read_report.h"
#include "config/yaml_decoder.h"
#include "expo/escape.h"
#include "expo/model.h"

namespace quill::collect {
namespace {

using config::detail::Decoder;
using config::detail::Node;

// The value of a key of a mapping (merges resolved, the last one written
// wins), or null.
const Node* valueOf(const Node& map, std::string_view key) {
  if (!map.IsMap()) return nullptr;
  const Node* found = nullptr;
  Decoder d(0);
  d.ForEachPair(map, "", [&](const Node& k, const Node& v) {
    if (Decoder::KeyText(k) == key) found = &v;
  });
  return found;
}

// One series a scrape would send: entity's gauge, or one per file its
// pattern matches.
struct Series {
  size_t entity = 0;
  std::string match;  // the file a pattern matched; "" for a file entity
  expo::Desc desc;
};

// Sends the given series as gauges, so that gathering applies its own checks.
class SeriesGauges final : public expo::Collector {
 public:
  explicit SeriesGauges(std::vector<const Series*> series) : series_(std::move(series)) {}
  void Collect(expo::Sink& sink) const override {
    for (const Series* s : series_) {
      auto m = expo::NewConstMetric(s->desc, expo::MetricType::Gauge, 0);
      if (m) sink.Send(std::move(*m));
    }
  }

 private:
  std::vector<const Series*> series_;
};

// The first error gathering these series gives, with names escaped by esc.
std::optional<std::string> gatherError(std::vector<const Series*> series, expo::Escaping esc) {
  expo::Gatherer reg;
  if (auto st = reg.Register(std::make_shared<SeriesGauges>(std::move(series))); !st) return st.error().What();
  auto result = reg.Gather(esc);
  if (!result.error) return std::nullopt;
  return result.error->What();
}

// A series as the text exposition writes it: quill_temp{chip="0"}.
std::string seriesText(const expo::Desc& d) {
  std::string out(d.Name());
  bool any = false;
  for (const auto& l : d.Labels()) {
    out += any ? "," : "{";
    out += l.name;
    out += "=" + Sprintf("%q", l.value);
    any = true;
  }
  if (any) out += '}';
  return out;
}

// Which series could clash under esc: those of one written name and one
// written label set (an empty value counts as absent), and each later
// series of a written name whose help differs from the first's. Gathering
// the two alone then says whether, and why, they clash.
std::vector<std::pair<size_t, size_t>> clashCandidates(const std::vector<Series>& all, expo::Escaping esc) {
  std::vector<std::pair<size_t, size_t>> out;
  std::map<std::string, size_t> firstOfSeries;
  std::map<std::string, size_t> firstOfName;
  for (size_t j = 0; j < all.size(); ++j) {
    const expo::Desc& d = all[j].desc;
    std::string name = expo::EscapeName(d.Name(), esc);
    std::string key = name;
    for (const auto& l : d.Labels()) {
      if (l.value.empty()) continue;
      key += '\0';
      key += expo::EscapeLabelName(l.name, esc);
      key += '\x01';
      key += l.value;
    }
    auto [series, newSeries] = firstOfSeries.emplace(key, j);
    if (!newSeries) out.emplace_back(series->second, j);
    auto [family, newName] = firstOfName.emplace(name, j);
    if (!newName && all[family->second].desc.Help() != d.Help() && (newSeries || series->second != family->second)) {
      out.emplace_back(family->second, j);
    }
  }
  return out;
}

void clashes(const std::vector<Series>& all, const EntityNames& entities, std::vector<ConfigProblem>& out) {
  auto name = [&](const Series& s) {
    std::string n = entities.Name(s.entity);
    if (!s.match.empty()) n += Sprintf(" (%s)", s.match);
    return n;
  };
  auto error = [&](int line, std::string text) { out.push_back(ConfigProblem{true, line, std::move(text), true}); };
  std::set<std::pair<size_t, size_t>> told;
  for (expo::Escaping esc : {expo::Escaping::AllowUtf8, expo::Escaping::Underscores}) {
    for (auto [i, j] : clashCandidates(all, esc)) {
      if (told.count({i, j}) != 0) continue;
      auto why = gatherError({&all[i], &all[j]}, esc);
      if (!why) continue;
      told.insert({i, j});
      const Series& a = all[i];
      const Series& b = all[j];
      const int line = entities.Line(b.entity);
      const std::string before = Sprintf("%s (line %d)", name(a), entities.Line(a.entity));
      if (why->find("has help") != std::string::npos) {
        error(line, Sprintf("%s has help %q, but %s gives %s with help %q", name(b), b.desc.Help(), before,
                            b.desc.Name(), a.desc.Help()));
      } else if (why->find("are both written as") != std::string::npos) {
        error(line, Sprintf("%s and %s give series written alike, %s, with escaping %q", name(b), before,
                            expo::EscapeName(b.desc.Name(), esc), expo::EscapingName(esc)));
      } else if (why->find("is written as the same series") != std::string::npos) {
        error(line, Sprintf("%s gives the same series as %s once a label with an empty value counts as "
                            "absent: %s",
                            name(b), before, seriesText(b.desc)));
      } else if (why->find("with the same name and label values") != std::string::npos) {
        error(line, Sprintf("%s gives the same series as %s: %s", name(b), before, seriesText(b.desc)));
      } else {
        error(line, Sprintf("%s and %s: %s", name(b), before, *why));
      }
    }
  }
}

}  // namespace

EntityNames EntityNames::Of(const std::string& text) {
  EntityNames out;
  auto doc = config::detail::LoadFirstDocument(text);
  if (!doc || !doc->present) return out;
  const Node* list = valueOf(*doc->root, "entities");
  if (list == nullptr || !list->IsSequence()) return out;
  for (const Node* item : list->Children()) {
    out.lines_.push_back(item->Line());
    const Node* name = valueOf(*item, "name");
    out.names_.push_back(name != nullptr && name->IsScalar() && !Decoder::IsNull(*name) ? std::string(name->Scalar())
                                                                                        : std::string());
  }
  return out;
}

std::string EntityNames::Name(size_t i) const {
  std::string out = Sprintf("entities[%d]", i);
  if (i < names_.size() && !names_[i].empty()) out += Sprintf(" %q", names_[i]);
  return out;
}

std::string EntityNames::Naming(std::string_view text) const {
  constexpr std::string_view kHead = "entities[";
  if (!text.starts_with(kHead)) return std::string(text);
  size_t close = text.find(']');
  if (close == std::string_view::npos) return std::string(text);
  size_t i = 0;
  for (char c : text.substr(kHead.size(), close - kHead.size())) {
    if (c < '0' || c > '9') return std::string(text);
    i = i * 10 + static_cast<size_t>(c - '0');
  }
  // "entities[2].scale ..." keeps its key path.
  if (close + 1 < text.size() && text[close + 1] == '.') return std::string(text);
  return Name(i) + std::string(text.substr(close + 1));
}

std::vector<ConfigProblem> SeriesProblems(const std::shared_ptr<const config::Config>& cfg,
                                          const EntityNames& entities) {
  std::vector<ConfigProblem> out;
  // Each gauge as the configuration gives it; a pattern's labels take the
  // text its stars match, so a name is checked with a stand-in value.
  for (size_t i = 0; i < cfg->Entities.size(); ++i) {
    const config::Entity& e = cfg->Entities[i];
    std::vector<expo::LabelPair> labels;
    for (const auto& [k, v] : e.Labels) labels.push_back({k, v});
    for (const std::string& name : e.GlobLabels) {
      if (!name.empty() && !e.Labels.contains(name)) labels.push_back({name, "x"});
    }
    for (const auto& [name, file] : e.LabelFiles) labels.push_back({name, "x"});
    expo::Desc desc = expo::NewDesc(e.Name, e.Help, labels);
    if (desc.err)
      out.push_back(ConfigProblem{true, entities.Line(i), Sprint(entities.Name(i), ": ", desc.err->What())});
  }

  // Entities of one name publish one family, of one type.
  std::map<std::string, size_t> firstOfName;
  for (size_t i = 0; i < cfg->Entities.size(); ++i) {
    const config::Entity& e = cfg->Entities[i];
    if (e.Name.empty()) continue;
    auto [first, added] = firstOfName.emplace(e.Name, i);
    const config::Entity& f = cfg->Entities[first->second];
    if (added || f.Type == e.Type) continue;
    const auto kind = [](const config::Entity& x) {
      return x.Type == config::Entity::Kind::Counter ? "counter" : "gauge";
    };
    out.push_back(ConfigProblem{
        true, entities.Line(i),
        Sprintf("%s is a %s, but %s (line %d) gives %s%s as a %s", entities.Name(i), kind(e),
                entities.Name(first->second), entities.Line(first->second), kMetricPrefix, e.Name, kind(f)),
        true});
  }

  // The series a scrape would send now, by the collector itself: the
  // patterns expanded as a scrape expands them, by a collector of the
  // patterns alone, so that no other file is read.
  const FileCollector collector(cfg);
  auto patterns = std::make_shared<config::Config>(*cfg);
  patterns->Entities.clear();
  std::vector<size_t> patternOf;  // each pattern's entity
  for (size_t i = 0; i < cfg->Entities.size(); ++i) {
    if (!cfg->Entities[i].Glob) continue;
    patterns->Entities.push_back(cfg->Entities[i]);
    patternOf.push_back(i);
  }
  const ReadReport report = FileCollector(patterns).ReadNow();
  std::vector<std::vector<Series>> matched(cfg->Entities.size());
  for (size_t k = 0; k < patternOf.size() && k < report.files.size(); ++k) {
    const size_t i = patternOf[k];
    const config::Entity& e = cfg->Entities[i];
    const FileRead& read = report.files[k];
    const std::string where = entities.Name(i);
    const int line = entities.Line(i);
    if (!read.ok && read.matches.empty()) {
      out.push_back(ConfigProblem{false, line, Sprint(where, ": ", read.error)});
      continue;
    }
    if (read.matches.empty()) {
      out.push_back(ConfigProblem{false, line, Sprintf("%s: glob %s matches no file now", where, *e.Glob)});
      continue;
    }
    const expo::Desc& desc = collector.GaugeDesc(i);
    for (const FileRead& match : read.matches) {
      if (!match.ok) out.push_back(ConfigProblem{false, line, Sprintf("%s: %s: %s", where, match.path, match.error)});
      expo::Desc one = expo::NewDesc(desc.Name(), desc.Help(), match.labels);
      if (!one.err) matched[i].push_back(Series{i, match.path, std::move(one)});
    }
  }
  std::vector<Series> all;
  for (size_t i = 0; i < cfg->Entities.size() && i < collector.Size(); ++i) {
    if (!cfg->Entities[i].Glob) {
      const expo::Desc& desc = collector.GaugeDesc(i);
      // Labels read from files take what the files hold now.
      if (!desc.err) all.push_back(Series{i, "", cfg->Entities[i].LabelFiles.empty() ? desc : collector.SeriesDesc(i)});
      continue;
    }
    for (Series& s : matched[i]) all.push_back(std::move(s));
  }
  clashes(all, entities, out);
  return out;
}

}  // namespace quill::collect
