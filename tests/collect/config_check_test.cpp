/*
 * Checks which problems a collector's configuration text is said to have before a scrape, and how
 * messages name its entities. problemsOf decodes the text, runs SeriesProblems over it with names
 * taken from the same text, and flattens each problem to one string, so that a table row compares
 * a plain list. The table replaces {dir} in both the text and the expected strings, since the
 * directory is known only at run time.
 */
#include "collect/config_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/collector_config.h"
#include "support/temp_dir.h"

namespace quill::collect {
namespace {

// The problems of a collector file's text, "error: TEXT" or "warning: TEXT"
// with ":LINE" before the colon where a line applies, each {dir} replaced.
std::vector<std::string> problemsOf(std::string text, const std::string& dir) {
  // Each search starts again at the front, so dir must not itself contain "{dir}", or the loop
  // would not end.
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  auto cfg = config::DecodeCollectorConfig(text);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().What();
  // EXPECT_TRUE records the failure but goes on, so this return keeps *cfg from being read without
  // a value.
  if (!cfg) return {};
  std::vector<std::string> out;
  for (const ConfigProblem& p : SeriesProblems(std::make_shared<const config::Config>(*cfg), EntityNames::Of(text))) {
    std::string one = p.error ? "error" : "warning";
    if (p.line > 0) one += ":" + std::to_string(p.line);
    out.push_back(one + ": " + p.text);
  }
  return out;
}

TEST(SeriesProblemsTest, ErrorsAreWhatAScrapeWouldRefuse) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "m/a");
  std::filesystem::create_directories(tmp / "m/b");
  tmp.Write("m/a/v1", "1\n");
  tmp.Write("m/b/v1", "2\n");
  struct row {
    const char* collector;
    std::vector<std::string> want;
  };
  using v = std::vector<std::string>;
  // In the fourth row the first star gives no label, so m/a/v1 and m/b/v1 both come to x="1" and
  // collide. The fifth row labels that star d, and d="a" and d="b" keep them apart.
  const row rows[] = {
      // No watched file is read: one that is missing, or holds no number,
      // is no problem here.
      {"entities:\n  - file: {dir}/missing\n    name: a\n    help: A\n", v{}},
      {"entities:\n  - file: /a\n    name: d\n  - file: /b\n    name: d\n",
       v{"error:4: entities[1] \"d\" gives the same series as entities[0] \"d\" (line 2): quill_d"}},
      {"entities:\n  - file: /a\n    name: x\n    labels: {__x: y}\n",
       v{"error:2: entities[0] \"x\": \"__x\" is not a valid label name for metric \"x\""}},
      // Patterns are expanded as a scrape expands them.
      {"entities:\n  - glob: '{dir}/m/*/v*'\n    glob_labels: ['', x]\n    name: g\n    help: G\n",
       v{"error:2: entities[0] \"g\" ({dir}/m/b/v1) gives the same series as entities[0] \"g\" ({dir}/m/a/v1) "
         "(line 2): quill_g{x=\"1\"}"}},
      {"entities:\n  - glob: '{dir}/m/*/v*'\n    glob_labels: [d, x]\n    name: g\n    help: G\n", v{}},
      {"entities:\n  - glob: '{dir}/none/*'\n    glob_labels: [f]\n    name: g\n    help: G\n",
       v{"warning:2: entities[0] \"g\": glob {dir}/none/* matches no file now"}},
  };
  for (const row& r : rows) {
    std::vector<std::string> want;
    for (std::string w : r.want) {
      for (size_t at; (at = w.find("{dir}")) != std::string::npos;) w.replace(at, 5, tmp.path());
      want.push_back(w);
    }
    EXPECT_EQ(problemsOf(r.collector, tmp.path()), want) << r.collector;
  }
}

TEST(EntityNamesTest, NamesByIndexNameAndLine) {
  const auto names = EntityNames::Of("entities:\n  - file: /a\n    name: t\n  - file: /b\n");
  EXPECT_EQ(names.Name(0), "entities[0] \"t\"");
  EXPECT_EQ(names.Name(1), "entities[1]");
  EXPECT_EQ(names.Line(1), 4);
  EXPECT_EQ(names.Line(2), 0);
  EXPECT_EQ(names.Naming("entities[0]: file and glob cannot be given together"),
            "entities[0] \"t\": file and glob cannot be given together");
  // The name goes in only where a colon follows the index; a path to a field stays as it is.
  EXPECT_EQ(names.Naming("entities[0].scale must be a finite number other than 0"),
            "entities[0].scale must be a finite number other than 0");
}

}  // namespace
}  // namespace quill::collect
