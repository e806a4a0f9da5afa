/*
 * Turns the opt-in section of a service configuration into an Extensions value that starts out
 * holding the defaults. LoadExtensions reads the file and hands its text to DecodeExtensions,
 * which walks the top level and passes the value of `extensions` to decodeSection; that writes
 * each recognised key over its default. Problems gather in the Decoder while the walk goes on, and
 * the first one becomes the result at the end, so a value is returned only when none was recorded.
 */
#include "config/extensions.h"

#include <exception>

#include "base/format.h"
#include "config/file_read.h"
#include "config/yaml_decoder.h"

namespace quill::config {
namespace {

using detail::Decoder;
using detail::Node;

void decodeSection(Decoder& d, const Node& n, Extensions& out) {
  if (Decoder::IsNull(n)) return;
  if (!n.IsMap()) {
    d.TypeError(n, "extensions", "extensions section");
    return;
  }
  d.ForEachPair(n, "extensions", [&](const Node& key, const Node& value) {
    auto k = Decoder::KeyText(key);
    if (!k) {
      d.TypeError(key, "extensions", "key of the extensions section");
      return;
    }
    std::string path = "extensions." + *k;
    if (*k == "status_metrics") {
      d.Bool(value, path, out.StatusMetrics);
    } else if (*k == "log_to_stderr") {
      d.Bool(value, path, out.LogToStderr);
    } else if (*k == "honor_scrape_timeout") {
      d.Bool(value, path, out.HonorScrapeTimeout);
    } else if (*k == "scrape_timeout_margin") {
      // Decoded into a local first, so a negative value never reaches out: -1 is reported and the
      // margin stays as it was.
      Duration margin = out.ScrapeTimeoutMargin;
      d.Seconds(value, path, margin);
      if (margin.ns < 0) {
        d.Problem(value, Sprint(path, " must not be negative"));
      } else {
        out.ScrapeTimeoutMargin = margin;
      }
    } else if (*k == "reload_on_sighup") {
      d.Bool(value, path, out.ReloadOnSighup);
    } else if (*k == "status_page") {
      d.Bool(value, path, out.StatusPage);
    } else if (*k == "web_config_file") {
      d.Text(value, path, out.WebConfigFile);
    } else if (*k == "process_metrics") {
      d.Bool(value, path, out.ProcessMetrics);
    } else if (*k == "log_read_errors") {
      std::string mode = "every_scrape";
      // A mode that failed to decode has already added an error; comparing the count skips the
      // check of its value, which would otherwise judge the preset text.
      const size_t errors = d.ErrorCount();
      d.Text(value, path, mode);
      if (d.ErrorCount() == errors) {
        if (mode == "on_change") {
          out.LogReadErrorsOnChange = true;
        } else if (mode == "every_scrape") {
          out.LogReadErrorsOnChange = false;
        } else {
          d.Problem(value, Sprintf("%s must be every_scrape or on_change, not %q", path, mode));
        }
      }
    } else if (*k == "drop_bad_series") {
      d.Bool(value, path, out.DropBadSeries);
    } else {
      d.Problem(key, Sprint("unknown key ", path));
    }
  });
}

}  // namespace

Result<Extensions> DecodeExtensions(const std::string& yaml) {
  Extensions ext;
  try {
    // The entities beside the section are never looked at.
    auto doc = detail::LoadFirstDocumentWithout(yaml, "entities");
    // A file that does not parse is the service-file reader's to report.
    if (!doc || !doc->present) return ext;
    const Node& root = *doc->root;
    if (!root.IsMap()) return ext;
    Decoder d(yaml.size());
    d.ForEachPair(root, "", [&](const Node& key, const Node& value) {
      // Other top-level keys are left to the readers that know them; strictness starts inside the
      // section.
      if (Decoder::KeyText(key) == "extensions") decodeSection(d, value, ext);
    });
    if (auto e = d.FirstError()) return Unexpected(std::move(*e));
    return ext;
  } catch (const std::exception& e) {
    // An exception from the YAML code becomes an ordinary error, so callers handle one kind of
    // failure.
    return Unexpected(Sprint("yaml: ", e.what()));
  }
}

Result<Extensions> LoadExtensions(const std::string& path) {
  auto text = detail::ReadWholeFile(path);
  if (!text) return Extensions{};
  auto ext = DecodeExtensions(*text);
  if (!ext) return Unexpected(ext.error().Wrap(Sprint("invalid extensions section in config file ", path)));
  return ext;
}

}  // namespace quill::config
