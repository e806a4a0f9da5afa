#include "expo/model.h"

#include <gtest/gtest.h>

#include <string>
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
