#include "expo/model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quill::expo {
namespace {

// A descriptor's labels, to compare.
std::vector<LabelPair> LabelList(std::span<const LabelView> labels) { return {labels.begin(), labels.end()}; }

TEST(DescTest, KeepsConstantLabelsInNameOrder) {
  Desc d = NewDesc("m", "help", {{"z", "1"}, {"a", "2"}, {"m", "3"}});
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.Name(), "m");
  EXPECT_EQ(d.Help(), "help");
  EXPECT_EQ(LabelList(d.Labels()), (std::vector<LabelPair>{{"a", "2"}, {"m", "3"}, {"z", "1"}}));
}

TEST(DescTest, Validation) {
  struct Case {
    std::string name;
    std::vector<LabelPair> labels;
    std::string err;  // empty: valid
  };
  const Case cases[] = {
      {"quill_x", {{"a", "b"}}, ""},
      // Any non-empty UTF-8 passes; escaping is the exposition's business.
      {"quill_with-dash.and dot", {{"my label", "v"}}, ""},
      {"quill_température", {{"lieu", "été"}}, ""},
      {"quill_x", {{"a", ""}}, ""},
      {"", {}, "\"\" is not a valid metric name"},
      {"", {{"__x", "1"}}, "\"\" is not a valid metric name"},  // the name first
      {"bad\xff", {}, "\"bad\\xff\" is not a valid metric name"},
      {"quill_a", {{"__internal", "x"}}, "\"__internal\" is not a valid label name for metric \"quill_a\""},
      {"quill_b", {{"", "x"}, {"ok", "y"}}, "\"\" is not a valid label name for metric \"quill_b\""},
      {"quill_c", {{"_single", "x"}}, ""},
      {"quill_d", {{"l\xfe", "x"}}, "\"l\\xfe\" is not a valid label name for metric \"quill_d\""},
      {"quill_e", {{"a", "v\xff"}}, "label value \"v\\xff\" is not valid UTF-8"},
      // A label name fails before a label value.
      {"quill_f", {{"a", "v\xff"}, {"__b", "x"}}, "\"__b\" is not a valid label name for metric \"quill_f\""},
      {"quill_g",
       {{"a", "1"}, {"a", "2"}},
       "duplicate label names in constant and variable labels for metric \"quill_g\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desc d = NewDesc(c.name, "", c.labels);
    if (c.err.empty()) {
      EXPECT_FALSE(d.err) << d.err->What();
    } else {
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.err->What(), c.err);
    }
  }
}

// What a descriptor is, to compare one made in an arena with one made alone.
struct Seen {
  std::string name, help;
  std::vector<LabelPair> labels;
  std::string err;
  bool checked = false, plain = false;
  uint64_t nameHash = 0, seriesHash = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};
Seen seen(const Desc& d) {
  Seen s{std::string(d.Name()), std::string(d.Help()), LabelList(d.Labels()), d.err ? d.err->What() : ""};
  if (d.checked)
    s = Seen{s.name, s.help, s.labels, s.err, true, d.checked->plain, d.checked->nameHash, d.checked->seriesHash};
  // Every value is followed by a NUL, so that it may name a file.
  for (const LabelView& l : d.Labels()) EXPECT_EQ(l.value.data()[l.value.size()], '\0') << l.name;
  return s;
}

struct Made {
  std::string name, help;
  std::vector<LabelPair> labels;
};

// Descriptors one after the other, as a collector makes its table: labels
// that repeat the one before, or differ from it, a block larger than a
// chunk, errors, and the empty descriptor.
std::vector<Made> tableOfDescs() {
  return {
      {"quill_a", "help a", {{"file_path", "/x/a"}, {"source", "bench"}}},
      {"quill_b", "help b", {{"file_path", "/x/b"}, {"source", "bench"}}},
      {"quill_c", "help c", {{"file_path", "/x/b"}, {"source", "other"}}},
      {"quill_d", "", {{"file_path", "/x/d"}}},
      {"quill_e", "", {}},
      {"quill_f", std::string(100'000, 'h'), {{"file_path", "/x/f"}, {"source", "bench"}}},
      {"quill_g", "after the large one", {{"file_path", "/x/f"}, {"source", "bench"}}},
      {"", "no name", {{"source", "bench"}}},
      {"quill_h", "", {{"__bad", "1"}}},
      {"quill_i", "", {{"a", ""}, {"b", "v"}}},
      {"", "", {}},
      {"quill_j", "", {{"z", "1"}, {"a", "2"}}},
  };
}

TEST(DescArenaTest, DescriptorsMadeInAnArenaAreThoseMadeAlone) {
  DescArena arena;
  std::vector<Desc> inArena;
  for (const Made& m : tableOfDescs()) inArena.push_back(NewDesc(m.name, m.help, m.labels, &arena));
  const std::vector<Made> made = tableOfDescs();
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(made[i].name);
    const Desc alone = NewDesc(made[i].name, made[i].help, made[i].labels);
    EXPECT_FALSE(alone.InArena());
    EXPECT_EQ(inArena[i].InArena(), !made[i].name.empty() || !made[i].help.empty() || !made[i].labels.empty());
    EXPECT_EQ(seen(inArena[i]), seen(alone));
  }
  // A label's text equal to the one before at the same place is that one.
  EXPECT_EQ(inArena[1].Labels()[1].name.data(), inArena[0].Labels()[1].name.data());
  EXPECT_EQ(inArena[1].Labels()[1].value.data(), inArena[0].Labels()[1].value.data());
  EXPECT_NE(inArena[1].Labels()[0].value.data(), inArena[0].Labels()[0].value.data());
  EXPECT_EQ(inArena[2].Labels()[0].value.data(), inArena[1].Labels()[0].value.data());
  EXPECT_NE(inArena[2].Labels()[1].value.data(), inArena[1].Labels()[1].value.data());
  EXPECT_GE(arena.Held(), size_t{100'000});
}

// Copies get blocks of their own, which outlive the arena; moves carry the
// block with where it lies, so that each is freed by its owner alone (the
// sanitizer runs tell a wrong free or a read after it).
TEST(DescArenaTest, CopiesAndMovesBehaveAsForOwnedDescriptors) {
  const std::vector<Made> made = tableOfDescs();
  std::vector<Desc> copies, assigned, moved;
  std::vector<Seen> expected;
  {
    auto arena = std::make_unique<DescArena>();
    std::vector<Desc> table;
    for (const Made& m : made) table.push_back(NewDesc(m.name, m.help, m.labels, arena.get()));
    for (const Desc& d : table) {
      expected.push_back(seen(d));
      copies.push_back(d);
      EXPECT_FALSE(copies.back().InArena());
      Desc a = NewDesc("quill_before", "h", {{"k", "v"}});
      a = d;
      EXPECT_FALSE(a.InArena());
      assigned.push_back(std::move(a));
    }
    // Moved within the arena's life: a move from the arena and a move
    // assignment over an owned descriptor, whose block the moved-from one
    // then frees.
    for (Desc& d : table) {
      Desc taken(std::move(d));
      Desc owned = NewDesc("quill_owned", "h", {{"k", "v"}});
      owned = std::move(taken);
      EXPECT_EQ(seen(owned), expected[moved.size()]);
      moved.push_back(std::move(owned));
    }
    // An arena descriptor assigned over by an owned one.
    Desc over = NewDesc("quill_over", "h", {{"k", "v"}}, arena.get());
    over = NewDesc("quill_owned", "h", {{"k", "v"}});
    EXPECT_FALSE(over.InArena());
    EXPECT_EQ(over.Name(), "quill_owned");
    // The moved descriptors go before the arena: the arena still holds
    // their blocks until then.
    moved.clear();
  }
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(made[i].name);
    EXPECT_EQ(seen(copies[i]), expected[i]);
    EXPECT_EQ(seen(assigned[i]), expected[i]);
  }
}

TEST(DescTest, CopiesShareTheErrorAndOutliveTheOriginal) {
  auto d = std::make_unique<Desc>(NewDesc("quill_x", "", {{"__x", "1"}}));
  ASSERT_TRUE(d->err);
  Desc copy = *d;
  Desc assigned;
  assigned = *d;
  EXPECT_EQ(&*copy.err, &*d->err);
  d.reset();
  EXPECT_EQ(copy.err->What(), "\"__x\" is not a valid label name for metric \"quill_x\"");
  EXPECT_EQ((*assigned.err).What(), copy.err->What());
  assigned = NewDesc("quill_y", "", {});
  EXPECT_FALSE(assigned.err);
}

TEST(ConstMetricTest, CarriesTheValueOrTheDescriptorError) {
  Result<Metric> m = NewConstMetric(NewDesc("quill_x", "h", {{"a", "b"}}), MetricType::Gauge, -2.5);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->desc().Name(), "quill_x");
  EXPECT_EQ(m->type, MetricType::Gauge);
  EXPECT_EQ(m->value, -2.5);
  EXPECT_TRUE(m->hasValue);

  Result<Metric> bad = NewConstMetric(NewDesc("", "h", {}), MetricType::Gauge, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "\"\" is not a valid metric name");
}

}  // namespace
}  // namespace quill::expo
