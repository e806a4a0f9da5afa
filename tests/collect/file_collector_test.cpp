/*
 * Exercises how watched files become gauges and counters, from parsing one text up to whole
 * scrapes. The collector tests write files into the fixture's directory, list them as entities,
 * and compare the metrics of a scrape and the exact text of its error log, because a bad file
 * should normally cost only its own series. Other tests call readFileContent, ParseContent and
 * ShownContent directly. The later groups cover patterns, label files, helper threads and
 * deadlines; those with named pipes depend on which ends are open, and on the writer waiting until
 * the collector has opened the pipe.
 */
#include "collect/file_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "collect/batch_read.h"
#include "collect/helpers.h"
#include "collect/registry.h"
#include "expo/handler.h"
#include "log/log.h"
#include "support/collector_fixture.h"
#include "support/wait.h"

namespace quill::collect {
namespace {

// A descriptor's labels, to compare.
std::vector<expo::LabelPair> LabelList(std::span<const expo::LabelView> labels) {
  return {labels.begin(), labels.end()};
}

namespace fs = std::filesystem;

// Expected lines go through Quote, so tests write each message unquoted. Every line ends in a
// newline, which lets a test join several in entity order and compare the whole log at once.
class FileCollectorTest : public testsupport::CollectorTest {
 protected:
  // The console line of an error entry with this message.
  static std::string ErrorLine(const std::string& msg) { return "level=error msg=" + Quote(msg) + "\n"; }
};

TEST_F(FileCollectorTest, PublishesOneGaugePerFile) {
  auto cfg = std::make_shared<config::Config>();
  // The labels are given as zone, host and expected as host, zone: a descriptor holds them sorted
  // by name.
  cfg->Entities.push_back(Entity(Write("a", "42\n"), "cpu_temp", {{"zone", "1"}, {"host", "x"}}, "CPU temperature"));
  // White space around the number, here a tab in front and a carriage return and newline behind,
  // is no part of it, and an exponent is accepted: 3.5e2 is 350.
  cfg->Entities.push_back(Entity(Write("b", "\t3.5e2\r\n"), "fan"));
  FileCollector fc(cfg);

  std::string logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  EXPECT_EQ(logged, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].desc().Name(), "quill_cpu_temp");
  EXPECT_EQ(got[0].desc().Help(), "CPU temperature");
  EXPECT_EQ(got[0].type, expo::MetricType::Gauge);
  EXPECT_EQ(got[0].value, 42);
  EXPECT_EQ(LabelList(got[0].desc().Labels()), (std::vector<expo::LabelPair>{{"host", "x"}, {"zone", "1"}}));
  EXPECT_EQ(got[1].desc().Name(), "quill_fan");
  EXPECT_EQ(got[1].value, 350);
  EXPECT_TRUE(got[1].desc().Labels().empty());
}

// A collector's descriptors lie in its own arena. What a scrape made of
// them keeps the collector, replaced meanwhile as a reload replaces it,
// until the reply has gone; a descriptor copied out lives on without it.
TEST_F(FileCollectorTest, ItsDescriptorsLiveAsLongAsAReplyMadeOfThemWhenItIsReplaced) {
  std::vector<config::Entity> entities;
  std::map<std::string, std::string> families;  // by name, as a text reply orders them
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    const std::string path = Write("f" + n, n + "\n");
    entities.push_back(Entity(path, "m" + n, {{"source", "bench"}}, "help " + n));
    // The map puts quill_m10 before quill_m2, while the entities are configured in number order,
    // so the expected text has to be joined from the map. Within a series file_path stands before
    // source because labels are sorted.
    families["quill_m" + n] = "# HELP quill_m" + n + " help " + n + "\n# TYPE quill_m" + n + " gauge\nquill_m" + n +
                              "{file_path=\"" + path + "\",source=\"bench\"} " + n + "\n";
  }
  std::string expected;
  for (const auto& [name, text] : families) expected += text;
  auto cfg = NewConfig(std::move(entities));
  cfg->PathAsLabelEnabled = true;

  auto reg = std::make_shared<Registry>();
  expo::Gatherer prom;
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
  auto fc = std::make_shared<const FileCollector>(cfg);
  // A weak pointer watches the collector without keeping it, so expired() tells exactly when the
  // last owner has let go.
  const std::weak_ptr<const FileCollector> gone = fc;
  reg->Register(fc);
  ASSERT_TRUE(fc->GaugeDesc(7).InArena());
  // Copying a descriptor takes it out of the arena. This copy is compared again at the end of the
  // test, after the collector and its arena are gone, so it must hold its own text.
  const expo::Desc copied = fc->GaugeDesc(7);
  EXPECT_FALSE(copied.InArena());

  // The reply must be made before Replace, as it stands for a scrape already under way when the
  // configuration is reloaded.
  auto reply = std::make_unique<expo::ScrapeReply>(prom, "", "");
  reg->Replace(fc, std::make_shared<const FileCollector>(NewConfig({Entity(Write("s", "1\n"), "successor")})));
  // The registry has given up its reference in Replace and the test gives up its own here, which
  // leaves the reply as the one owner that can keep the collector alive.
  fc.reset();
  EXPECT_FALSE(gone.expired());
  std::string body;
  // Next gathers its text in body and returns false at the end, so the loop needs no statements.
  // It is also why body is cleared before the second reply is read.
  while (reply->Next(body)) {
  }
  EXPECT_EQ(body, expected);
  // Dropping the reply releases the last owner. If the collector lived on after this, each reload
  // would leave an old one behind in memory.
  reply.reset();
  EXPECT_TRUE(gone.expired());

  EXPECT_EQ(copied.Name(), "quill_m7");
  EXPECT_EQ(copied.Help(), "help 7");
  EXPECT_EQ(LabelList(copied.Labels()),
            (std::vector<expo::LabelPair>{{"file_path", dir_ + "/f7"}, {"source", "bench"}}));
  // The next scrape sees the successor alone.
  body.clear();
  for (expo::ScrapeReply next(prom, "", ""); next.Next(body);) {
  }
  // An entity without help still gets a HELP line, with the space after the name and nothing
  // behind it.
  EXPECT_EQ(body, "# HELP quill_successor \n# TYPE quill_successor gauge\nquill_successor 1\n");
}

TEST_F(FileCollectorTest, UnreadableFilesAreLoggedAndSkipped) {
  std::string missing = dir_ + "/missing";
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  auto cfg = std::make_shared<config::Config>();
  cfg->Entities.push_back(Entity(missing, "missing"));
  // A directory can be opened for reading and fails only at the read, so its error says "read"
  // where the missing file's says "open".
  cfg->Entities.push_back(Entity(sub, "dir"));
  cfg->Entities.push_back(Entity(Write("unit", " 12 kB\n"), "unit"));
  cfg->Entities.push_back(Entity(Write("empty", ""), "empty"));
  cfg->Entities.push_back(Entity(Write("blank", " \n\t"), "blank"));
  cfg->Entities.push_back(Entity(Write("two", "1\n2\n"), "two"));
  // The literal is split because a hex escape takes every hex digit that follows: "\xBF5" would be
  // one escape too large for a char, not the byte BF and the digit 5.
  cfg->Entities.push_back(Entity(Write("bom",
                                       "\xEF\xBB\xBF"
                                       "5"),
                                 "bom"));
  // An empty path is tried like another one, and its error simply shows nothing where the path
  // would stand.
  cfg->Entities.push_back(Entity("", "nopath"));
  cfg->Entities.push_back(Entity(Write("ok", "7"), "ok"));
  FileCollector fc(cfg);

  std::string logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].desc().Name(), "quill_ok");
  EXPECT_EQ(got[0].value, 7);

  // The lines come in entity order. The content shown is trimmed at both ends, so " 12 kB\n"
  // appears as 12 kB and a blank file as nothing, while a newline inside it is written as a
  // backslash and n, which keeps each error on one line.
  const std::string want = ErrorLine("Error reading " + missing + ": open " + missing + ": no such file or directory") +
                           ErrorLine("Error reading " + sub + ": read " + sub + ": is a directory") +
                           ErrorLine("Error reading " + dir_ + "/unit: invalid numeric value: 12 kB") +
                           ErrorLine("Error reading " + dir_ + "/empty: invalid numeric value: ") +
                           ErrorLine("Error reading " + dir_ + "/blank: invalid numeric value: ") +
                           ErrorLine("Error reading " + dir_ + "/two: invalid numeric value: 1\\n2") +
                           ErrorLine("Error reading " + dir_ +
                                     "/bom: invalid numeric value: \xEF\xBB\xBF"
                                     "5") +
                           ErrorLine("Error reading : open : no such file or directory");
  EXPECT_EQ(logged, want);
}

TEST_F(FileCollectorTest, InvalidNamesDropOnlyTheirEntity) {
  // The same readable file serves four of the entities, so whatever fails for them comes from the
  // name or a label and not from the read.
  std::string good = Write("good", "1");
  auto cfg = std::make_shared<config::Config>();
  cfg->Entities.push_back(Entity(good, ""));
  cfg->Entities.push_back(Entity(dir_ + "/absent", ""));  // the read fails first
  cfg->Entities.push_back(Entity(good, "a", {{"__internal", "x"}}));
  cfg->Entities.push_back(Entity(good, "b", {{"", "x"}, {"ok", "y"}}));
  // Dashes, dots and spaces are accepted in a metric name, and the name is published unchanged
  // behind its prefix.
  cfg->Entities.push_back(Entity(good, "with-dash.and dot", {{"k", "v"}}));
  FileCollector fc(cfg);

  std::string logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].desc().Name(), "quill_with-dash.and dot");

  // An empty name is reported as configured, without the quill_ prefix that the messages about
  // labels carry. The entity with both an absent file and an empty name logs the read error alone:
  // its gauge is not reached.
  const std::string want =
      ErrorLine("Create metric failed: \"\" is not a valid metric name") +
      ErrorLine("Error reading " + dir_ + "/absent: open " + dir_ + "/absent: no such file or directory") +
      ErrorLine("Create metric failed: \"__internal\" is not a valid label name for metric \"quill_a\"") +
      ErrorLine("Create metric failed: \"\" is not a valid label name for metric \"quill_b\"");
  EXPECT_EQ(logged, want);
}

TEST_F(FileCollectorTest, PathLabelReplacesAConfiguredOne) {
  auto cfg = std::make_shared<config::Config>();
  cfg->PathAsLabelEnabled = true;
  std::string p = Write("v", "3");
  cfg->Entities.push_back(Entity(p, "v", {{"a", "1"}, {"file_path", "configured"}, {"z", "2"}}));
  cfg->Entities.push_back(Entity(p, "w"));
  cfg->Entities.push_back(Entity(p, "x", {{"g", "1"}}));
  FileCollector fc(cfg);

  std::vector<expo::Metric> got = Scrape(fc);
  ASSERT_EQ(got.size(), 3u);
  // The path takes over the value of the configured label instead of adding a second one with the
  // same name. In the third entity, where none was configured, it is sorted in ahead of g.
  EXPECT_EQ(LabelList(got[0].desc().Labels()),
            (std::vector<expo::LabelPair>{{"a", "1"}, {"file_path", p}, {"z", "2"}}));
  EXPECT_EQ(LabelList(got[1].desc().Labels()), (std::vector<expo::LabelPair>{{"file_path", p}}));
  EXPECT_EQ(LabelList(got[2].desc().Labels()), (std::vector<expo::LabelPair>{{"file_path", p}, {"g", "1"}}));
  // The configuration itself is untouched.
  EXPECT_EQ(cfg->Entities[0].Labels.at("file_path"), "configured");
  EXPECT_EQ(cfg->Entities[1].Labels.size(), 0u);
}

TEST_F(FileCollectorTest, PathLabelKeepsTheRelativePathAsWritten) {
  std::string cwd = fs::current_path().string();
  fs::current_path(dir_);
  Write("rel", "5");
  auto cfg = std::make_shared<config::Config>();
  cfg->PathAsLabelEnabled = true;
  cfg->Entities.push_back(Entity("./rel", "rel"));
  FileCollector fc(cfg);
  std::vector<expo::Metric> got = Scrape(fc);
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // since a failing one returns at once and later tests would start in the wrong place.
  fs::current_path(cwd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(LabelList(got[0].desc().Labels()), (std::vector<expo::LabelPair>{{"file_path", "./rel"}}));
}

TEST_F(FileCollectorTest, PathsAreReadAndNamedAlikeWithAndWithoutThePathLabel) {
  // Short and long paths, five in one directory (opened once per scrape), a
  // missing one and a pattern: each is read, and named in its error, the
  // same way whether or not its path is also a label.
  std::string cwd = fs::current_path().string();
  fs::current_path(dir_);
  const std::string longDir = dir_ + "/a-directory-name-well-beyond-any-inline-string";
  ASSERT_EQ(::mkdir(longDir.c_str(), 0755), 0);
  std::vector<std::string> paths = {Write("s", "1")};
  // Written into the fixture's directory but listed as the bare name "r", so it is found only
  // while the working directory is that one.
  Write("r", "2");
  paths.push_back("r");
  // The names passed to Write are relative to dir_, so its length and the slash are cut from
  // longDir. The files hold 10 to 14.
  for (int i = 0; i < 5; ++i)
    paths.push_back(Write(longDir.substr(dir_.size() + 1) + "/f" + std::to_string(i), std::to_string(10 + i)));
  paths.push_back(dir_ + "/missing");
  for (bool pathLabel : {false, true}) {
    SCOPED_TRACE(pathLabel);
    auto cfg = std::make_shared<config::Config>();
    cfg->PathAsLabelEnabled = pathLabel;
    for (size_t i = 0; i < paths.size(); ++i) {
      // Each entity has a file_path label of its own, so label 0 is file_path in both rounds, and
      // only its value tells whether the path replaced "configured".
      cfg->Entities.push_back(Entity(paths[i], "e" + std::to_string(i), {{"file_path", "configured"}}));
    }
    config::Entity pattern = Entity("", "g");
    pattern.Glob = longDir + "/f[34]";
    cfg->Entities.push_back(pattern);
    FileCollector fc(cfg);
    std::string logged;
    std::vector<expo::Metric> got = Scrape(fc, &logged);
    // Eight paths less the missing one give seven values, and the pattern f[34] adds f3 and f4
    // once more: 13 and 14 appear at the end a second time.
    ASSERT_EQ(got.size(), 9u);
    const std::vector<double> want = {1, 2, 10, 11, 12, 13, 14, 13, 14};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].value, want[i]) << i;
    EXPECT_EQ(logged,
              ErrorLine("Error reading " + paths.back() + ": open " + paths.back() + ": no such file or directory"));
    // Stops one short of the end because the last path is the missing file, which has no series.
    // The indexes of got and paths agree up to there.
    for (size_t i = 0; i + 1 < paths.size(); ++i) {
      EXPECT_EQ(got[i].desc().Labels()[0].value, pathLabel ? paths[i] : "configured");
    }
    // A report is kept only for scrapes made after this call, hence the second scrape before
    // LastReport is read.
    fc.KeepReports();
    (void)Scrape(fc);
    auto report = fc.LastReport();
    ASSERT_TRUE(report);
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(report->files[i].path, paths[i]);
    // The pattern's entry is the last and carries the pattern as its path, not the path of a file
    // it matched.
    EXPECT_EQ(report->files.back().path, *pattern.Glob);
  }
  fs::current_path(cwd);
}

TEST_F(FileCollectorTest, EveryScrapeReadsAfresh) {
  auto cfg = std::make_shared<config::Config>();
  std::string p = Write("v", "1");
  cfg->Entities.push_back(Entity(p, "v"));
  FileCollector fc(cfg);

  EXPECT_EQ(Scrape(fc).at(0).value, 1);
  Write("v", "2.5\n");
  EXPECT_EQ(Scrape(fc).at(0).value, 2.5);
  // A value that cannot be parsed must make the series vanish. Publishing the 2.5 of the scrape
  // before would hide the fault behind a stale number.
  Write("v", "garbage");
  std::string logged;
  EXPECT_TRUE(Scrape(fc, &logged).empty());
  EXPECT_EQ(logged, ErrorLine("Error reading " + p + ": invalid numeric value: garbage"));
  Write("v", "-Inf");
  double v = Scrape(fc).at(0).value;
  EXPECT_TRUE(std::isinf(v) && v < 0);
}

TEST_F(FileCollectorTest, ADirectoryOfManyWatchedFilesIsFollowedAfreshOnEveryScrape) {
  // Five files in one directory, five through a symbolic link to another,
  // and four below a regular file.
  const std::string d = dir_ + "/d";
  const std::string other = dir_ + "/other";
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  const std::string plain = Write("plain", "1");
  auto cfg = std::make_shared<config::Config>();
  for (int i = 0; i < 5; ++i) {
    Write("d/f" + std::to_string(i), std::to_string(i));
    cfg->Entities.push_back(Entity(d + "/f" + std::to_string(i), "d" + std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) {
    Write("other/f" + std::to_string(i), std::to_string(10 + i));
    cfg->Entities.push_back(Entity(link + "/f" + std::to_string(i), "l" + std::to_string(i)));
  }
  // These paths treat a regular file as a directory, so opening them fails with "not a directory"
  // rather than "no such file or directory".
  for (int i = 0; i < 4; ++i)
    cfg->Entities.push_back(Entity(plain + "/x" + std::to_string(i), "p" + std::to_string(i)));
  FileCollector fc(cfg);

  auto values = [](const std::vector<expo::Metric>& ms) {
    std::vector<double> v;
    for (const expo::Metric& m : ms) v.push_back(m.value);
    return v;
  };
  std::string logged;
  EXPECT_EQ(values(Scrape(fc, &logged)), (std::vector<double>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14}));
  // The four paths below the regular file fail alike in all three scrapes, so their lines are
  // built once and expected after those of the other entities each time.
  std::string notDir;
  for (int i = 0; i < 4; ++i) {
    const std::string p = plain + "/x" + std::to_string(i);
    notDir += ErrorLine("Error reading " + p + ": open " + p + ": not a directory");
  }
  EXPECT_EQ(logged, notDir);

  // The directory replaced by another, and one file gone from it: the next
  // scrape reads the new one.
  ASSERT_EQ(::rename(d.c_str(), (dir_ + "/d.old").c_str()), 0);
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  // Starts at 1, so the new directory lacks f0. Values from 101 on tell the new files from those
  // in the renamed directory; a directory kept open from the last scrape would still give 0 to 4.
  for (int i = 1; i < 5; ++i) Write("d/f" + std::to_string(i), std::to_string(100 + i));
  // The link pointed elsewhere.
  const std::string third = dir_ + "/third";
  ASSERT_EQ(::mkdir(third.c_str(), 0755), 0);
  // The link keeps its path and gets a new target, so 20 to 24 appear only if the link is followed
  // anew at this scrape; its old target still holds 10 to 14.
  for (int i = 0; i < 5; ++i) Write("third/f" + std::to_string(i), std::to_string(20 + i));
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(third.c_str(), link.c_str()), 0);
  EXPECT_EQ(values(Scrape(fc, &logged)), (std::vector<double>{101, 102, 103, 104, 20, 21, 22, 23, 24}));
  EXPECT_EQ(logged, ErrorLine("Error reading " + d + "/f0: open " + d + "/f0: no such file or directory") + notDir);

  // The directory gone altogether: every file reports the error of its
  // whole path.
  fs::remove_all(d);
  EXPECT_EQ(values(Scrape(fc, &logged)), (std::vector<double>{20, 21, 22, 23, 24}));
  std::string gone;
  for (int i = 0; i < 5; ++i) {
    const std::string p = d + "/f" + std::to_string(i);
    gone += ErrorLine("Error reading " + p + ": open " + p + ": no such file or directory");
  }
  EXPECT_EQ(logged, gone + notDir);
}

TEST_F(FileCollectorTest, ReportsEachFilesReadWhenAsked) {
  auto cfg = std::make_shared<config::Config>();
  const std::string good = Write("good", "42\n");
  const std::string bad = Write("bad", "12 kB");
  const std::string missing = dir_ + "/missing";
  // A fixed modification time, to the nanosecond.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  // UTIME_OMIT leaves the access time as it is, and only the modification time is set, so the
  // report can be compared with an exact number of nanoseconds.
  ASSERT_EQ(::utimensat(AT_FDCWD, good.c_str(), times, 0), 0);
  cfg->Entities.push_back(Entity(good, "good"));
  cfg->Entities.push_back(Entity(bad, "bad"));
  cfg->Entities.push_back(Entity(missing, "missing"));
  // A report tells about the read, not the metric: this entry is expected to be ok although the
  // scrape publishes no gauge for it.
  cfg->Entities.push_back(Entity(good, ""));  // read fine, its gauge cannot be built
  FileCollector fc(cfg);

  // Nothing is kept until asked for.
  std::string logged;
  Scrape(fc, &logged);
  EXPECT_EQ(fc.LastReport(), nullptr);

  fc.KeepReports();
  const std::string loggedBefore = logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  EXPECT_EQ(logged, loggedBefore);  // the scrape itself is unchanged
  // Of four entities one gives a gauge: bad does not parse, missing does not open, and the last
  // has no name.
  EXPECT_EQ(got.size(), 1u);
  std::shared_ptr<const ReadReport> last = fc.LastReport();
  ASSERT_NE(last, nullptr);
  // The lambda keeps stderr captured around ReadNow alone and hands out the report as a const
  // value, which the loop below checks by the same rules as the report of the scrape.
  const ReadReport fresh = [&] {
    testing::internal::CaptureStderr();
    ReadReport r = fc.ReadNow();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a fresh read logs nothing
    return r;
  }();
  for (const ReadReport* r : {last.get(), &fresh}) {
    ASSERT_EQ(r->files.size(), 4u);
    // The start lies on the same clock as file times, nanoseconds since 1970. A clock that counts
    // from the start of the machine would give a far smaller number.
    EXPECT_GT(r->startNanos, int64_t{1700000000} * 1000000000);
    const FileRead& g = r->files[0];
    EXPECT_EQ(g.path, good);
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.error, "");
    EXPECT_EQ(g.modifiedNanos, int64_t{1700000000123456789});
    EXPECT_GE(g.readNanos, 0);
    EXPECT_EQ(r->files[1].path, bad);
    EXPECT_FALSE(r->files[1].ok);
    EXPECT_EQ(r->files[1].error, "invalid numeric value: 12 kB");
    // The file was opened and read, and only its text was no number, so its time is known. The
    // missing file has none to give.
    EXPECT_TRUE(r->files[1].modifiedNanos.has_value());
    EXPECT_EQ(r->files[2].path, missing);
    EXPECT_FALSE(r->files[2].ok);
    EXPECT_EQ(r->files[2].error, "open " + missing + ": no such file or directory");
    EXPECT_FALSE(r->files[2].modifiedNanos.has_value());
    EXPECT_TRUE(r->files[3].ok);
    // Each failure's text is the one the scrape logged.
    for (const FileRead& f : r->files) {
      if (!f.ok) {
        EXPECT_NE(logged.find(Quote("Error reading " + f.path + ": " + f.error)), std::string::npos);
      }
    }
  }
}

TEST_F(FileCollectorTest, ReportsEveryFileOfALargeScrape) {
  auto cfg = std::make_shared<config::Config>();
  // Twice the threshold, so that the scrape is large enough to share its reads with the helper
  // thread of the pool given below.
  const size_t n = FileCollector::kParallelReadsFrom * 2;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Entities 3, 10, 17 and so on point at a path that does not exist. With failures spread over
    // the whole range, a result stored under a wrong index would show.
    cfg->Entities.push_back(Entity(i % 7 == 3 ? dir_ + "/none" : Write(name, std::to_string(i)), name));
  }
  FileCollector fc(cfg);
  fc.ReadWith(std::make_shared<HelperPool>(1));
  fc.KeepReports();
  std::string logged;
  Scrape(fc, &logged);
  std::shared_ptr<const ReadReport> last = fc.LastReport();
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->files.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // Entries follow the order of the entities whichever thread read them.
    EXPECT_EQ(last->files[i].path, cfg->Entities[i].File);
    EXPECT_EQ(last->files[i].ok, i % 7 != 3);
  }
}

// Batched reads and the ordinary ones give the same gauges, the same log
// lines and the same reports, for every kind of file, in a shared directory
// and outside one.
TEST_F(FileCollectorTest, BatchedAndOrdinaryReadsAgree) {
  const std::string fifo = dir_ + "/fifo";
  const std::string silent = dir_ + "/silent";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(silent.c_str(), 0600), 0);
  // Opening a pipe read-write does not wait for a peer on Linux and counts as a writer. Reads of
  // "silent" therefore find no data yet, while "fifo", with no writer at all, reads as empty. The
  // end must stay open over both scrapes.
  const int writer = ::open(silent.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  fs::create_directory(fs::path(dir_) / "sub");
  auto cfg = std::make_shared<config::Config>();
  // The strings with a NUL are built with an explicit length, as they would otherwise end at the
  // NUL: one is a file's content, the other a path. The last path reaches the first file again by
  // way of the parent directory.
  const std::vector<std::string> files = {
      Write("a", "42\n"),
      Write("b", " 3.5e2\r\n"),
      Write("empty", ""),
      Write("text", "12 kB"),
      Write("nul", std::string("1\0", 2)),
      Write("long", std::string(600, '1')),
      Write("huge", std::string(70000, '2')),
      dir_ + "/missing",
      dir_ + "/sub",
      dir_ + "/a/x",
      fifo,
      silent,
      dir_ + std::string("/a\0b", 4),
      "/dev/null",
      "/proc/sys/kernel/pid_max",
      "/sys/kernel/profiling",
      "/proc/sys/kernel/ostype",
      dir_ + "/../" + fs::path(dir_).filename().string() + "/a",
  };
  for (size_t i = 0; i < files.size(); ++i) {
    cfg->Entities.push_back(Entity(files[i], "f" + std::to_string(i), {{"n", std::to_string(i)}}));
  }
  FileCollector fc(cfg);
  fc.KeepReports();

  struct outcome {
    std::string logged;
    std::vector<std::pair<std::string, double>> gauges;
    std::shared_ptr<const ReadReport> report;
  };
  const auto scrape = [&] {
    outcome o;
    // The label n holds the entity's index, so a gauge is compared together with the entity it
    // came from; a value that moved to another entity would not pass as equal.
    for (const expo::Metric& m : Scrape(fc, &o.logged)) o.gauges.emplace_back(m.desc().Labels()[0].value, m.value);
    o.report = fc.LastReport();
    return o;
  };
  const outcome batched = scrape();
  // The guard turns batched reads off for this thread until the lambda ends. The result is made
  // before the guard is destroyed, so the whole scrape runs without them.
  const outcome ordinary = [&] {
    const BatchReader::OrdinaryOnThisThread off;
    return scrape();
  }();
  ::close(writer);

  EXPECT_EQ(batched.logged, ordinary.logged);
  EXPECT_EQ(batched.gauges, ordinary.gauges);
  // The files of 600 and 70000 digits give no gauge: a number of 600 digits is already beyond the
  // largest double, about 1.8e308.
  EXPECT_EQ(batched.gauges.size(), 5u);  // a, b, pid_max, profiling, a again
  ASSERT_NE(batched.report, nullptr);
  ASSERT_NE(ordinary.report, nullptr);
  ASSERT_EQ(batched.report->files.size(), files.size());
  ASSERT_EQ(ordinary.report->files.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const FileRead& b = batched.report->files[i];
    const FileRead& o = ordinary.report->files[i];
    EXPECT_EQ(b.path, o.path);
    EXPECT_EQ(b.ok, o.ok);
    EXPECT_EQ(b.error, o.error);
    // A value means something only for a read that succeeded; for the others the error text was
    // compared above.
    if (b.ok) {
      EXPECT_EQ(b.value, o.value);
    }
    // Pseudo-files have no fixed time; the others keep theirs.
    if (files[i].rfind("/proc/", 0) != 0 && files[i].rfind("/sys/", 0) != 0 && files[i] != "/dev/null") {
      // The file behind each of these paths is not written between the two scrapes, so both ways
      // of reading must report the same time, or both none.
      EXPECT_EQ(b.modifiedNanos, o.modifiedNanos);
    }
  }
}

TEST_F(FileCollectorTest, NoEntitiesSendNothing) {
  FileCollector fc(std::make_shared<config::Config>());
  std::string logged;
  EXPECT_TRUE(Scrape(fc, &logged).empty());
  EXPECT_EQ(logged, "");
}

TEST_F(FileCollectorTest, ConcurrentScrapesEachGetEveryGauge) {
  auto cfg = std::make_shared<config::Config>();
  for (int i = 0; i < 20; ++i) {
    cfg->Entities.push_back(Entity(Write("f" + std::to_string(i), std::to_string(i)), "g" + std::to_string(i)));
  }
  FileCollector fc(cfg);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // Each thread counts in an element of its own, which needs no lock, and the counts are checked
  // after all threads have been joined.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // One collector serves all the threads, but each scrape has its own sink. Stderr is not
        // captured here, because the capture holds for the whole process and not for one thread.
        expo::Sink sink;
        fc.Collect(sink);
        const auto& ms = sink.metrics();
        // Once ok is false the loop stops, so a short list is counted as one failed round and no
        // element past its end is read.
        bool ok = ms.size() == 20;
        for (size_t i = 0; ok && i < ms.size(); ++i) {
          ok = ms[i].desc().Name() == "quill_g" + std::to_string(i) && ms[i].value == static_cast<double>(i);
        }
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(ReadFileContentTest, ReadsLargeFilesWhole) {
  std::string tmpl = (fs::temp_directory_path() / "quill-read-XXXXXX").string();
  // mkstemp writes the chosen name over the X's, so tmpl holds the real path afterwards. It also
  // creates the file, and the descriptor is not needed beyond that.
  int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The number stands behind 10000 spaces and before 20000 newlines, 30005 bytes in all, so a
  // reader that stopped after a first small buffer would see nothing but white space.
  std::string content = std::string(10000, ' ') + "-12.5" + std::string(20000, '\n');
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before it is read back.
  std::ofstream(tmpl, std::ios::binary) << content;
  auto v = readFileContent(tmpl);
  ASSERT_TRUE(v.has_value()) << v.error().What();
  EXPECT_EQ(*v, -12.5);

  // An unparsable file of 5 MB shows its first 256 bytes only.
  std::string junk(5 << 20, 'x');
  std::ofstream(tmpl, std::ios::binary | std::ios::trunc) << junk;
  v = readFileContent(tmpl);
  ASSERT_FALSE(v.has_value());
  // 5 << 20 is 5242880 bytes; with 256 shown, the message counts 5242624 more.
  EXPECT_EQ(v.error().What(), "invalid numeric value: " + std::string(256, 'x') + " [... " +
                                  std::to_string((5 << 20) - 256) + " more bytes]");
  fs::remove(tmpl);
}

TEST(ShownContentTest, EscapesWhatDoesNotPrintAndCutsLongText) {
  struct row {
    std::string in, want;
  };
  // Control characters are escaped, and so is a byte that is not valid UTF-8. A newline in the
  // content becomes two characters, so text that looks like a log line of its own stays inside the
  // one message. U+0085 counts as a control character, while U+202E is shown as it is.
  const row rows[] = {
      {"", ""},
      {"12 kB", "12 kB"},
      {"a\"b\\c", "a\"b\\c"},  // quotes and backslashes stay
      {"1\n[ERROR] 2026-01-01T00:00:00Z  [/x:1]:  anything", "1\\n[ERROR] 2026-01-01T00:00:00Z  [/x:1]:  anything"},
      {"\r\t\x1b[31m\x7f", "\\r\\t\\x1b[31m\\x7f"},
      {"\xEF\xBB\xBF"
       "5 \xC3\xA9",
       "\xEF\xBB\xBF"
       "5 \xC3\xA9"},  // other characters stay
      {"\xFF"
       "1",
       "\\xff1"},
      {"x\xE2\x80\xAEy\xC2\x85", "x\xE2\x80\xAEy\\u0085"},
      {std::string(256, '7'), std::string(256, '7')},
      {std::string(257, '7'), std::string(256, '7') + " [... 1 more bytes]"},
      // A character that would cross the limit is left out whole.
      {std::string(255, '7') + "\xC3\xA9", std::string(255, '7') + " [... 2 more bytes]"},
      // The limit counts the file's bytes, not the escaped ones.
      {std::string(300, '\n'),
       [] {
         // 300 newlines are cut after 256 bytes of the file, which come out as 512 characters, and
         // 44 bytes remain to be counted.
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\n";
         return s + " [... 44 more bytes]";
       }()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(Quote(r.in));
    EXPECT_EQ(ShownContent(r.in), r.want);
  }
}

TEST(ReadFileContentTest, ReadsPseudoFilesThatReportSizeZero) {
  const std::string path = "/proc/sys/kernel/pid_max";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) GTEST_SKIP() << "no " << path;
  // The kernel makes this content up at the read and reports a size of 0, so a reader that trusted
  // st_size would take the file for empty. The test states the size to show that it covers this
  // case.
  EXPECT_EQ(st.st_size, 0);
  std::string text;
  // The expected value is read from the same file just before, since it differs between machines.
  std::getline(std::ifstream(path), text);
  auto v = readFileContent(path);
  ASSERT_TRUE(v.has_value()) << v.error().What();
  EXPECT_EQ(*v, std::stod(text));
}

TEST_F(FileCollectorTest, NamedPipesNeverHoldTheRead) {
  // Each pipe is read with its writer in the state named; none may block.
  enum class writer { None, Silent, WroteAndClosed };
  struct row {
    const char* name;
    writer w;
    std::string want;  // the value, or the error after the path
  };
  const row rows[] = {
      {"nowriter", writer::None, "invalid numeric value: "},
      {"silent", writer::Silent, "read %s: resource temporarily unavailable"},
      {"wrote", writer::WroteAndClosed, "15"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string fifo = dir_ + "/" + r.name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A read end of the test's own keeps written bytes in the pipe after the
    // writer closes.
    const int keep = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    int w = -1;
    if (r.w != writer::None) {
      // Opening the write end without waiting fails with ENXIO while nobody has the pipe open for
      // reading, so the test's read end must have been opened first.
      w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(w, 0);
    }
    if (r.w == writer::WroteAndClosed) {
      // With the writer closed, the reader gets the three bytes and then an end of file, so the
      // content is complete and is parsed as 15.
      ASSERT_EQ(::write(w, "15\n", 3), 3);
      ::close(w);
      w = -1;
    }
    auto v = readFileContent(fifo);
    if (r.want == "15") {
      ASSERT_TRUE(v.has_value()) << v.error().What();
      EXPECT_EQ(*v, 15);
    } else {
      ASSERT_FALSE(v.has_value());
      std::string want = r.want;
      // The pipe's path is known only inside the loop, so the row marks its place with %s and the
      // path is put in here.
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, fifo);
      EXPECT_EQ(v.error().What(), want);
    }
    if (w >= 0) ::close(w);
    ::close(keep);
  }
}

TEST_F(FileCollectorTest, RunningOutOfDescriptorsFailsTheScrape) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the AddressSanitizer runtime needs descriptors of its own and ends the process without them";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the AddressSanitizer runtime needs descriptors of its own and ends the process without them";
#endif
#endif
  auto cfg = std::make_shared<config::Config>();
  for (int i = 0; i < 40; ++i)
    cfg->Entities.push_back(Entity(Write("f" + std::to_string(i), "1"), "f" + std::to_string(i)));
  FileCollector fc(cfg);

  // Files are opened one at a time: with no descriptor left, the first
  // open fails. (Batched reads open into the ring's own descriptors and
  // need none of the process's; this is about the ordinary reads.)
  const BatchReader::OrdinaryOnThisThread ordinary;
  // The capture begins while descriptors are still to be had, since it needs a temporary file of
  // its own.
  testing::internal::CaptureStderr();
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> held;
  // Takes every descriptor the process may still open, so that the collector's first open must
  // fail.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
    // After the first open the limit is lowered, so the loop ends after a few rounds however high
    // the limit was. If the first descriptor is 5, the limit is 13 and 12 is the last number to be
    // given out. Only the soft limit changes, so it can be raised again without privileges.
    if (held.size() == 1) {
      struct rlimit low = old;
      low.rlim_cur = static_cast<rlim_t>(fd) + 8;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
  }
  // Saved at once, because the scrape and the calls to close below may overwrite errno.
  const int err = errno;
  expo::Sink sink;
  fc.Collect(sink);
  const std::string logged = testing::internal::GetCapturedStderr();
  // The descriptors and the limit are restored before the results are checked, so that a failing
  // ASSERT does not leave the process unable to open files in later tests.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(err, EMFILE);

  // Lack of descriptors concerns the process and not one file. The scrape as a whole is therefore
  // marked failed, with one reason, instead of logging forty files one by one and publishing
  // nothing.
  ASSERT_EQ(sink.failures().size(), 1u);
  const std::string& why = sink.failures()[0].What();
  EXPECT_EQ(why, "reading watched files: open " + dir_ + "/f0: too many open files");
  // One log line says why.
  EXPECT_EQ(logged, ErrorLine("Error reading " + dir_ + "/f0: open " + dir_ + "/f0: too many open files"));
  EXPECT_TRUE(sink.metrics().empty());
}

TEST(ReadFileContentTest, EndlessFilesStop) {
  // The device never reports an end, so the read has to stop at a limit of its own, and the error
  // says so instead of trying to parse what was read.
  auto v = readFileContent("/dev/zero");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().What(), "read /dev/zero: file too large");
}

TEST(ReadFileContentTest, PathWithNulByteIsRefused) {
  // The path has 13 characters, then a NUL and an x: 15 in all. Passed on as a C string it would
  // end at the NUL and silently name another file.
  auto v = readFileContent(std::string("/etc/hostname\0x", 15));
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().What().find("invalid argument"), std::string::npos);
}

TEST(ParseContentTest, FieldAndScale) {
  struct row {
    const char* in;
    uint32_t field;
    std::optional<double> scale;
    std::variant<double, std::string> want;  // the value or the error
  };
  // Field 0 takes the whole content as the number, while 1 and up pick one word: "12 kB" fails
  // with field 0 and gives 12 * 1000 = 12000 with field 1. The scale multiplies what was parsed,
  // as in 42500 * 0.001 = 42.5. A field that is no number is shown alone in its error; a missing
  // one brings the whole content.
  const row rows[] = {
      {"42", 0, std::nullopt, 42.0},
      {"42500", 0, 0.001, 42.5},
      {"1_000", 0, 1024.0, 1024000.0},
      {"-inf", 0, 2.0, -INFINITY},
      {"12 kB", 0, 0.001, std::string("invalid numeric value: 12 kB")},
      {"1024\t0\t9223372036854775807", 1, std::nullopt, 1024.0},
      {"1024\t0\t9223372036854775807", 3, std::nullopt, 9223372036854775807.0},
      {"0.52 0.58 0.59 3/1004 12345", 2, 4.0, 2.32},
      {"7", 1, -1.0, -7.0},
      {"nan 1", 1, 0.001, NAN},
      {"12 kB", 1, 1000.0, 12000.0},
      {"\xff 5", 2, std::nullopt, 5.0},  // an invalid byte is a character of its field
      {"\xff"
       "5 6",
       1, std::nullopt, std::string("invalid numeric value in field 1: \\xff5")},
      {"0.52  \n 0.58", 2, std::nullopt, 0.58},
      {"0.52\xE2\x80\x83"
       "0.58",
       2, std::nullopt, 0.58},  // any white space separates
      {"0.52 0.58 0.59 3/1004 12345", 4, std::nullopt, std::string("invalid numeric value in field 4: 3/1004")},
      {"1 2", 3, std::nullopt, std::string("invalid numeric value: field 3 missing in: 1 2")},
      {"", 1, std::nullopt, std::string("invalid numeric value: field 1 missing in: ")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.in) + " field " + std::to_string(r.field));
    ContentRule rule;
    rule.field = r.field;
    // Without a scale the rule keeps its default, so these rows also check that the default leaves
    // the value as it is.
    if (r.scale) rule.scale = *r.scale;
    Result<double> v = ParseContent(r.in, rule);
    if (const double* want = std::get_if<double>(&r.want)) {
      ASSERT_TRUE(v.has_value()) << v.error().What();
      // A NaN is not equal even to itself, so EXPECT_EQ would fail for the right answer.
      if (std::isnan(*want)) {
        EXPECT_TRUE(std::isnan(*v)) << *v;
      } else {
        EXPECT_EQ(*v, *want);
      }
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().What(), std::get<std::string>(r.want));
    }
  }
}

// Values inside key-value files: a line by its first word (or the word and
// one ':'), a NAME=VALUE word on it or anywhere.
TEST(ParseContentTest, LineAndKey) {
  struct row {
    const char* in;
    const char* line;
    const char* key;
    uint32_t field;
    std::variant<double, std::string> want;  // the value or the error
  };
  const char* psi = "some avg10=1.65 avg60=0.80 total=12\nfull avg10=0.00 avg60=0.00 total=0";
  const char* meminfo = "MemTotal:       16384 kB\nMemFree:  2048 kB\nMem: 1";
  // A line given without key or field means field 2, the word after the line's own; the words
  // count from 1 with that first one included. So "some" with field 4 meets total=12. A key must
  // match the whole name: avg1 does not find avg10. Where a key occurs twice the first one counts,
  // even when its value is empty, as in "x= y=2 x=3".
  const row rows[] = {
      {psi, "some", "avg10", 0, 1.65},
      {psi, "full", "total", 0, 0.0},
      {psi, "", "avg60", 0, 0.8},  // the first in the content
      {psi, "some", "", 4, std::string("invalid numeric value in field 4: total=12")},
      {psi, "full", "", 0, std::string("invalid numeric value in field 2: avg10=0.00")},
      {psi, "some", "avg1", 0,
       std::string("invalid numeric value: key \"avg1\" missing in: some avg10=1.65 avg60=0.80 total=12")},
      {psi, "", "avg", 0,
       std::string("invalid numeric value: key \"avg\" missing in: some avg10=1.65 "
                   "avg60=0.80 total=12\\nfull avg10=0.00 avg60=0.00 total=0")},
      {psi, "none", "avg10", 0,
       std::string("invalid numeric value: line \"none\" missing in: some avg10=1.65 "
                   "avg60=0.80 total=12\\nfull avg10=0.00 avg60=0.00 total=0")},
      {meminfo, "MemTotal", "", 0, 16384.0},
      {meminfo, "MemFree:", "", 0, 2048.0},  // the word as written
      {meminfo, "Mem", "", 0, 1.0},          // not the first line that begins so
      {meminfo, "MemFree", "", 3, std::string("invalid numeric value in field 3: kB")},
      {meminfo, "MemFree", "", 4, std::string("invalid numeric value: field 4 missing in: MemFree:  2048 kB")},
      {"anon 1234\r\nfile 5678\r\n", "file", "", 0, 5678.0},
      {"a 1\nb", "b", "", 0, std::string("invalid numeric value: field 2 missing in: b")},
      {"a 1\nb::", "b", "", 0, std::string("invalid numeric value: line \"b\" missing in: a 1\\nb::")},
      {"x=1 y=z", "", "y", 0, std::string("invalid numeric value in key \"y\": z")},
      {"x= y=2 x=3", "", "x", 0, std::string("invalid numeric value in key \"x\": ")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.in) + " line " + r.line + " key " + r.key);
    // An empty line or key and a field of 0 mean "not given", so each row sets all three parts of
    // the rule.
    ContentRule rule;
    rule.line = r.line;
    rule.key = r.key;
    rule.field = r.field;
    Result<double> v = ParseContent(r.in, rule);
    if (const double* want = std::get_if<double>(&r.want)) {
      ASSERT_TRUE(v.has_value()) << v.error().What();
      EXPECT_EQ(*v, *want);
    } else {
      ASSERT_FALSE(v.has_value()) << *v;
      EXPECT_EQ(v.error().What(), std::get<std::string>(r.want));
    }
  }
}

TEST_F(FileCollectorTest, EntitiesTakeAFieldAndAScale) {
  auto cfg = std::make_shared<config::Config>();
  config::Entity load = Entity(Write("loadavg", "0.52 0.58 0.59 3/1004 12345\n"), "load5");
  load.Field = 2;
  config::Entity temp = Entity(Write("temp", "42500\n"), "temp");
  temp.Scale = 0.001;
  // The underscore is needed because short is a keyword. The file has two fields and the third is
  // asked for, which must cost this entity alone.
  config::Entity short_ = Entity(Write("short", "1 2\n"), "short");
  short_.Field = 3;
  cfg->Entities = {load, temp, short_};
  FileCollector fc(cfg);
  std::string logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, 0.58);
  EXPECT_EQ(got[1].value, 42.5);
  EXPECT_EQ(logged, ErrorLine("Error reading " + short_.File + ": invalid numeric value: field 3 missing in: 1 2"));
}

// Counters, values in key-value files and labels from files, through every
// read strategy the scrape may take (the test runs with batched reads on and
// off).
TEST_F(FileCollectorTest, CountersKeyValuesAndLabelsFromFiles) {
  auto cfg = std::make_shared<config::Config>();
  config::Entity psi = Entity(Write("pressure", "some avg10=1.65 avg60=0.80\nfull avg10=0.00\n"), "psi");
  psi.Line = "some";
  // The key is looked for on the "some" line only, where it gives 0.80; the "full" line has no
  // avg60.
  psi.Key = "avg60";
  psi.Type = config::Entity::Kind::Counter;
  config::Entity mem = Entity(Write("meminfo", "MemTotal:  16 kB\n"), "mem", {{"zone", "a"}});
  mem.Line = "MemTotal";
  mem.Scale = 1024;
  Write("model", " X 1\n");
  // The paths are relative and are found beside the entity's own file, not in the working
  // directory. The label text is trimmed, " X 1\n" giving "X 1". The file that does not exist
  // leaves its label out without a log line and without harm to the series.
  mem.LabelFiles = {{"model", "model"}, {"gone", "missing"}};
  // Reads the same file as the first entity under a rule of its own, so one rule can fail while
  // the other gives a value.
  config::Entity miss = Entity(dir_ + "/pressure", "miss");
  miss.Key = "avg300";
  cfg->Entities = {psi, mem, miss};
  FileCollector fc(cfg);
  std::string logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, expo::MetricType::Counter);
  EXPECT_EQ(got[0].value, 0.8);
  EXPECT_EQ(got[1].type, expo::MetricType::Gauge);
  EXPECT_EQ(got[1].value, 16384);
  EXPECT_EQ(LabelList(got[1].desc().Labels()), (std::vector<expo::LabelPair>{{"model", "X 1"}, {"zone", "a"}}));
  EXPECT_EQ(logged, ErrorLine("Error reading " + miss.File +
                              ": invalid numeric value: key \"avg300\" missing in: "
                              "some avg10=1.65 avg60=0.80\\nfull avg10=0.00"));
  // What a scrape would send now, with the label files read afresh.
  Write("model", "Y\n");
  EXPECT_EQ(LabelList(fc.SeriesDesc(1).Labels()), (std::vector<expo::LabelPair>{{"model", "Y"}, {"zone", "a"}}));
  // An entity without label files has nothing to read afresh, so both descriptors carry the same
  // labels.
  EXPECT_EQ(LabelList(fc.SeriesDesc(0).Labels()), LabelList(fc.GaugeDesc(0).Labels()));
}

}  // namespace
}  // namespace quill::collect

namespace quill::collect {
namespace {

// Patterns and entities with label files among plain ones: each finds its
// own pattern, label files and content rule, wherever it stands.
TEST_F(FileCollectorTest, PatternsAndLabelFilesAmongPlainEntitiesEachKeepTheirOwn) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/g1");
  fs::create_directories(dir_ + "/g2");
  Write("g1/x", "2\n");
  Write("g2/y", "5\n");
  Write("lf1", "one\n");
  Write("lf2", "two\n");
  config::Entity g1 = Entity("", "g1");
  g1.Glob = dir_ + "/g1/*";
  config::Entity b = Entity(Write("b", "3\n"), "b");
  b.LabelFiles = {{"l", "lf1"}};
  config::Entity c = Entity(Write("c", "4\n"), "c");
  c.Scale = 10;
  config::Entity g2 = Entity("", "g2");
  g2.Glob = dir_ + "/g2/*";
  g2.GlobLabels = {"m"};
  config::Entity d = Entity(Write("d", "6\n"), "d");
  d.LabelFiles = {{"l", "lf2"}};
  d.Scale = 2;
  // Plain entities stand before and between those with patterns and label files, so a rule or
  // label looked up under a shifted index would change a result: c must give 4 * 10 = 40 without
  // labels, and d 6 * 2 = 12 with the text of lf2.
  FileCollector fc(NewConfig({Entity(Write("a", "1\n"), "a"), g1, b, c, g2, d}));
  std::string logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  EXPECT_EQ(logged, "");
  // The names show that a pattern's series stand where its entity stands. The star of g1 has no
  // label configured and gives none; that of g2 matched y, which becomes m="y".
  struct Want {
    std::string name;
    double value;
    std::vector<expo::LabelPair> labels;
  };
  const Want want[] = {
      {"quill_a", 1, {}},  {"quill_g1", 2, {}},           {"quill_b", 3, {{"l", "one"}}},
      {"quill_c", 40, {}}, {"quill_g2", 5, {{"m", "y"}}}, {"quill_d", 12, {{"l", "two"}}},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(want[k].name);
    EXPECT_EQ(got[k].desc().Name(), want[k].name);
    EXPECT_EQ(got[k].value, want[k].value);
    EXPECT_EQ(LabelList(got[k].desc().Labels()), want[k].labels);
  }
}

TEST_F(FileCollectorTest, APatternIsExpandedAtEveryScrape) {
  namespace fs = std::filesystem;
  auto cfg = std::make_shared<config::Config>();
  cfg->PathAsLabelEnabled = true;
  // The configured chip label is there to be replaced: what the star matched takes its place,
  // while site is kept.
  config::Entity temps = Entity("", "temp", {{"chip", "configured"}, {"site", "a"}}, "Temp.");
  temps.Glob = dir_ + "/hwmon*/temp*_input";
  temps.GlobLabels = {"chip"};  // the second star gives no label
  temps.Scale = 0.001;
  cfg->Entities = {Entity(Write("before", "1"), "before"), temps, Entity(Write("after", "2"), "after")};
  // hwmon1 is created before hwmon0, so the matches come out as expected only when they are sorted
  // by path and not left in order of creation.
  fs::create_directories(dir_ + "/hwmon1");
  fs::create_directories(dir_ + "/hwmon0");
  Write("hwmon1/temp1_input", "41000\n");
  Write("hwmon0/temp2_input", "40500\n");
  Write("hwmon0/temp1_input", "bad\n");
  FileCollector fc(cfg);
  fc.KeepReports();

  std::string logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  // One series before, two of the three matches, and one after. The match holding "bad" is logged
  // and left out, and its neighbours stay.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].desc().Name(), "quill_before");
  for (size_t k : {1, 2}) {
    EXPECT_EQ(got[k].desc().Name(), "quill_temp");
    EXPECT_EQ(got[k].desc().Help(), "Temp.");
  }
  EXPECT_EQ(got[1].value, 40.5);
  EXPECT_EQ(LabelList(got[1].desc().Labels()),
            (std::vector<expo::LabelPair>{{"chip", "0"}, {"file_path", dir_ + "/hwmon0/temp2_input"}, {"site", "a"}}));
  EXPECT_EQ(got[2].value, 41);
  EXPECT_EQ(got[2].desc().Labels()[0], (expo::LabelView{"chip", "1"}));
  EXPECT_EQ(got[3].desc().Name(), "quill_after");
  EXPECT_EQ(logged, ErrorLine("Error reading " + dir_ + "/hwmon0/temp1_input: invalid numeric value: bad"));
  std::shared_ptr<const ReadReport> report = fc.LastReport();
  ASSERT_TRUE(report);
  // The pattern has one entry, at its entity's index, with the files it matched listed inside. One
  // failed match makes the entry as a whole not ok, while each match keeps its own result.
  const FileRead& entry = report->files[1];
  EXPECT_TRUE(entry.glob);
  EXPECT_FALSE(entry.ok);
  EXPECT_EQ(entry.path, *temps.Glob);
  ASSERT_EQ(entry.matches.size(), 3u);
  EXPECT_EQ(entry.matches[0].path, dir_ + "/hwmon0/temp1_input");
  EXPECT_FALSE(entry.matches[0].ok);
  EXPECT_EQ(entry.matches[1].value, 40.5);

  // A directory that vanishes takes its series along; one that appears
  // brings its own.
  fs::remove_all(dir_ + "/hwmon0");
  fs::create_directories(dir_ + "/hwmon7");
  Write("hwmon7/temp3_input", "7000");
  got = Scrape(fc, &logged);
  ASSERT_EQ(got.size(), 4u);
  // hwmon1 has moved up to index 1 now that hwmon0 is gone. The pattern keeps no place for a path
  // that matched earlier.
  EXPECT_EQ(got[1].desc().Labels()[0], (expo::LabelView{"chip", "1"}));
  EXPECT_EQ(got[2].desc().Labels()[0], (expo::LabelView{"chip", "7"}));
  EXPECT_EQ(got[2].value, 7);
  EXPECT_EQ(logged, "");

  // Nothing matched: no series, and only a debug line.
  fs::remove_all(dir_ + "/hwmon1");
  fs::remove_all(dir_ + "/hwmon7");
  got = Scrape(fc, &logged);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(logged, "");
  // A pattern without matches is not an error: the entry is ok and its list is empty.
  EXPECT_TRUE(fc.LastReport()->files[1].ok);
  EXPECT_TRUE(fc.LastReport()->files[1].matches.empty());
}

// A `*` whose label is "" gives no label; the others keep the series apart.
TEST_F(FileCollectorTest, AStarLabelledEmptyGivesNoLabel) {
  auto cfg = std::make_shared<config::Config>();
  config::Entity e = Entity("", "fan", {{"site", "a"}});
  e.Glob = dir_ + "/dev*/fan*_input";
  // Labels go to the stars from left to right, so the empty entry is needed to pass over dev* and
  // label the star of fan*. Both files share one directory and differ only in that second star,
  // with 1 and 2.
  e.GlobLabels = {"", "fan"};
  cfg->Entities = {e};
  std::filesystem::create_directories(dir_ + "/dev0");
  Write("dev0/fan1_input", "900\n");
  Write("dev0/fan2_input", "1200\n");
  FileCollector fc(cfg);
  std::string logged;
  std::vector<expo::Metric> got = Scrape(fc, &logged);
  EXPECT_EQ(logged, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(LabelList(got[0].desc().Labels()), (std::vector<expo::LabelPair>{{"fan", "1"}, {"site", "a"}}));
  EXPECT_EQ(LabelList(got[1].desc().Labels()), (std::vector<expo::LabelPair>{{"fan", "2"}, {"site", "a"}}));
}

}  // namespace
}  // namespace quill::collect

namespace quill::collect {
namespace {

// How many descriptors of this process are open on path.
int openCount(const std::string& path) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Another thread may close a descriptor between the listing and this call. The error code
    // keeps that from throwing, and the empty path it then returns does not match.
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

// A named pipe at path with a writer that has not written yet (its write
// end, opened read-write so that the open does not wait), and a read end of
// the test's own that keeps what was written in the pipe between two opens
// of the collector; -1s when it cannot be made.
std::pair<int, int> SilentPipe(const std::string& path) {
  // Each failure leaves -1 in the second member, also when only the last open fails, so a caller
  // needs to check just that one.
  if (::mkfifo(path.c_str(), 0600) != 0) return {-1, -1};
  const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) return {-1, -1};
  return {writer, ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
}

TEST_F(FileCollectorTest, AScrapeDeadlineBoundsTheWaitForASlowWriter) {
  const std::string slow = dir_ + "/slow";
  // The writer end stays open and silent: without a deadline the read fails
  // at once; with one, it is waited for until the deadline.
  const std::pair<int, int> fds = SilentPipe(slow);
  const int writer = fds.first;
  const int keep = fds.second;
  ASSERT_GE(keep, 0);
  auto cfg = std::make_shared<config::Config>();
  cfg->Entities = {Entity(slow, "slow"), Entity(Write("good", "1"), "good")};
  FileCollector fc(cfg);
  fc.KeepReports();
  // Runs one scrape under a deadline that each call chooses, and returns its metrics by moving
  // them out of the local sink.
  const auto scrape = [&fc](std::chrono::steady_clock::time_point deadline, std::string* logged) {
    expo::Sink sink;
    sink.SetDeadline(deadline);
    testing::internal::CaptureStderr();
    fc.Collect(sink);
    *logged = testing::internal::GetCapturedStderr();
    return std::move(sink.metrics());
  };

  // The good file is read while the pipe waits for its deadline: a deadline
  // of a second leaves room for a loaded machine to get to it.
  std::string logged;
  std::vector<expo::Metric> got = scrape(std::chrono::steady_clock::now() + std::chrono::seconds(1), &logged);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].desc().Name(), "quill_good");
  EXPECT_EQ(logged, ErrorLine("Error reading " + slow + ": read " + slow + ": scrape deadline exceeded"));
  EXPECT_FALSE(fc.LastReport()->files[0].ok);
  // The read given up holds nothing: the next scrape reads the pipe afresh.
  EXPECT_EQ(openCount(slow), 2);

  // A writer that answers before the deadline is waited for.
  std::thread late([&] {
    // A third descriptor on the pipe shows that the collector has opened it, and only then is the
    // value written. The writer is closed right after, which gives the reader its end of file; the
    // 60 seconds of the deadline are only an upper bound.
    EXPECT_TRUE(testsupport::Eventually([&] { return openCount(slow) >= 3; }));
    ASSERT_EQ(::write(writer, "7\n", 2), 2);
    ::close(writer);
  });
  got = scrape(std::chrono::steady_clock::now() + std::chrono::seconds(60), &logged);
  late.join();
  // Both are published. Whether the pipe was put off behind the good file
  // depends on whether the write came before its first read, so the order
  // is not checked here (the exposition sorts the families anyway).
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(),
            [](const expo::Metric& a, const expo::Metric& b) { return a.desc().Name() < b.desc().Name(); });
  EXPECT_EQ(got[0].desc().Name(), "quill_good");
  EXPECT_EQ(got[1].desc().Name(), "quill_slow");
  EXPECT_EQ(got[1].value, 7);
  EXPECT_EQ(logged, "");

  // Past the deadline no file is begun.
  got = scrape(std::chrono::steady_clock::now(), &logged);
  EXPECT_TRUE(got.empty());
  ::close(keep);
  const std::string good = dir_ + "/good";
  // Even the readable file fails now, with the text used for a read that ran out of time, and the
  // lines are in entity order. The pipe has no writer left and would otherwise have read as empty.
  EXPECT_EQ(logged, ErrorLine("Error reading " + slow + ": read " + slow + ": scrape deadline exceeded") +
                        ErrorLine("Error reading " + good + ": read " + good + ": scrape deadline exceeded"));
}

TEST_F(FileCollectorTest, AHelperReadsUnderTheScrapesDeadline) {
  // Enough entities for a helper to join in, with a silent pipe at the head
  // of every share either reader may take: whichever thread reads a pipe
  // waits for it until the scrape's deadline, as a scrape read alone does,
  // rather than giving up at once. Files begun after the deadline fail with
  // it too; no read fails otherwise.
  const size_t n = FileCollector::kParallelReadsFrom * 2;
  auto cfg = std::make_shared<config::Config>();
  std::vector<std::string> pipes;
  std::vector<int> ends;
  for (size_t i = 0; i < n; ++i) {
    // One pipe at the start of each chunk, as the threads take their files in chunks: whichever
    // takes a chunk meets a silent pipe first.
    if (i % FileCollector::kReadChunk == 0) {
      const std::string pipe = dir_ + "/pipe" + std::to_string(i);
      const std::pair<int, int> fds = SilentPipe(pipe);
      ASSERT_GE(fds.second, 0);
      ends.insert(ends.end(), {fds.first, fds.second});
      pipes.push_back(pipe);
      cfg->Entities.push_back(Entity(pipe, "p" + std::to_string(i)));
    } else {
      cfg->Entities.push_back(Entity(Write("f" + std::to_string(i), "1"), "f" + std::to_string(i)));
    }
  }
  FileCollector fc(cfg);
  fc.ReadWith(std::make_shared<HelperPool>(1));
  expo::Sink sink;
  sink.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  testing::internal::CaptureStderr();
  fc.Collect(sink);
  const std::string logged = testing::internal::GetCapturedStderr();
  // The ends are closed only after the scrape. Closing a writer earlier would end the read with an
  // empty content, which is a different error from the one expected.
  for (int fd : ends) ::close(fd);

  size_t lines = 0;
  for (size_t at = 0; (at = logged.find('\n', at)) != std::string::npos; ++at) ++lines;
  size_t exceeded = 0;
  for (size_t at = 0; (at = logged.find(": scrape deadline exceeded", at)) != std::string::npos; ++at) ++exceeded;
  // Each log line must be a deadline error. Had the helper not been given the deadline, its pipes
  // would have failed with "resource temporarily unavailable" and the two counts would differ.
  EXPECT_EQ(lines, exceeded) << logged;
  for (const std::string& pipe : pipes) {
    EXPECT_NE(logged.find(ErrorLine("Error reading " + pipe + ": read " + pipe + ": scrape deadline exceeded")),
              std::string::npos)
        << pipe;
  }
  // Each entity ends either as a metric or as one error line, so together they make n: nothing is
  // lost or counted twice between the threads.
  EXPECT_EQ(sink.metrics().size() + lines, n);
}

}  // namespace
}  // namespace quill::collect

namespace quill::collect {
namespace {

TEST_F(FileCollectorTest, APipeAmongAPatternsMatchesIsWaitedForWhereItStands) {
  std::filesystem::create_directories(dir_ + "/p");
  const std::string pipe = dir_ + "/p/b";
  const std::pair<int, int> fds = SilentPipe(pipe);
  const int writer = fds.first;
  const int keep = fds.second;
  ASSERT_GE(keep, 0);
  Write("p/a", "1");
  auto cfg = std::make_shared<config::Config>();
  config::Entity e = Entity("", "p");
  e.Glob = dir_ + "/p/*";
  e.GlobLabels = {"f"};
  cfg->Entities = {e};
  FileCollector fc(cfg);
  std::thread late([&] {
    // Two of the descriptors are the test's own, so the third is the collector's. The value is
    // written only after that, to make the collector really wait for it.
    EXPECT_TRUE(testsupport::Eventually([&] { return openCount(pipe) >= 3; }));
    ASSERT_EQ(::write(writer, "2\n", 2), 2);
    ::close(writer);
  });
  expo::Sink sink;
  sink.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  testing::internal::CaptureStderr();
  fc.Collect(sink);
  const std::string logged = testing::internal::GetCapturedStderr();
  late.join();
  ::close(keep);
  EXPECT_EQ(logged, "");
  ASSERT_EQ(sink.metrics().size(), 2u);
  // The pipe p/b sorts after p/a and must stay second. Unlike the pipe that is an entity of its
  // own, whose place depends on timing, a match keeps its order within the pattern.
  EXPECT_EQ(sink.metrics()[1].value, 2);
}

}  // namespace
}  // namespace quill::collect
