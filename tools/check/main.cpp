// quillstat-check: reads the service configuration file and the collector
// configuration as the exporter does, with the same library code, and
// reports everything the exporter would otherwise do silently or only at
// scrape time, one line each: "FILE:LINE: error: TEXT" or
// "FILE:LINE: warning: TEXT" (":LINE" left out where no line applies).
// Exit status 0 when clean (or warnings only), 1 on errors or a bad command
// line, 2 on warnings only with --strict.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/web_protection.h"
#include "base/format.h"
#include "base/text.h"
#include "collect/file_collector.h"
#include "collect/number.h"
#include "config/collector_config.h"
#include "config/extensions.h"
#include "config/file_read.h"
#include "config/ignored_keys.h"
#include "config/service_config.h"
#include "config/web_config.h"
#include "config/yaml_decoder.h"
#include "expo/escape.h"
#include "expo/model.h"

namespace quill::check {
namespace {

using config::detail::Decoder;
using config::detail::Node;

constexpr const char* kDefaultServiceConfig = "/etc/talvo-exporter/quillstat.yaml";
constexpr const char* kUsage = "usage: quillstat-check [--config FILE] [--strict] [COLLECTOR_FILE]\n";

class Report {
 public:
  void Error(const std::string& file, int line, const std::string& text) { add(file, line, "error", text); ++errors_; }
  void Warning(const std::string& file, int line, const std::string& text) {
    add(file, line, "warning", text);
    ++warnings_;
  }
  // A decoder's error, one line each: "yaml: unmarshal errors:" lists
  // "  line N: ..." lines; a syntax error reads "yaml: line N: ...". Each
  // problem of a file is told once, however many readers meet it; rewrite,
  // when given, words each line's text.
  void DecodeError(const std::string& file, const std::string& text, std::string_view suffix = "",
                   const std::function<std::string(std::string_view)>& rewrite = {}) {
    constexpr std::string_view kListHead = "yaml: unmarshal errors:\n";
    std::string_view rest = text;
    if (rest.substr(0, kListHead.size()) == kListHead) rest.remove_prefix(kListHead.size());
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view one = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      int line = 0;
      lineOf(one, line);
      if (!told_.insert(Sprintf("%s:%d:%s", file, line, one)).second) continue;
      Error(file, line, (rewrite ? rewrite(one) : std::string(one)) + std::string(suffix));
    }
  }
  int errors() const { return errors_; }
  int warnings() const { return warnings_; }

 private:
  // Takes a leading "line N: " or "yaml: line N: " off text into line.
  static void lineOf(std::string_view& text, int& line) {
    std::string_view t = text;
    if (t.substr(0, 6) == "yaml: ") t.remove_prefix(6);
    if (t.substr(0, 5) != "line ") return;
    t.remove_prefix(5);
    int n = 0;
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && n < 100000000) n = n * 10 + (t[i++] - '0');
    if (i == 0 || t.substr(i, 2) != ": ") return;
    line = n;
    text = t.substr(i + 2);
  }
  void add(const std::string& file, int line, std::string_view kind, const std::string& text) {
    std::string out = file;
    if (line > 0) out += Sprintf(":%d", line);
    out += ": ";
    out += kind;
    out += ": ";
    out += text;
    out += '\n';
    if (seen_.insert(out).second) std::fputs(out.c_str(), stdout);
  }
  std::set<std::string> seen_;
  std::set<std::string> told_;
  int errors_ = 0;
  int warnings_ = 0;
};

// The value of a top-level key of a mapping (merges resolved, the last one
// written wins), or null.
const Node* topLevel(const Node& root, std::string_view key) {
  if (!root.IsMap()) return nullptr;
  const Node* found = nullptr;
  Decoder d(0);
  d.ForEachPair(root, "", [&](const Node& k, const Node& v) {
    if (Decoder::KeyText(k) == key) found = &v;
  });
  return found;
}

// What messages call each configured entity, and the line it starts on, as
// the file writes them (also when the file cannot be loaded).
struct Entities {
  std::vector<int> lines;
  std::vector<std::string> names;

  int Line(size_t i) const { return i < lines.size() ? lines[i] : 0; }
  // "entities[2] \"temp\"", or "entities[2]" for an entity without a name.
  std::string Name(size_t i) const {
    std::string out = Sprintf("entities[%d]", i);
    if (i < names.size() && !names[i].empty()) out += Sprintf(" %q", names[i]);
    return out;
  }
};

Entities entitiesOf(const std::string& text) {
  Entities out;
  auto doc = config::detail::LoadFirstDocument(text);
  if (!doc || !doc->present) return out;
  const Node* list = topLevel(*doc->root, "entities");
  if (list == nullptr || !list->IsSequence()) return out;
  for (const Node* item : list->Children()) {
    out.lines.push_back(item->Line());
    const Node* name = topLevel(*item, "name");
    out.names.push_back(name != nullptr && name->IsScalar() && !Decoder::IsNull(*name) ? name->Scalar() : "");
  }
  return out;
}

// A message that begins "entities[N]" names that entity as Entities does.
std::string namingEntity(std::string_view text, const Entities& entities) {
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
  return entities.Name(i) + std::string(text.substr(close + 1));
}

// Each key the readers pass over, with the key it most likely meant.
void reportIgnored(const std::string& path, const std::vector<config::IgnoredKey>& keys, const Entities& entities,
                   Report& r) {
  for (const config::IgnoredKey& k : keys) {
    std::string text;
    if (k.where.starts_with("entities[")) {
      text = namingEntity(k.where, entities) + Sprintf(": unknown key %s", k.key);
    } else if (!k.where.empty()) {
      text = Sprintf("unknown key %s.%s", k.where, k.key);
    } else {
      text = Sprintf("unknown key %s", k.key);
    }
    text += ", which the service ignores";
    if (!k.meant.empty()) text += Sprintf(" (did you mean %s?)", k.meant);
    r.Warning(path, k.line, text);
  }
}

// The web configuration file as the exporter reads it at start, and the
// files it names.
void checkWebConfig(const std::string& path, Report& r) {
  if (auto cfg = config::LoadWebConfig(path); !cfg) {
    r.DecodeError(path, cfg.error().What());
    return;
  }
  // The certificate, key and CA files as the TLS set-up loads them.
  if (auto web = app::LoadWebProtection(path); !web) {
    const std::string prefix = "web config file " + path + ": ";
    std::string text = web.error().What();
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    r.Error(path, 0, text);
  }
}

// Whether two paths name one file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// With alsoCollector, the file is the collector file too: its YAML problems
// are told there, where they end the start.
void checkServiceFile(const std::string& path, bool alsoCollector, Report& r) {
  auto text = config::detail::ReadWholeFile(path);
  if (!text) {
    r.Warning(path, 0, Sprint(text.error().What(), " (the service runs on its compiled defaults)"));
    return;
  }
  if (alsoCollector && !config::detail::LoadFirstDocument(*text)) return;
  config::ServiceConfig service = config::DefaultServiceConfig();
  std::vector<config::IgnoredKey> passedOver;
  if (auto st = config::DecodeServiceConfigNotingIgnored(*text, service, &passedOver); !st) {
    r.DecodeError(path, st.error().What(), " (the whole file falls back to its defaults)");
    return;
  }
  config::Settings settings;
  if (auto st = config::DecodeSettingsNotingIgnored(*text, settings, &passedOver); !st && st.error().What() != "EOF") {
    r.DecodeError(path, st.error().What(), " (the scrape settings fall back to their defaults)");
  }
  reportIgnored(path, passedOver, Entities{}, r);
  auto ext = config::DecodeExtensions(*text);
  if (!ext) {
    r.DecodeError(path, ext.error().What());
  } else {
    if (!ext->WebConfigFile.empty()) checkWebConfig(ext->WebConfigFile, r);
  }

  auto doc = config::detail::LoadFirstDocument(*text);
  if (!doc || !doc->present) return;
  const Node& root = *doc->root;
  if (const Node* a = topLevel(root, "address"); a != nullptr && service.Address.empty()) {
    r.Warning(path, a->Line(), "address is empty: the service listens on all interfaces");
  }
  if (const Node* p = topLevel(root, "port"); p != nullptr && service.Port == 0) {
    r.Warning(path, p->Line(), "port is 0 or null: the service listens on a random port");
  }
  if (const Node* log = topLevel(root, "log"); log != nullptr) {
    if (const Node* age = topLevel(*log, "max_age"); age != nullptr && age->IsScalar() && age->Tag() == "?") {
      int64_t ignored = 0;
      double ignoredF = 0;
      std::string_view s = age->Scalar();
      if (!s.empty() && (Decoder(0).Integer(*age, "", ignored) || Decoder(0).Number(*age, "", ignoredF))) {
        r.Warning(path, age->Line(),
                  Sprintf("log.max_age %s is a bare number: a count of nanoseconds (%v)", age->Scalar(),
                          service.Logging.MaxAge));
      }
    }
  }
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
  expo::Registry reg;
  if (auto st = reg.Register(std::make_shared<SeriesGauges>(std::move(series))); !st) return st.error().What();
  auto result = reg.Gather(esc);
  if (!result.error) return std::nullopt;
  return result.error->What();
}

// A series as the text exposition writes it: quill_temp{chip="0"}.
std::string seriesText(const expo::Desc& d) {
  std::string out = d.fqName;
  bool any = false;
  for (const auto& l : d.constLabels) {
    out += any ? "," : "{";
    out += l.name + "=" + Sprintf("%q", l.value);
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
    std::string name = expo::EscapeName(d.fqName, esc);
    std::string key = name;
    for (const auto& l : d.constLabels) {
      if (l.value.empty()) continue;
      key += '\0';
      key += expo::EscapeLabelName(l.name, esc);
      key += '\x01';
      key += l.value;
    }
    auto [series, newSeries] = firstOfSeries.emplace(key, j);
    if (!newSeries) out.emplace_back(series->second, j);
    auto [family, newName] = firstOfName.emplace(name, j);
    if (!newName && all[family->second].desc.help != d.help && (newSeries || series->second != family->second)) {
      out.emplace_back(family->second, j);
    }
  }
  return out;
}

void checkSeries(const std::string& path, const std::vector<Series>& all, const Entities& entities, Report& r) {
  auto name = [&](const Series& s) {
    std::string n = entities.Name(s.entity);
    if (!s.match.empty()) n += Sprintf(" (%s)", s.match);
    return n;
  };
  std::set<std::pair<size_t, size_t>> told;
  for (expo::Escaping esc : {expo::Escaping::AllowUtf8, expo::Escaping::Underscores}) {
    for (auto [i, j] : clashCandidates(all, esc)) {
      if (told.count({i, j}) != 0) continue;
      auto error = gatherError({&all[i], &all[j]}, esc);
      if (!error) continue;
      told.insert({i, j});
      const Series& a = all[i];
      const Series& b = all[j];
      const int line = entities.Line(b.entity);
      const std::string before = Sprintf("%s (line %d)", name(a), entities.Line(a.entity));
      if (error->find("has help") != std::string::npos) {
        r.Error(path, line, Sprintf("%s has help %q, but %s gives %s with help %q", name(b), b.desc.help, before,
                                    b.desc.fqName, a.desc.help));
      } else if (error->find("are both written as") != std::string::npos) {
        r.Error(path, line, Sprintf("%s and %s give series written alike, %s, with escaping %q", name(b), before,
                                    expo::EscapeName(b.desc.fqName, esc), expo::EscapingName(esc)));
      } else if (error->find("is written as the same series") != std::string::npos) {
        r.Error(path, line, Sprintf("%s gives the same series as %s once a label with an empty value counts as "
                                    "absent: %s", name(b), before, seriesText(b.desc)));
      } else if (error->find("with the same name and label values") != std::string::npos) {
        r.Error(path, line, Sprintf("%s gives the same series as %s: %s", name(b), before, seriesText(b.desc)));
      } else {
        r.Error(path, line, Sprintf("%s and %s: %s", name(b), before, *error));
      }
    }
  }
}

void checkCollectorFile(const std::string& path, Report& r) {
  auto text = config::detail::ReadWholeFile(path);
  const Entities entities = text ? entitiesOf(*text) : Entities{};
  auto loaded = config::LoadConfig(path);
  if (!loaded) {
    // The YAML reader's own text, when it is one, gives the line.
    constexpr std::string_view kParse = "can't parse yaml config: ";
    std::string_view msg = loaded.error().What();
    if (msg.substr(0, kParse.size()) == kParse) msg.remove_prefix(kParse.size());
    r.DecodeError(path, std::string(msg), "", [&](std::string_view one) { return namingEntity(one, entities); });
    return;
  }
  const config::Config& cfg = **loaded;
  if (text) {
    std::vector<config::IgnoredKey> ignored;
    (void)config::DecodeCollectorConfigNotingIgnored(*text, &ignored);
    reportIgnored(path, ignored, entities, r);
  }

  for (size_t i = 0; i < cfg.Entities.size(); ++i) {
    const config::Entity& e = cfg.Entities[i];
    int line = entities.Line(i);
    std::string where = entities.Name(i);
    std::vector<expo::LabelPair> labels;
    for (const auto& [k, v] : e.Labels) labels.push_back({k, v});
    // A pattern's labels take the text its stars match: a name is checked
    // with a stand-in value.
    for (const std::string& name : e.GlobLabels) {
      if (!name.empty() && !e.Labels.contains(name)) labels.push_back({name, "x"});
    }
    for (const auto& [name, file] : e.LabelFiles) labels.push_back({name, "x"});
    expo::Desc desc = expo::NewDesc(e.Name, e.Help, labels);
    if (desc.err) r.Error(path, line, Sprint(where, ": ", desc.err->What()));
    // A metric without help is one Prometheus's own checker complains of.
    if (e.Help.empty()) r.Warning(path, line, Sprint(where, ": help is empty"));
    for (const auto& [k, v] : e.Labels) {
      if (k == "job" || k == "instance") {
        r.Warning(path, line, Sprintf("%s: label %q is set by Prometheus at scrape time and is renamed to %q", where, k,
                                      "exported_" + k));
      }
    }
    if (e.Type == config::Entity::Kind::Counter && !e.Name.ends_with("_total")) {
      r.Warning(path, line, Sprintf("%s: counter %s%s does not end in _total", where, collect::kMetricPrefix, e.Name));
    }
    if (e.Glob) continue;
    auto content = config::detail::ReadWholeFile(e.File);
    if (!content) {
      r.Warning(path, line, Sprint(where, ": ", content.error().What()));
      continue;
    }
    std::string_view value = TrimSpace(*content);
    if (e.Line || e.Key) {
      // Values inside key-value files, found as a scrape finds them.
      collect::ContentRule rule;
      if (e.Field) rule.field = static_cast<uint32_t>(*e.Field);
      if (e.Line) rule.line = *e.Line;
      if (e.Key) rule.key = *e.Key;
      if (auto v = collect::ParseContent(value, rule); !v) {
        r.Warning(path, line, Sprintf("%s: %s: %s", where, e.File, v.error()));
      }
      continue;
    }
    if (e.Field) {
      std::vector<std::string_view> fields;
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t end = rest.find_first_of(" \t\n\r\v\f");
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(end));
      }
      if (static_cast<size_t>(*e.Field) > fields.size()) {
        r.Warning(path, line, Sprintf("%s: %s has no field %d", where, e.File, *e.Field));
        continue;
      }
      value = fields[static_cast<size_t>(*e.Field) - 1];
    }
    if (!collect::ParseNumber(value)) {
      r.Warning(path, line, Sprintf("%s: %s does not hold a number now", where, e.File));
    }
  }

  // Entities of one name publish one family, of one type.
  std::map<std::string, size_t> firstOfName;
  for (size_t i = 0; i < cfg.Entities.size(); ++i) {
    const config::Entity& e = cfg.Entities[i];
    if (e.Name.empty()) continue;
    auto [first, added] = firstOfName.emplace(e.Name, i);
    if (added || cfg.Entities[first->second].Type == e.Type) continue;
    const auto kind = [](const config::Entity& x) {
      return x.Type == config::Entity::Kind::Counter ? "counter" : "gauge";
    };
    r.Error(path, entities.Line(i),
            Sprintf("%s is a %s, but %s (line %d) gives %s%s as a %s", entities.Name(i), kind(e),
                    entities.Name(first->second), entities.Line(first->second), collect::kMetricPrefix, e.Name,
                    kind(cfg.Entities[first->second])));
  }

  // The series a scrape would send now, patterns expanded as a scrape
  // expands them, by the collector itself.
  collect::FileCollector collector(*loaded);
  const collect::ReadReport report = collector.ReadNow();
  std::vector<Series> all;
  for (size_t i = 0; i < cfg.Entities.size() && i < collector.Size(); ++i) {
    const config::Entity& e = cfg.Entities[i];
    const expo::Desc& desc = collector.GaugeDesc(i);
    if (!e.Glob) {
      if (!desc.err) all.push_back(Series{i, "", e.LabelFiles.empty() ? desc : collector.SeriesDesc(i)});
      continue;
    }
    if (i >= report.files.size()) continue;
    const collect::FileRead& read = report.files[i];
    const std::string where = entities.Name(i);
    const int line = entities.Line(i);
    if (!read.ok && read.matches.empty()) {
      r.Warning(path, line, Sprint(where, ": ", read.error));
      continue;
    }
    if (read.matches.empty()) {
      r.Warning(path, line, Sprintf("%s: glob %s matches no file now", where, *e.Glob));
      continue;
    }
    for (const collect::FileRead& match : read.matches) {
      if (!match.ok) r.Warning(path, line, Sprintf("%s: %s: %s", where, match.path, match.error));
      expo::Desc one = expo::NewDesc(desc.fqName, desc.help, match.labels);
      if (!one.err) all.push_back(Series{i, match.path, std::move(one)});
    }
  }
  checkSeries(path, all, entities, r);
}

int run(int argc, char** argv) {
  std::string servicePath = kDefaultServiceConfig;
  std::string collectorPath;
  bool strict = false;
  bool haveCollector = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--config" || a == "-c") {
      if (i + 1 >= argc) {
        std::fputs(kUsage, stderr);
        return 1;
      }
      servicePath = argv[++i];
    } else if (a.substr(0, 9) == "--config=") {
      servicePath = std::string(a.substr(9));
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fputs(kUsage, stderr);
      return 1;
    } else if (!haveCollector) {
      collectorPath = std::string(a);
      haveCollector = true;
    } else {
      std::fputs(kUsage, stderr);
      return 1;
    }
  }
  if (!haveCollector) collectorPath = config::CollectorConfigPath();

  Report r;
  checkServiceFile(servicePath, sameFile(servicePath, collectorPath), r);
  checkCollectorFile(collectorPath, r);
  std::fflush(stdout);
  if (r.errors() > 0) return 1;
  if (strict && r.warnings() > 0) return 2;
  return 0;
}

}  // namespace
}  // namespace quill::check

int main(int argc, char** argv) { return quill::check::run(argc, argv); }
