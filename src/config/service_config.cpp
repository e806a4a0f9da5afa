/*
 * Fills two records from the same YAML file: the service settings with their log section, and the
 * scrape settings. Both go through decodeRecord, which loads the first document without its
 * entities, works on a copy and offers each top-level key to the record's own function; an unknown
 * one goes to the Decoder as ignored instead of failing. Fields whose keys are absent keep the
 * values the caller put there, so defaults must be in place before the call. LoadServiceConfig
 * logs failures and carries on, while Unpack returns them, save for a missing file.
 */
#include "config/service_config.h"

#include <sys/stat.h>

#include <exception>

#include "base/format.h"
#include "config/file_read.h"
#include "config/yaml_decoder.h"
#include "log/log.h"

namespace quill::config {
namespace {

using detail::Decoder;
using detail::Node;

// The candidates offered when an unknown log key is noted; a key added to decodeLog belongs here
// too.
constexpr std::string_view kLogKeys[] = {"level", "log_path", "max_size", "max_age"};

void decodeLog(Decoder& d, const Node& n, LogConfig& out) {
  if (Decoder::IsNull(n)) {
    // A null section empties every field; log set-up then refuses it.
    out = LogConfig{.Level = "", .LogPath = "", .MaxSize = "", .MaxAge = Duration{}};
    return;
  }
  if (!n.IsMap()) {
    d.TypeError(n, "log", "log section");
    return;
  }
  d.ForEachPair(n, "log", [&](const Node& key, const Node& value) {
    auto k = Decoder::KeyText(key);
    if (!k) return;
    if (*k == "level") {
      d.Text(value, "log.level", out.Level);
    } else if (*k == "log_path") {
      d.Text(value, "log.log_path", out.LogPath);
    } else if (*k == "max_size") {
      d.Text(value, "log.max_size", out.MaxSize);
    } else if (*k == "max_age") {
      d.Dur(value, "log.max_age", out.MaxAge);
    } else {
      d.Ignored(key, "log", kLogKeys);
    }
  });
}

// Decodes the top-level mapping of the first document into a copy of
// inout with apply(decoder, key, value), which tells whether it knew the
// key, and commits the copy on success. With no document: noDocument.
template <class R, class Apply>
Status decodeRecord(const std::string& yaml, R& inout, std::string_view what, Status noDocument,
                    std::vector<IgnoredKey>* ignored, Apply apply) {
  try {
    // No record of this file's readers looks into the entities, which a
    // large collector configuration beside the settings is nearly all of.
    auto doc = detail::LoadFirstDocumentWithout(yaml, "entities");
    if (!doc) return Unexpected(doc.error());
    // The two callers differ here: an empty text is success for the service configuration and the
    // error "EOF" for the scrape settings.
    if (!doc->present) return noDocument;
    const Node& root = *doc->root;
    if (Decoder::IsNull(root)) return {};
    // If port decodes but log.max_age does not, Finish reports the error and inout keeps its old
    // port as well.
    R copy = inout;
    Decoder d(yaml.size());
    d.NoteIgnoredKeys(ignored);
    if (!root.IsMap()) {
      d.TypeError(root, "", what);
    } else {
      d.ForEachPair(root, "", [&](const Node& key, const Node& value) {
        auto k = Decoder::KeyText(key);
        // kTopLevelKeys lists the keys of the other readers too, because they share this file:
        // insecure is unknown to the service record yet no mistake.
        if (k && !apply(d, *k, value, copy)) d.Ignored(key, "", kTopLevelKeys);
      });
    }
    if (auto st = d.Finish(); !st) return st;
    inout = std::move(copy);
    return {};
  } catch (const std::exception& e) {
    return Unexpected(Sprint("yaml: ", e.what()));
  }
}

}  // namespace

const ServiceConfig& DefaultServiceConfig() {
  // Built on first use and kept for the life of the program, so the reference may be held.
  static const ServiceConfig kDefaults{};
  return kDefaults;
}

Status DecodeServiceConfig(const std::string& yaml, ServiceConfig& inout) {
  return DecodeServiceConfigNotingIgnored(yaml, inout, nullptr);
}

Status DecodeServiceConfigNotingIgnored(const std::string& yaml, ServiceConfig& inout,
                                        std::vector<IgnoredKey>* ignored) {
  return decodeRecord(yaml, inout, "service configuration", Status{}, ignored,
                      [](Decoder& d, const std::string& k, const Node& v, ServiceConfig& c) {
                        if (k == "log") {
                          decodeLog(d, v, c.Logging);
                        } else if (k == "address") {
                          d.Text(v, "address", c.Address);
                        } else if (k == "port") {
                          d.Int64(v, "port", c.Port);
                        } else if (k == "metricsPath") {
                          d.Text(v, "metricsPath", c.MetricsPath);
                        } else {
                          return false;
                        }
                        return true;
                      });
}

Status DecodeSettings(const std::string& yaml, Settings& inout) {
  return DecodeSettingsNotingIgnored(yaml, inout, nullptr);
}

Status DecodeSettingsNotingIgnored(const std::string& yaml, Settings& inout, std::vector<IgnoredKey>* ignored) {
  return decodeRecord(yaml, inout, "scrape settings", Status(Unexpected("EOF")), ignored,
                      [](Decoder& d, const std::string& k, const Node& v, Settings& s) {
                        if (k == "scrape_uri") {
                          d.Text(v, "scrape_uri", s.ScrapeUri);
                        } else if (k == "insecure") {
                          d.Bool(v, "insecure", s.Insecure);
                        } else {
                          return false;
                        }
                        return true;
                      });
}

// Never fails towards the caller: when the file cannot be read or decoded, cfg stays as it was
// passed in, which is what the logged "default config" amounts to if the caller started from the
// defaults.
void LoadServiceConfig(const std::string& path, ServiceConfig& cfg) {
  auto text = detail::ReadWholeFile(path);
  if (!text) {
    log::Errorf("Failed to read config file: %v", text.error());
    log::Infof("Use default config");
    return;
  }
  if (auto st = DecodeServiceConfig(*text, cfg); !st) {
    log::Errorf("Failed to parse config file: %v", st.error());
    log::Infof("Use default config");
    return;
  }
  log::Infof("Loaded config file from: %s", path);
  log::Infof("CommonConfig file loaded");
}

Status Unpack(const std::string& path, Settings& dest) {
  // A missing file is logged but counts as success, with dest untouched; a file that exists and
  // cannot be opened is an error.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log::Errorf("%s file not found", path);
    log::Debugf("Use default config");
    return {};
  }
  auto file = detail::OpenForRead(path);
  if (!file) {
    log::Log(log::Level::Error, "Failed to open config file: ", file.error());
    return Unexpected(file.error());
  }
  // Only a failed open is logged here; read and decode errors are just returned.
  auto text = detail::ReadAll(*file, path);
  if (!text) return Unexpected(text.error());
  return DecodeSettings(*text, dest);
}

}  // namespace quill::config
