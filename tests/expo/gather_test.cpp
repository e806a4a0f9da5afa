/*
 * Runs a Gatherer over small collectors and compares whole results: family names, series order,
 * values and exact error texts. The usual path is a list of metrics put into a collector,
 * registered, gathered through a Sink, then read back from the GatherResult, where ValuesOf pairs
 * the values of a family with its series by position. Metrics come raw, owning a descriptor made
 * by NewDesc, or referring to a lent one, and the tests check that these ways agree. Later tests
 * gather repeatedly from one registry, from several threads, after the registry is gone, and with
 * bad series dropped instead of reported as an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "expo/model.h"

namespace quill::expo {
namespace {

// A metric as a collector may send it, without the descriptor checks.
Metric Raw(std::string name, std::vector<LabelPair> labels, double v, std::string help = "",
           MetricType type = MetricType::Gauge) {
  // The labels go in just as given, unsorted and unchecked, so a bad name or a repeated label
  // reaches the gather and has to be found there. Desc takes the help before the labels, unlike
  // this helper, whose help comes late so that it can be left out.
  return Metric(Desc(name, help, labels), type, v);
}

// Sends a fixed list on every collect; describes what it is told to.
class Fixed : public Collector {
 public:
  // With no descs, Describe adds nothing and the registry takes the collector as unchecked: it may
  // be registered again and may send any name. With descs it is checked, and what it sends must
  // match them.
  explicit Fixed(std::vector<Metric> ms, std::vector<Desc> descs = {}) : ms_(std::move(ms)), descs_(std::move(descs)) {}
  void Describe(std::vector<Desc>& out) const override { out.insert(out.end(), descs_.begin(), descs_.end()); }
  void Collect(Sink& sink) const override {
    // A copy is sent because the list must still be whole for the next gather. Collect is const
    // and changes no member, which also lets several gathers run it at the same time.
    for (const Metric& m : ms_) sink.Send(Metric(m));
  }

 private:
  std::vector<Metric> ms_;
  std::vector<Desc> descs_;
};

// Registry and collector pointer are both gone for the caller when this returns, so the names and
// labels that tests read afterwards depend on what the result itself keeps alive. Metrics that
// refer to a descriptor outside the collector need that descriptor to outlive the result as well.
GatherResult GatherFrom(std::vector<Metric> ms, Escaping esc = Escaping::AllowUtf8) {
  Gatherer reg;
  EXPECT_TRUE(reg.Register(std::make_shared<Fixed>(std::move(ms))).has_value());
  return reg.Gather(esc);
}

// The marker for no error lets one string comparison cover both outcomes, and a wrongly failing
// gather shows its message in the test output.
std::string ErrorText(const GatherResult& r) { return r.error ? r.error->What() : std::string("<none>"); }

TEST(GatherTest, OrdersFamiliesAndSeries) {
  GatherResult r = GatherFrom({
      Raw("b", {{"x", "2"}}, 1),
      Raw("a", {{"x", "b"}, {"y", "1"}}, 2),
      Raw("a", {{"x", "c"}}, 3),
      Raw("a", {}, 4),
      Raw("a", {{"x", "a"}, {"y", "9"}}, 5),
      Raw("B", {}, 6),
      Raw("b", {{"x", "10"}}, 7),
      Raw("a", {{"x", "b"}, {"y", "0"}}, 8),
  });
  EXPECT_FALSE(r.error.has_value()) << ErrorText(r);
  ASSERT_EQ(r.families.size(), 3u);
  EXPECT_EQ(r.families[0].Name(), "B");  // byte order: upper case first
  EXPECT_EQ(r.families[1].Name(), "a");
  EXPECT_EQ(r.families[2].Name(), "b");
  std::vector<double> values;
  for (double v : r.ValuesOf(r.families[1])) values.push_back(v);
  // Series with fewer labels come first, then label values decide. Here {} gives 4, the one label
  // "c" gives 3 although "a" and "b" sort lower, and the pairs (a,9), (b,0), (b,1) give 5, 8, 2.
  EXPECT_EQ(values, (std::vector<double>{4, 3, 5, 8, 2}));
  values.clear();
  for (double v : r.ValuesOf(r.families[2])) values.push_back(v);
  // Values are compared as text, not as numbers: "10" comes before "2" because '1' is less than
  // '2', so the value 7 precedes 1.
  EXPECT_EQ(values, (std::vector<double>{7, 1}));  // "10" < "2"
}

TEST(GatherTest, FamiliesInByteOrderWhateverTheirSharedPrefix) {
  // Names that share long prefixes, end inside one another, and hold NUL and
  // high bytes; checked and unchecked descriptors alike.
  std::mt19937 rng(7);
  // NUL shows that names are compared by length and not up to a terminator, and \x7f is the
  // highest character that is still a single byte in UTF-8, so each name built from these passes
  // the name check.
  const char alphabet[] = {'\0', 'a', 'b', '\x7f'};
  for (const std::string prefix : {"", "quill_", "quill_bench_file_"}) {
    std::set<std::string> names;
    while (names.size() < 300) {
      std::string n = prefix;
      // The length runs from 0 to 11 characters, short enough that many names are the beginning of
      // another one. The generator has a fixed seed, so a failure can be repeated.
      const size_t len = rng() % 12;
      for (size_t k = 0; k < len; ++k) n += alphabet[rng() % 4];
      // Without a prefix a length of 0 gives the empty name, which is not a valid metric name and
      // would turn up as an error. The set also discards repeats, so the loop runs on until there
      // are 300 different names.
      if (!n.empty()) names.insert(n);
    }
    std::vector<std::string> shuffled(names.begin(), names.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<Metric> ms;
    for (size_t i = 0; i < shuffled.size(); ++i) {
      // Alternating after the shuffle mixes the two kinds of descriptor throughout the order, so
      // neighbours in the sorted result are often of different kinds.
      if (i % 2 == 0) {
        ms.push_back(Raw(shuffled[i], {}, 1));
      } else {
        ms.push_back(*NewConstMetric(NewDesc(shuffled[i], "", {}), MetricType::Gauge, 1));
      }
    }
    GatherResult r = GatherFrom(std::move(ms));
    EXPECT_FALSE(r.error.has_value()) << ErrorText(r);
    std::vector<std::string> got;
    for (const Family& f : r.families) got.emplace_back(f.Name());
    // std::set orders strings by unsigned bytes, with a shorter string before a longer one that
    // begins with it. That is the order expected of the families, so the set serves as the
    // reference.
    EXPECT_EQ(got, std::vector<std::string>(names.begin(), names.end())) << "prefix " << prefix;
  }
}

TEST(GatherTest, SortsLabelsOfASeriesByName) {
  GatherResult r = GatherFrom({Raw("m", {{"z", "1"}, {"a", "2"}}, 1)});
  ASSERT_EQ(r.families.size(), 1u);
  const auto& labels = r.families[0].series[0].labels;
  // The labels of a result are views into text held elsewhere. Copying them into LabelPair objects
  // gives something that can be compared with literals.
  EXPECT_EQ(std::vector<LabelPair>(labels.begin(), labels.end()), (std::vector<LabelPair>{{"a", "2"}, {"z", "1"}}));
}

TEST(GatherTest, DuplicateSeries) {
  GatherResult r = GatherFrom({
      Raw("quill_x", {{"a", "b"}}, 42),
      Raw("quill_x", {{"a", "c"}}, 1),
      Raw("quill_x", {{"a", "b"}}, 43),
  });
  // The message describes the refused series, hence the value 43 and not 42. A single error stands
  // as its own text, without the "error(s) occurred" heading that several errors get.
  EXPECT_EQ(ErrorText(r),
            "collected metric \"quill_x\" { label:{name:\"a\" value:\"b\"} gauge:{value:43}} was collected before with "
            "the same name and label values");
  // The first one stays; the gather result still carries it.
  ASSERT_EQ(r.families.size(), 1u);
  // Two of the three series remain, a="b" with 42 and a="c" with 1. An error does not empty the
  // result of a gather.
  ASSERT_EQ(r.families[0].series.size(), 2u);
  EXPECT_EQ(r.ValuesOf(r.families[0])[0], 42);
}

TEST(GatherTest, DuplicatesOfCheckedDescriptorsAreFoundWhereverTheyCome) {
  // Descriptors made by NewDesc bring their own hashes; a repeat of a
  // family's first series is found after any number of others.
  auto d = [](std::string v) { return NewDesc("quill_x", "h", {{"a", std::move(v)}}); };
  const Desc a = d("a"), b = d("b"), c = d("c"), other = NewDesc("quill_y", "h", {{"a", "a"}});
  // Referring takes no copy of the descriptor, and here the collector does not own it either. The
  // four descriptors are therefore locals declared before r, so that they are destroyed after it.
  auto ref = [](const Desc& desc, double v) { return Metric::Referring(desc, MetricType::Gauge, v); };
  // Values 4, 6 and 7 repeat the series of 1, 3 and 2. The repeat of a comes after another family
  // and another series of its own, and the errors follow the order of sending, across both
  // families.
  GatherResult r = GatherFrom({ref(a, 1), ref(other, 2), ref(b, 3), ref(a, 4), ref(c, 5), ref(b, 6), ref(other, 7)});
  EXPECT_EQ(
      ErrorText(r),
      "3 error(s) occurred:\n"
      "* collected metric \"quill_x\" { label:{name:\"a\" value:\"a\"} gauge:{value:4}} was collected before with "
      "the same name and label values\n"
      "* collected metric \"quill_x\" { label:{name:\"a\" value:\"b\"} gauge:{value:6}} was collected before with "
      "the same name and label values\n"
      "* collected metric \"quill_y\" { label:{name:\"a\" value:\"a\"} gauge:{value:7}} was collected before with "
      "the same name and label values");
  ASSERT_EQ(r.families.size(), 2u);
  ASSERT_EQ(r.families[0].series.size(), 3u);
  EXPECT_EQ(r.ValuesOf(r.families[0])[0], 1);
  EXPECT_EQ(r.ValuesOf(r.families[0])[1], 3);
  EXPECT_EQ(r.ValuesOf(r.families[0])[2], 5);
  ASSERT_EQ(r.families[1].series.size(), 1u);
  EXPECT_EQ(r.ValuesOf(r.families[1])[0], 2);
}

TEST(GatherTest, SameLabelValuesUnderOtherNamesAreNoDuplicate) {
  // The identity of a series includes its label names, so a="x" and b="x" stand side by side in m.
  // It also includes the metric name, so the same a="x" under n is a series of another family.
  GatherResult r = GatherFrom({Raw("m", {{"a", "x"}}, 1), Raw("m", {{"b", "x"}}, 2), Raw("n", {{"a", "x"}}, 3)});
  EXPECT_FALSE(r.error.has_value()) << ErrorText(r);
  ASSERT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.families[0].series.size(), 2u);
}

TEST(GatherTest, HelpAndKindMustAgreeWithinAFamily) {
  // The first series accepted fixes the help and the kind of its family. The second one differs in
  // help, while the third has the right help and fails on its kind, so each check is met
  // separately.
  GatherResult r = GatherFrom({
      Raw("quill_x", {{"a", "b"}}, 1, "one"),
      Raw("quill_x", {{"a", "c"}}, 2, "two"),
      Raw("quill_x", {}, 1e6, "one", MetricType::Counter),
  });
  EXPECT_EQ(
      ErrorText(r),
      "2 error(s) occurred:\n"
      "* collected metric quill_x label:{name:\"a\" value:\"c\"} gauge:{value:2} has help \"two\" but should have "
      "\"one\"\n"
      "* collected metric quill_x counter:{value:1e+06} should be a Gauge");
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_EQ(r.families[0].Help(), "one");
  // Both later series are refused, although their labels differ from those of the first and they
  // would not have been duplicates.
  EXPECT_EQ(r.families[0].series.size(), 1u);
}

TEST(GatherTest, KindMessagesNameTheFamilyKind) {
  // The counter comes first here, so the family is a Counter and the gauge is the one refused.
  // Together with the test before, this shows that the kind is taken from the family and not fixed
  // in the message.
  GatherResult r = GatherFrom({Raw("c", {}, 1, "", MetricType::Counter), Raw("c", {{"a", "b"}}, 1)});
  EXPECT_EQ(ErrorText(r), "collected metric c label:{name:\"a\" value:\"b\"} gauge:{value:1} should be a Counter");
}

TEST(GatherTest, EmptyMetricAndDescriptorError) {
  Metric empty = Raw("m", {{"a", "b"}}, 0);
  // The labels stay while the value is marked as missing, which is why the expected text shows a
  // label and no gauge part.
  empty.hasValue = false;
  Desc brokenDesc;
  // An error already stored in a descriptor is passed on word for word, with no text about the
  // metric added. The descriptor is otherwise empty, so there is no name to report.
  brokenDesc.err = std::make_shared<const Error>("\"\" is not a valid metric name");
  Metric broken(std::move(brokenDesc), MetricType::Gauge, 1);
  GatherResult r = GatherFrom({empty, broken});
  EXPECT_EQ(ErrorText(r),
            "2 error(s) occurred:\n"
            "* empty metric collected: label:{name:\"a\" value:\"b\"}\n"
            "* \"\" is not a valid metric name");
  // Neither metric gets as far as a family, so none is left behind without series.
  EXPECT_TRUE(r.families.empty());
}

TEST(GatherTest, LabelChecks) {
  struct Case {
    std::vector<LabelPair> labels;
    std::string err;
  };
  // Bytes that are not valid UTF-8 appear in the messages as escapes such as \xff, so the error
  // text itself stays readable. In the case of the repeated name the two values differ, which does
  // not help: the name alone must be unique within a series.
  const Case cases[] = {
      {{{"", "v"}},
       "collected metric \"m\" { label:{name:\"\" value:\"v\"} gauge:{value:1}} has a label with an invalid name: "
       "\"\""},
      {{{"__x", "v"}},
       "collected metric \"m\" { label:{name:\"__x\" value:\"v\"} gauge:{value:1}} has a label name with the reserved "
       "prefix \"__\": \"__x\""},
      {{{"a\xff", "v"}},
       "collected metric \"m\" { label:{name:\"a\\xff\" value:\"v\"} gauge:{value:1}} has a label with an invalid "
       "name: \"a\\xff\""},
      {{{"a", "1"}, {"a", "2"}},
       "collected metric \"m\" { label:{name:\"a\" value:\"1\"} label:{name:\"a\" value:\"2\"} gauge:{value:1}} has "
       "two or more labels with the same name: a"},
      {{{"a", "\xc3"}},
       "collected metric \"m\" { label:{name:\"a\" value:\"\\xc3\"} gauge:{value:1}} has a label named \"a\" whose "
       "value is not valid UTF-8: \"\\xc3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The second metric is valid and comes after the bad one, so it shows that a refused series
    // does not stop the gather.
    GatherResult r = GatherFrom({Raw("m", c.labels, 1), Raw("ok", {}, 2)});
    EXPECT_EQ(ErrorText(r), c.err);
    // The family made by the refused series has none and is dropped.
    ASSERT_EQ(r.families.size(), 1u);
    EXPECT_EQ(r.families[0].Name(), "ok");
  }
}

// The checks hold for the names as the scheme writes them: names written
// alike are one name, and a label with an empty value is no label.
TEST(GatherTest, ChecksNamesAsWritten) {
  // Holds the input and not a finished Metric, because each case is built twice, once with a
  // checked descriptor and once with a raw one.
  struct Metric1 {
    std::string name;
    std::vector<LabelPair> labels;
  };
  struct Case {
    const char* what;
    Escaping esc;
    std::vector<Metric1> metrics;  // sent in this order, values 1, 2, ...
    std::string err;               // empty: no error
  };
  // Where two names meet, the error is reported on the later one and names the earlier, so the
  // order within a case matters. With dots, "x.y" is written "x_dot_y" and collides with the
  // metric really called that, while "x:y" adds no error. With underscores, "-_name__" becomes
  // "__name__" and gains the reserved prefix only through the writing. The cases with an empty
  // error are the counterparts that must stay apart.
  const Case cases[] = {
      {"metric names written alike",
       Escaping::Underscores,
       {{"quill_my-metric", {}}, {"quill_my_metric", {}}},
       "collected metric \"quill_my_metric\" { gauge:{value:2}} and collected metric \"quill_my-metric\" are both "
       "written as \"quill_my_metric\" with escaping \"underscores\""},
      {"metric names kept apart by the scheme",
       Escaping::AllowUtf8,
       {{"quill_my-metric", {}}, {"quill_my_metric", {}}},
       ""},
      {"dots write them apart", Escaping::Dots, {{"quill_my-metric", {}}, {"quill_my_metric", {}}}, ""},
      {"values write them apart", Escaping::Values, {{"quill_my-metric", {}}, {"quill_my_metric", {}}}, ""},
      {"two escaped names alike",
       Escaping::Dots,
       {{"x.y", {}}, {"x_dot_y", {}}, {"x:y", {}}},
       "collected metric \"x_dot_y\" { gauge:{value:2}} and collected metric \"x.y\" are both written as "
       "\"x_dot_y\" with escaping \"dots\""},
      {"label names written alike",
       Escaping::Underscores,
       {{"quill_x", {{"a-b", "1"}, {"a_b", "2"}}}},
       "collected metric \"quill_x\" { label:{name:\"a-b\" value:\"1\"} label:{name:\"a_b\" value:\"2\"} "
       "gauge:{value:1}} has labels \"a-b\" and \"a_b\" that are both written as \"a_b\" with escaping "
       "\"underscores\""},
      {"a colon in a label name",
       Escaping::Underscores,
       {{"quill_x", {{"a:b", "1"}, {"a_b", "2"}}}},
       "collected metric \"quill_x\" { label:{name:\"a:b\" value:\"1\"} label:{name:\"a_b\" value:\"2\"} "
       "gauge:{value:1}} has labels \"a:b\" and \"a_b\" that are both written as \"a_b\" with escaping "
       "\"underscores\""},
      {"label names kept apart by the scheme", Escaping::AllowUtf8, {{"quill_x", {{"a-b", "1"}, {"a_b", "2"}}}}, ""},
      {"a label name reserved once written",
       Escaping::Underscores,
       {{"quill_x", {{"-_name__", "1"}}}},
       "collected metric \"quill_x\" { label:{name:\"-_name__\" value:\"1\"} gauge:{value:1}} has a label "
       "\"-_name__\" that is written as \"__name__\" with escaping \"underscores\", with the reserved prefix "
       "\"__\""},
      {"values keep it unreserved", Escaping::Values, {{"quill_x", {{"-_name__", "1"}}}}, ""},
      {"series written alike",
       Escaping::Underscores,
       {{"quill_x", {{"a-b", "1"}}}, {"quill_x", {{"a_b", "1"}}}},
       "collected metric \"quill_x\" { label:{name:\"a_b\" value:\"1\"} gauge:{value:2}} is written as the same "
       "series as { label:{name:\"a-b\" value:\"1\"} gauge:{value:1}} collected before (escaping \"underscores\"; "
       "a label with an empty value counts as absent)"},
      {"an empty label value is no label",
       Escaping::AllowUtf8,
       {{"quill_x", {{"k", ""}}}, {"quill_x", {}}},
       "collected metric \"quill_x\" { gauge:{value:2}} is written as the same series as { label:{name:\"k\" "
       "value:\"\"} gauge:{value:1}} collected before (escaping \"allow-utf-8\"; a label with an empty value counts "
       "as absent)"},
      {"empty values on both sides",
       Escaping::Underscores,
       {{"quill_x", {{"a", "1"}, {"k", ""}}}, {"quill_x", {{"a", "1"}, {"j", ""}}}},
       "collected metric \"quill_x\" { label:{name:\"a\" value:\"1\"} label:{name:\"j\" value:\"\"} "
       "gauge:{value:2}} is written as the same series as { label:{name:\"a\" value:\"1\"} label:{name:\"k\" "
       "value:\"\"} gauge:{value:1}} collected before (escaping \"underscores\"; a label with an empty value counts "
       "as absent)"},
      {"the same series twice, as before",
       Escaping::Underscores,
       {{"quill_x", {{"k", ""}}}, {"quill_x", {{"k", ""}}}},
       "collected metric \"quill_x\" { label:{name:\"k\" value:\"\"} gauge:{value:2}} was collected before with "
       "the same name and label values"},
      {"an empty value beside a set one",
       Escaping::Underscores,
       {{"quill_x", {{"k", ""}}}, {"quill_x", {{"k", "v"}}}},
       ""},
  };
  for (const Case& c : cases) {
    // Through descriptors made with their checks, and raw ones.
    for (const bool made : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (made ? " (made)" : " (raw)"));
      std::vector<Metric> ms;
      double v = 1;
      for (const Metric1& m : c.metrics) {
        if (made) {
          // Counting up from 1 gives each metric its own value, so the expected text shows which
          // one was refused. The names here are odd but pass NewDesc; it is the scheme of the
          // gather that makes them clash.
          auto got = NewConstMetric(NewDesc(m.name, "", m.labels), MetricType::Gauge, v++);
          ASSERT_TRUE(got.has_value());
          ms.push_back(std::move(*got));
        } else {
          ms.push_back(Raw(m.name, m.labels, v++));
        }
      }
      GatherResult r = GatherFrom(std::move(ms), c.esc);
      EXPECT_EQ(ErrorText(r), c.err.empty() ? "<none>" : c.err);
    }
  }
}

TEST(GatherTest, DebugTextOfSpecialValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Each name is sent twice with the same labels, because the text of a metric is seen only in an
  // error. The second of each pair is the one printed: -inf, nan and 2. The label value with
  // quotes and a line break shows that both are escaped.
  GatherResult r = GatherFrom({Raw("m", {}, kInf), Raw("m", {}, -kInf), Raw("n", {}, 0.5), Raw("n", {}, std::nan("")),
                               Raw("o", {{"q", "say \"hi\"\n"}}, 1e-7), Raw("o", {{"q", "say \"hi\"\n"}}, 2)});
  EXPECT_EQ(ErrorText(r),
            "3 error(s) occurred:\n"
            "* collected metric \"m\" { gauge:{value:-inf}} was collected before with the same name and label values\n"
            "* collected metric \"n\" { gauge:{value:nan}} was collected before with the same name and label values\n"
            "* collected metric \"o\" { label:{name:\"q\" value:\"say \\\"hi\\\"\\n\"} gauge:{value:2}} was collected "
            "before with the same name and label values");
}

TEST(GatherTest, CollectorsRunInRegistrationOrderAndEveryGatherIsFresh) {
  Gatherer reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(std::vector<Metric>{Raw("m", {}, 1, "first")})).has_value());
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(std::vector<Metric>{Raw("m", {}, 2, "second")})).has_value());
  // The same message must come both times. If series were kept from one gather to the next, the
  // second round would report the first collector's m as a duplicate of itself.
  for (int i = 0; i < 2; ++i) {
    GatherResult r = reg.Gather();
    EXPECT_EQ(ErrorText(r), "collected metric m gauge:{value:2} has help \"second\" but should have \"first\"");
    ASSERT_EQ(r.families.size(), 1u);
    // The value 1 belongs to the collector registered first. Had the second one run first, its
    // help would have set the family's and the message would be the other way round.
    EXPECT_EQ(r.ValuesOf(r.families[0])[0], 1);
  }
}

// Sends the names it is given, in the order given, a gather at a time.
class Changing : public Collector {
 public:
  // Takes the same lock as Collect, so a change never falls into the middle of a list being sent.
  void Set(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lk(mu_);
    names_ = std::move(names);
  }
  void Collect(Sink& sink) const override {
    std::lock_guard<std::mutex> lk(mu_);
    for (const std::string& n : names_) {
      if (n.empty()) {
        // NewDesc keeps the failed check inside the descriptor it returns, so the metric can still
        // be sent. It counts as something sent but yields no family.
        sink.Send(Metric(NewDesc("", "", {}), MetricType::Gauge, 1));  // fails its check: no family
      } else {
        sink.Send(Raw(n, {}, 1));
      }
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// One registry gathers again and again while what it is sent changes (a
// glob's matches, a reload): each gather orders its own families, whatever
// the gathers before it found.
TEST(GatherTest, EveryGatherOrdersWhatItGot) {
  auto c = std::make_shared<Changing>();
  Gatherer reg;
  ASSERT_TRUE(reg.Register(c).has_value());
  // The steps matter more than the single lists, since each is gathered by the same registry right
  // after the one before it. Several keep the number of names and change just the order or one
  // name, so that an order remembered by count alone would give a wrong result.
  const std::vector<std::vector<std::string>> rounds = {
      {"q_c", "q_a", "q_b"},
      {"q_c", "q_a", "q_b"},             // as before
      {"q_c", "q_a", "q_d", "q_b"},      // one more
      {"q_a", "q_c", "q_b", "q_d"},      // as many, come otherwise
      {"q_c", "q_a", "q_b", "q_e"},      // as many, one other name
      {"q_c", "q_a", "q_b", "q_d"},      //
      {"q_c", "q_a", "", "q_b", "q_d"},  // one without a family
      {"q_c", "q_a", "q_d", "q_d"},      // one twice
      {"q_c", "q_a", "q_b", "q_d"},      //
      {"q_z", "q_y", "q_x", "q_w"},      // all others, as many
      {"q_b", "q_a"},                    // fewer
  };
  for (size_t k = 0; k < rounds.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "round " << k);
    c->Set(rounds[k]);
    GatherResult r = reg.Gather();
    std::set<std::string> want;
    for (const std::string& n : rounds[k]) {
      // The set is the expected list: sorted, with a repeated name counted once. In the round with
      // q_d twice that makes three families from four names. The error of such a round is not
      // looked at here, only the families.
      if (!n.empty()) want.insert(n);
    }
    std::vector<std::string> got;
    for (const Family& f : r.families) got.emplace_back(f.Name());
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
  }
}

// What a gather found, as text: families with their series, the error and
// what was dropped.
std::string Outcome(const GatherResult& r) {
  // Everything is written in the order of the result, so comparing two of these texts also
  // compares the order of families, series and dropped ones.
  std::string s;
  for (const Family& f : r.families) {
    s += std::string(f.Name()) + " [" + std::string(f.Help()) + "] " + std::string(TypeWord(f.type)) + "\n";
    // The values are kept apart from the series; position i in this span belongs to position i in
    // f.series.
    const std::span<const double> values = r.ValuesOf(f);
    for (size_t i = 0; i < f.series.size(); ++i) {
      s += " ";
      for (const LabelView& lp : f.series[i].labels) s += std::string(lp.name) + "=" + std::string(lp.value) + " ";
      s += Sprintf("%v\n", values[i]);
    }
  }
  s += "error: " + ErrorText(r) + "\n";
  for (const Error& e : r.dropped) s += "dropped: " + e.What() + "\n";
  return s;
}

// One thing a collector sends: a series of descriptor desc (lent when
// lend, else sent owning a copy), a series of its own of name (not checked:
// Raw), a failure, or the count of series left out so far as a series.
struct Sent {
  // The kind decides which fields count. kDesc uses desc, lend, type and value; kRaw uses type,
  // value, name, labels and help; kFail uses name as the text of the error; kLeftOut uses none.
  // The helpers in the test fill the fields by position, so their order here must stay in step.
  enum { kDesc, kRaw, kFail, kLeftOut } what;
  size_t desc = 0;
  // The descriptor is lent only if this and the collector's own switch are both set, so one script
  // can mix the two ways and still be run with nothing lent.
  bool lend = true;
  MetricType type = MetricType::Gauge;
  double value = 0;
  std::string name = "";
  std::vector<LabelPair> labels = {};
  std::string help = "";
};

class Scripted : public Collector {
 public:
  // Keeps a reference to the descriptors, not a copy. A result that holds this collector does not
  // hold them, so the vector must outlive the collector and each result gathered from it.
  Scripted(const std::vector<Desc>& descs, std::vector<Sent> script, bool lend)
      : descs_(descs), script_(std::move(script)), lend_(lend) {}
  void Collect(Sink& sink) const override {
    // The number of script steps, which may be more than the series sent, since a failure sends
    // none.
    sink.Reserve(script_.size());
    for (const Sent& x : script_) {
      switch (x.what) {
        case Sent::kDesc:
          if (lend_ && x.lend) {
            sink.Send(Metric::Referring(descs_[x.desc], x.type, x.value));
          } else {
            sink.Send(Metric(descs_[x.desc], x.type, x.value));
          }
          break;
        case Sent::kRaw: sink.Send(Raw(x.name, x.labels, x.value, x.help, x.type)); break;
        case Sent::kFail: sink.Fail(Error(x.name)); break;
        case Sent::kLeftOut:
          // LeftOut has no value unless the gather drops bad series, and 99 marks that case.
          // Sending the count as a series makes it part of the outcome, so a count that differs
          // between lent and owned series fails the comparison.
          sink.Send(Raw("quillstat_left_out", {}, static_cast<double>(sink.LeftOut().value_or(99))));
          break;
      }
    }
  }

 private:
  const std::vector<Desc>& descs_;
  std::vector<Sent> script_;
  bool lend_;
};

// The series of checked descriptors that their collector lends on every
// scrape are gathered exactly as any other series: the same families in the
// same order, the same errors in the same order, the same series dropped,
// whatever else comes before, between or after them, in every scheme.
TEST(GatherTest, LentSeriesGatherAsAnyOther) {
  // The shared names are deliberate: 1, 3, 6 and 7 fit into one family, while 4 has the same name
  // with other help. Entry 5 is spelled so that "quill_a.b" is written like it with underscores.
  const std::vector<Desc> descs = {
      NewDesc("quill_c", "c", {{"file_path", "/c"}}),   // 0
      NewDesc("quill_a", "a", {{"file_path", "/a"}}),   // 1
      NewDesc("quill_b", "b", {}),                      // 2
      NewDesc("quill_a", "a", {{"file_path", "/a2"}}),  // 3: a second series of quill_a
      NewDesc("quill_a", "other help", {{"x", "1"}}),   // 4
      NewDesc("quill_a_b", "ab", {}),                   // 5
      NewDesc("quill_a", "a", {{"file_path", "/a0"}}),  // 6
      NewDesc("quill_a", "a", {{"x", "/a2"}}),          // 7: the values of 3 under another name
  };
  auto d = [](size_t i, double v, MetricType t = MetricType::Gauge) { return Sent{Sent::kDesc, i, true, t, v}; };
  auto raw = [](std::string name, double v, std::vector<LabelPair> labels = {}, std::string help = "") {
    return Sent{Sent::kRaw, 0, true, MetricType::Gauge, v, std::move(name), std::move(labels), std::move(help)};
  };
  auto fail = [](std::string text) { return Sent{Sent::kFail, 0, true, MetricType::Gauge, 0, std::move(text)}; };
  const Sent leftOut{Sent::kLeftOut};
  struct Case {
    const char* what;
    std::vector<Sent> first;   // one collector
    std::vector<Sent> second;  // and the next
  };
  // Cases are split over two collectors where it matters that a clash reaches across them. For
  // "quill_a.b" against entry 5 the outcome depends on the scheme: they collide with underscores
  // and stay two families with UTF-8 allowed.
  const Case cases[] = {
      {"distinct names, any order", {d(0, 1), d(1, 2), d(2, 3)}, {}},
      {"one family of several series", {d(3, 1), d(0, 2), d(6, 3), d(1, 4), d(7, 5)}, {}},
      {"a series twice", {d(1, 1), d(0, 2), d(1, 3)}, {}},
      {"a series twice, in two collectors", {d(1, 1), d(0, 2)}, {d(2, 3), d(1, 4)}},
      {"help that differs", {d(1, 1), d(4, 2), d(0, 3)}, {}},
      {"type that differs", {d(1, 1), d(3, 2, MetricType::Counter)}, {}},
      {"type that differs, counter first", {d(1, 1, MetricType::Counter), d(3, 2)}, {}},
      {"a series of its own of a lent name, after",
       {d(1, 1), d(2, 2)},
       {raw("quill_a", 3, {{"file_path", "/z"}}, "a")}},
      {"a series of its own of a lent name, before", {raw("quill_a", 3, {}, "a"), d(1, 1)}, {}},
      {"a series of its own of a lent name, other help", {d(1, 1)}, {raw("quill_a", 3, {}, "nope")}},
      {"a series of its own written as a lent name", {d(5, 1)}, {raw("quill_a.b", 2)}},
      {"a lent name written as a series of its own", {raw("quill_a.b", 2), d(5, 1)}, {}},
      {"a family of its own without a series", {raw("quill_a", 1, {{"__x", "1"}}, "a"), d(1, 2)}, {}},
      {"failures between", {d(0, 1), fail("first"), d(1, 2)}, {fail("second"), d(2, 3)}},
      {"bad series of its own among lent ones", {d(0, 1), raw("", 2), d(1, 3), raw("quill_z", 4, {{"", "v"}})}, {}},
      {"left out so far, nothing lent left out", {d(0, 1), raw("", 2), d(1, 3), leftOut}, {d(2, 4)}},
      {"left out so far, a lent series twice", {d(0, 1), d(1, 2), d(0, 3), leftOut}, {d(2, 4), leftOut}},
      {"left out so far, a lent name used after", {d(1, 1), leftOut, raw("quill_a", 2, {}, "x")}, {leftOut}},
      {"some lent, some owned", {d(0, 1), Sent{Sent::kDesc, 1, false, MetricType::Gauge, 2}, d(3, 3)}, {}},
      {"nothing lent", {raw("quill_x", 1), raw("quill_w", 2)}, {}},
  };
  for (const Case& c : cases) {
    for (Escaping esc : {Escaping::AllowUtf8, Escaping::Underscores, Escaping::Dots, Escaping::Values}) {
      for (bool dropBad : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.what << ", escaping " << EscapingName(esc) << ", dropBad " << dropBad);
        // Run with false, the script sends each descriptor as an owned copy, which is the
        // reference for the lent run. The registry is made anew for each call, so the first gather
        // starts with nothing found earlier and the second can be told apart from it.
        auto gather = [&](bool lend) {
          Gatherer reg;
          EXPECT_TRUE(reg.Register(std::make_shared<Scripted>(descs, c.first, lend)).has_value());
          EXPECT_TRUE(reg.Register(std::make_shared<Scripted>(descs, c.second, lend)).has_value());
          // Twice: the second gather may go by what the first one found.
          std::string first = Outcome(reg.Gather(esc, std::chrono::steady_clock::time_point::max(), dropBad));
          std::string second = Outcome(reg.Gather(esc, std::chrono::steady_clock::time_point::max(), dropBad));
          EXPECT_EQ(first, second);
          return first;
        };
        // No expected text is spelled out for the cases; what is required is that lending makes no
        // difference to the outcome.
        EXPECT_EQ(gather(true), gather(false));
      }
    }
  }
}

TEST(GatherTest, NothingRegisteredGathersNothing) {
  Gatherer reg;
  GatherResult r = reg.Gather();
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.families.empty());
}

TEST(RegisterTest, UncheckedCollectorsAreAcceptedEvenTwice) {
  Gatherer reg;
  auto c = std::make_shared<Fixed>(std::vector<Metric>{Raw("m", {}, 1)});
  EXPECT_TRUE(reg.Register(c).has_value());
  // A collector that describes nothing gives the registry nothing to compare, so the same object
  // is accepted twice. The clash shows when m is sent for the second time during the gather.
  EXPECT_TRUE(reg.Register(c).has_value());
  EXPECT_NE(ErrorText(reg.Gather()).find("was collected before"), std::string::npos);
}

TEST(RegisterTest, CheckedCollectors) {
  Gatherer reg;
  Desc d = NewDesc("m", "h", {{"a", "1"}});
  // The descriptor is given both in the metric and in the description, so what is sent later
  // matches what was registered.
  auto c = std::make_shared<Fixed>(std::vector<Metric>{*NewConstMetric(d, MetricType::Gauge, 1)}, std::vector<Desc>{d});
  ASSERT_TRUE(reg.Register(c).has_value());

  Status again = reg.Register(c);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().What(), "duplicate metrics collector registration attempted");

  // Another collector object with an equal descriptor is refused for the descriptor, with a
  // different message from the one for registering the same collector again.
  Status same = reg.Register(std::make_shared<Fixed>(std::vector<Metric>{}, std::vector<Desc>{d}));
  ASSERT_FALSE(same.has_value());
  EXPECT_NE(same.error().What().find("already exists with the same fully-qualified name and const label values"),
            std::string::npos);

  // The label value is "2" and not "1", so this is not the series already registered. The label
  // names agree too, which leaves the help as the one difference to be caught.
  Status otherHelp = reg.Register(
      std::make_shared<Fixed>(std::vector<Metric>{}, std::vector<Desc>{NewDesc("m", "other", {{"a", "2"}})}));
  ASSERT_FALSE(otherHelp.has_value());
  EXPECT_NE(otherHelp.error().What().find("different label names or a different help string"), std::string::npos);

  // The error that NewDesc stored in the descriptor surfaces at registration, before anything is
  // collected.
  Status invalid = reg.Register(std::make_shared<Fixed>(std::vector<Metric>{}, std::vector<Desc>{NewDesc("", "", {})}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().What().find("is not a valid metric name"), std::string::npos);

  // A checked collector may only send what it described.
  auto liar = std::make_shared<Fixed>(std::vector<Metric>{Raw("n", {}, 1)}, std::vector<Desc>{NewDesc("k", "", {})});
  // Registration sees the described k and accepts it. That the collector sends n instead can be
  // known only once it is collected.
  ASSERT_TRUE(reg.Register(liar).has_value());
  GatherResult r = reg.Gather();
  EXPECT_EQ(ErrorText(r),
            "collected metric n gauge:{value:1} with unregistered descriptor Desc{fqName: \"n\", help: \"\", "
            "constLabels: {}, variableLabels: {}}");
  // Just m of the first collector remains. Its refused second registration left no trace either,
  // or m would be sent twice and reported as a duplicate.
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_EQ(r.families[0].Name(), "m");
}

TEST(GatherTest, ConcurrentGathersEachGetEverything) {
  std::vector<Metric> ms;
  // The names m0 to m6 make 7 families, and label i keeps all 50 series distinct. m0 gets 8 of
  // them (0, 7, up to 49) and the other six get 7 each.
  for (int i = 0; i < 50; ++i) ms.push_back(Raw("m" + std::to_string(i % 7), {{"i", std::to_string(i)}}, i));
  Gatherer reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(ms)).has_value());
  // One counter for each thread, so the threads need no lock. They are read after all threads have
  // been joined.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        GatherResult r = reg.Gather();
        size_t n = 0;
        for (const Family& f : r.families) n += f.series.size();
        // The threads count failures instead of using assertions. Each gather must be complete, so
        // series lost to another gather or mixed in from it would change one of these numbers.
        if (r.error || r.families.size() != 7 || n != 50) ++bad[t];
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

// Lends the same descriptors to every gather, as the file collector does.
class Lender : public Collector {
 public:
  explicit Lender(std::vector<Desc> descs) : descs_(std::move(descs)) {}
  void Collect(Sink& sink) const override {
    // The metrics refer straight to the members of descs_, which is not changed after
    // construction, so the references hold for as long as the collector lives.
    for (size_t i = 0; i < descs_.size(); ++i) sink.Send(Metric::Referring(descs_[i], MetricType::Gauge, double(i)));
  }
  const std::vector<Desc>& descs() const { return descs_; }

 private:
  std::vector<Desc> descs_;
};

TEST(GatherTest, LentDescriptorsOutliveTheirRegistryAndStayUnsorted) {
  const std::vector<LabelPair> outOfOrder{{"z", "1"}, {"a", "2"}};
  // The constructor is used in place of NewDesc and keeps z before a, which the assertion on the
  // lender's own labels near the end relies on.
  const Desc unsorted("m", "h", outOfOrder);  // made by hand, labels out of order
  auto lender = std::make_shared<Lender>(std::vector<Desc>{NewDesc("n", "", {{"k", "v"}}), unsorted});
  GatherResult r;
  {
    Gatherer reg;
    ASSERT_TRUE(reg.Register(lender).has_value());
    // r is declared outside this block, so it is read after the registry has been destroyed.
    r = reg.Gather();
  }
  std::weak_ptr<Lender> watch = lender;
  // Gives up the test's own reference. With the registry gone too, the result is what still keeps
  // the collector alive.
  lender.reset();
  // The result holds the collector, and with it the descriptors it lent.
  ASSERT_FALSE(watch.expired());
  EXPECT_FALSE(r.error.has_value()) << ErrorText(r);
  ASSERT_EQ(r.families.size(), 2u);
  // The descriptor of m was lent second but sorts before n, so the unsorted one is at position 0
  // in the result and at position 1 in the lender.
  EXPECT_EQ(r.families[0].Name(), "m");
  EXPECT_EQ(r.families[0].Help(), "h");
  const auto& labels = r.families[0].series[0].labels;
  EXPECT_EQ(std::vector<LabelPair>(labels.begin(), labels.end()), (std::vector<LabelPair>{{"a", "2"}, {"z", "1"}}));
  EXPECT_EQ(r.families[1].series[0].labels[0].value, "v");
  // The lender's own descriptor is left as it was.
  EXPECT_EQ(watch.lock()->descs()[1].Labels()[0].name, "z");
  // Replacing the result lets go of the collector, and with it the last reference. The labels
  // taken from the old result must not be read from here on.
  r = GatherResult();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quill::expo

namespace quill::expo {
namespace {

// Sends a fixed list, notes how many were left out when it is called, and
// fails the gather when told to.
class Counting : public Collector {
 public:
  Counting(std::vector<Metric> ms, bool fail) : ms_(std::move(ms)), fail_(fail) {}
  void Collect(Sink& sink) const override {
    for (const Metric& m : ms_) sink.Send(Metric(m));
    // Read after the whole list has been sent, so the count covers each refusal of this
    // collector's own series.
    leftOut = sink.LeftOut();
    if (fail_) sink.Fail(Error("no descriptor left"));
  }
  // Mutable because Collect is const. It is written without a lock and holds the count of the
  // latest gather, so the tests read it between gathers and do not run two at once.
  mutable std::optional<size_t> leftOut;

 private:
  std::vector<Metric> ms_;
  bool fail_;
};

TEST(GatherTest, DroppingBadSeriesKeepsTheRestAndSaysWhy) {
  // With UTF-8 allowed, 2 is a duplicate, 3 has other help and 4 another kind, which makes 3
  // dropped. With underscores, "quill_y_z" also meets "quill_y.z", and the label "_.r" is written
  // "__r" with the reserved prefix, which makes 5. quill_w then has no series left and disappears
  // from the families.
  const std::vector<Metric> ms = {
      Raw("quill_x", {{"a", "b"}}, 1, "one"),
      Raw("quill_x", {{"a", "b"}}, 2, "one"),
      Raw("quill_x", {{"a", "c"}}, 3, "two"),
      Raw("quill_x", {{"a", "d"}}, 4, "one", MetricType::Counter),
      Raw("quill_y.z", {}, 5),
      Raw("quill_y_z", {}, 6),
      Raw("quill_w", {{"_.r", "v"}}, 7),
      Raw("quill_v", {}, 8),
  };
  struct Case {
    Escaping esc;
    size_t dropped;
    std::vector<std::string> families;
  };
  for (const Case& c : {Case{Escaping::AllowUtf8, 3, {"quill_v", "quill_w", "quill_x", "quill_y.z", "quill_y_z"}},
                        Case{Escaping::Underscores, 5, {"quill_v", "quill_x", "quill_y.z"}}}) {
    SCOPED_TRACE(EscapingName(c.esc));
    // The same metrics are gathered once without dropping, to obtain the combined error that the
    // dropped reasons are compared with.
    Gatherer failing;
    ASSERT_TRUE(failing.Register(std::make_shared<Fixed>(ms)).has_value());
    GatherResult without = failing.Gather(c.esc);
    ASSERT_TRUE(without.error.has_value());

    Gatherer reg;
    auto counting = std::make_shared<Counting>(ms, false);
    ASSERT_TRUE(reg.Register(counting).has_value());
    GatherResult r = reg.Gather(c.esc, std::chrono::steady_clock::time_point::max(), true);
    EXPECT_EQ(ErrorText(r), "<none>");
    // Each reason is the message the failing gather gives.
    ASSERT_EQ(r.dropped.size(), c.dropped);
    // Puts the reasons back together in the form of a combined error: a heading with the number,
    // then one entry for each. This matches because both cases drop more than one; a single error
    // would have no heading.
    std::string combined = Sprintf("%d error(s) occurred:", r.dropped.size());
    for (const Error& e : r.dropped) combined += "\n* " + e.What();
    EXPECT_EQ(combined, without.error->What());
    EXPECT_EQ(counting->leftOut, c.dropped);
    std::vector<std::string> names;
    for (const Family& f : r.families) names.emplace_back(f.Name());
    EXPECT_EQ(names, c.families);
    // Of the series alike the first stays, and the family keeps its first help and kind.
    const Family& x =
        *std::find_if(r.families.begin(), r.families.end(), [](const Family& f) { return f.Name() == "quill_x"; });
    ASSERT_EQ(x.series.size(), 1u);
    EXPECT_EQ(r.ValuesOf(x)[0], 1);
    EXPECT_EQ(x.Help(), "one");
  }
}

TEST(GatherTest, ACollectorThatFailsStillFailsTheGather) {
  Gatherer reg;
  // The second a is a duplicate and the collector also fails, so one gather meets both kinds of
  // trouble: the duplicate goes to dropped and the failure to error.
  auto counting = std::make_shared<Counting>(std::vector<Metric>{Raw("a", {}, 1), Raw("a", {}, 2)}, true);
  ASSERT_TRUE(reg.Register(counting).has_value());
  GatherResult r = reg.Gather(Escaping::AllowUtf8, std::chrono::steady_clock::time_point::max(), true);
  EXPECT_EQ(ErrorText(r), "no descriptor left");
  EXPECT_EQ(r.dropped.size(), 1u);
  // Without dropping, the sink says nothing of series left out.
  Gatherer plain;
  ASSERT_TRUE(plain.Register(counting).has_value());
  (void)plain.Gather();
  // The gather before left a count in the same collector, so finding none here shows that the
  // plain gather wrote it anew.
  EXPECT_EQ(counting->leftOut, std::nullopt);
}

}  // namespace
}  // namespace quill::expo
