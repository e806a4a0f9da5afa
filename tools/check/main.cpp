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
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/web_protection.h"
#include "base/format.h"
#include "base/text.h"
#include "collect/config_check.h"
#include "collect/file_collector.h"
#include "collect/number.h"
#include "config/collector_config.h"
#include "config/extensions.h"
#include "config/file_read.h"
#include "config/ignored_keys.h"
#include "config/service_config.h"
#include "config/web_config.h"
#include "config/yaml_decoder.h"

namespace quill::check {
namespace {

using config::detail::Decoder;
using config::detail::Node;

constexpr const char* kDefaultServiceConfig = "/etc/talvo-exporter/quillstat.yaml";
constexpr const char* kUsage = "usage: quillstat-check [--config FILE] [--strict] [COLLECTOR_FILE]\n";

class Report {
 public:
  void Error(const std::string& file, int line, const std::string& text) {
    add(file, line, "error", text);
    ++errors_;
  }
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

// Each key the readers pass over, with the key it most likely meant.
void reportIgnored(const std::string& path, const std::vector<config::IgnoredKey>& keys,
                   const collect::EntityNames& entities, Report& r) {
  for (const config::IgnoredKey& k : keys) {
    std::string text;
    if (k.where.starts_with("entities[")) {
      text = entities.Naming(k.where) + Sprintf(": unknown key %s", k.key);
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
void checkServiceFile(const std::string& path, bool alsoCollector, Report& r, config::Extensions& extensions) {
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
  reportIgnored(path, passedOver, collect::EntityNames{}, r);
  auto ext = config::DecodeExtensions(*text);
  if (!ext) {
    r.DecodeError(path, ext.error().What());
  } else {
    if (!ext->WebConfigFile.empty()) checkWebConfig(ext->WebConfigFile, r);
    extensions = *ext;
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

void checkCollectorFile(const std::string& path, Report& r, const config::Extensions& extensions) {
  auto text = config::detail::ReadWholeFile(path);
  const collect::EntityNames entities = text ? collect::EntityNames::Of(*text) : collect::EntityNames{};
  auto loaded = config::LoadConfig(path);
  if (!loaded) {
    // The YAML reader's own text, when it is one, gives the line.
    constexpr std::string_view kParse = "can't parse yaml config: ";
    std::string_view msg = loaded.error().What();
    if (msg.substr(0, kParse.size()) == kParse) msg.remove_prefix(kParse.size());
    r.DecodeError(path, std::string(msg), "", [&](std::string_view one) { return entities.Naming(one); });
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
    // A metric without help is one Prometheus's own checker complains of.
    if (e.Help.empty()) r.Warning(path, line, Sprint(where, ": help is empty"));
    for (const auto& [k, v] : e.Labels) {
      if (k == "job" || k == "instance") {
        r.Warning(path, line,
                  Sprintf("%s: label %q is set by Prometheus at scrape time and is renamed to %q", where, k,
                          "exported_" + k));
      }
    }
    if (e.Type == config::Entity::Kind::Counter && !e.Name.ends_with("_total")) {
      r.Warning(path, line, Sprintf("%s: counter %s%s does not end in _total", where, collect::kMetricPrefix, e.Name));
    }
    if (e.Glob) continue;
    auto content = config::detail::ReadWholeFile(e.File);
    if (!content) {
      // An optional file that is not there is nothing the service reports.
      if (!e.Optional || !collect::NotThere(e.File, content.error().What())) {
        r.Warning(path, line, Sprint(where, ": ", content.error().What()));
      }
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

  // What a scrape would meet: gauges that cannot be built, series that
  // clash, patterns that match nothing now.
  for (const collect::ConfigProblem& p : collect::SeriesProblems(*loaded, entities)) {
    if (p.error && p.clash && extensions.DropBadSeries) {
      // The service leaves such series out of its scrapes rather than fail them.
      r.Warning(path, p.line, p.text + " (the service leaves it out: drop_bad_series)");
    } else if (p.error) {
      r.Error(path, p.line, p.text);
    } else {
      r.Warning(path, p.line, p.text);
    }
  }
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
  config::Extensions extensions;
  checkServiceFile(servicePath, sameFile(servicePath, collectorPath), r, extensions);
  checkCollectorFile(collectorPath, r, extensions);
  std::fflush(stdout);
  if (r.errors() > 0) return 1;
  if (strict && r.warnings() > 0) return 2;
  return 0;
}

}  // namespace
}  // namespace quill::check

int main(int argc, char** argv) { return quill::check::run(argc, argv); }
