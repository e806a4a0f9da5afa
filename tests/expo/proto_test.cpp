// The protocol-buffer encoders, read back with the protobuf library itself.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expo/encode.h"
#include "expo/families.h"
#include "io/prometheus/client/metrics.pb.h"

namespace quill::expo {
namespace {

namespace pb = ::io::prometheus::client;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Built once on the first call and never freed, so references and views into it stay valid until
// the process ends. Its order is fixed: Expected walks it in the same order, and
// DelimitedNamesEscaped finds these families at positions 0, 1 and 2. Between them they cover a
// dash, a dot and a colon in names, a newline and UTF-8 in help, quotes in a label value, and an
// infinite value.
const Families& SampleFamilies() {
  static const Families* fams = [] {
    auto* f = new Families;
    f->Gauge("quill_cpu-temp", "CPU temperature\nin C",
             {{{{"file-path", "/sys/a"}, {"zone", "0"}}, 41.5}, {{{"file-path", "/sys/b"}, {"zone", "1"}}, -1}});
    // No help, no labels, one series: DelimitedNamesEscaped uses this family to check that empty
    // help is still written and that the metric has no label entries.
    f->Gauge("quill_load", "", {{{}, 1e6}});
    f->Gauge("quill_dotted.name", "caf\xc3\xa9",
             {{{{"a:b", "c"}, {"env", "prod \"x\""}}, std::numeric_limits<double>::infinity()}});
    return f;
  }();
  return *fams;
}

// The messages the sample families must turn into, names escaped by esc.
std::vector<pb::MetricFamily> Expected(Escaping esc) {
  std::vector<pb::MetricFamily> out;
  // Runs on across families and is not reset for each one, because the values are one flat list in
  // series order: the first family's two series take 0 and 1, quill_load takes 2 and the last
  // family takes 3. With too few values, at() throws.
  size_t value = 0;
  for (const Family& f : SampleFamilies().list()) {
    pb::MetricFamily mf;
    mf.set_name(EscapeName(f.Name(), esc));
    // Set even when empty: the differencer tells a field set to an empty string from one never
    // set, so quill_load matches only if the encoder writes its empty help.
    mf.set_help(std::string(f.Help()));
    mf.set_type(pb::GAUGE);
    for (const Series& s : f.series) {
      pb::Metric* m = mf.add_metric();
      for (const LabelView& l : s.labels) {
        pb::LabelPair* lp = m->add_label();
        lp->set_name(EscapeLabelName(l.name, esc));
        lp->set_value(std::string(l.value));
      }
      m->mutable_gauge()->set_value(SampleFamilies().values().at(value++));
    }
    out.push_back(mf);
  }
  return out;
}

// Reads length-prefixed messages until one cannot be read. A clean end means the data stopped
// exactly between messages; a cut or malformed message leaves clean_eof false and fails the test,
// and the families read so far are still returned.
std::vector<pb::MetricFamily> ParseDelimited(const std::string& data) {
  google::protobuf::io::ArrayInputStream in(data.data(), static_cast<int>(data.size()));
  std::vector<pb::MetricFamily> out;
  for (;;) {
    pb::MetricFamily mf;
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in, &clean_eof)) {
      EXPECT_TRUE(clean_eof) << "trailing garbage after " << out.size() << " families";
      break;
    }
    out.push_back(mf);
  }
  return out;
}

void ExpectSame(const std::vector<pb::MetricFamily>& got, const std::vector<pb::MetricFamily>& want) {
  // Guards the indexing of want below. A failed ASSERT returns from this helper only, so the
  // calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(MessageDifferencer::Equals(got[i], want[i])) << "got:\n"
                                                             << got[i].DebugString() << "want:\n"
                                                             << want[i].DebugString();
  }
}

TEST(EncodeProto, DelimitedReadsBack) {
  for (Escaping esc : {Escaping::Underscores, Escaping::Dots, Escaping::Values, Escaping::AllowUtf8}) {
    SCOPED_TRACE(std::string(EscapingName(esc)));
    std::string out;
    EncodeProto(SampleFamilies().list(), SampleFamilies().values(), Format::ProtoDelimited, esc, out);
    ExpectSame(ParseDelimited(out), Expected(esc));
  }
}

// Expected takes its names from EscapeName and EscapeLabelName, so comparing with it cannot show
// whether those are right; the literal names here can.
TEST(EncodeProto, DelimitedNamesEscaped) {
  std::string out;
  EncodeProto(SampleFamilies().list(), SampleFamilies().values(), Format::ProtoDelimited, Escaping::Underscores, out);
  const auto got = ParseDelimited(out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name(), "quill_cpu_temp");
  ASSERT_EQ(got[0].metric_size(), 2);
  EXPECT_EQ(got[0].metric(0).label(0).name(), "file_path");
  EXPECT_EQ(got[0].metric(0).label(0).value(), "/sys/a");
  EXPECT_EQ(got[0].metric(1).gauge().value(), -1);
  EXPECT_FALSE(got[0].metric(0).has_timestamp_ms());
  EXPECT_EQ(got[1].name(), "quill_load");
  EXPECT_TRUE(got[1].has_help());
  EXPECT_EQ(got[1].metric(0).label_size(), 0);
  EXPECT_EQ(got[2].name(), "quill_dotted_name");
  EXPECT_TRUE(std::isinf(got[2].metric(0).gauge().value()));
}

TEST(EncodeProto, AppendsToExistingBuffer) {
  // X is not a hex digit, so the escape ends before it and the prefix is two bytes, the two that
  // substr cuts off below.
  std::string out = "\x01X";
  EncodeProto(SampleFamilies().list(), SampleFamilies().values(), Format::ProtoDelimited, Escaping::Underscores, out);
  auto got = ParseDelimited(out.substr(2));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(out.substr(0, 2), "\x01X");
}

TEST(EncodeProto, DelimitedLargeFamily) {
  // A message longer than 127 bytes needs a multi-byte length prefix.
  std::vector<Families::SeriesSpec> many;
  for (int i = 0; i < 2000; ++i) many.push_back({{{"i", std::to_string(i)}}, double(i)});
  Families fams;
  // The vector is passed twice, so it is copied rather than moved. The second family is found only
  // if the first one's length was written correctly; at 2000 series that length is above 16383 and
  // takes three bytes, seven bits in each.
  fams.Gauge("quill_many", "many series", many).Gauge("quill_many", "many series", many);
  std::string out;
  EncodeProto(fams.list(), fams.values(), Format::ProtoDelimited, Escaping::Underscores, out);
  const auto got = ParseDelimited(out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].metric_size(), 2000);
  EXPECT_EQ(got[1].metric(1999).label(0).value(), "1999");
  EXPECT_EQ(got[1].metric(1999).gauge().value(), 1999);
}

TEST(EncodeProto, CompactTextOneLinePerFamily) {
  for (Escaping esc : {Escaping::Underscores, Escaping::Values}) {
    std::string out;
    EncodeProto(SampleFamilies().list(), SampleFamilies().values(), Format::ProtoCompactText, esc, out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    std::vector<pb::MetricFamily> got;
    size_t start = 0;
    // A newline inside the first family's help must come out escaped, or this split would cut that
    // family in two and neither half would parse.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      pb::MetricFamily mf;
      const std::string line = out.substr(start, nl - start);
      EXPECT_TRUE(TextFormat::ParseFromString(line, &mf)) << line;
      got.push_back(mf);
    }
    // Holds only when nothing follows the last newline.
    EXPECT_EQ(start, out.size());
    ExpectSame(got, Expected(esc));
  }
}

TEST(EncodeProto, TextFormEachFamilyReadsBack) {
  const auto& fams = SampleFamilies();
  const auto want = Expected(Escaping::Dots);
  std::string all;
  for (size_t i = 0; i < fams.list().size(); ++i) {
    SCOPED_TRACE(i);
    std::string out;
    // The two calls must name the same family, since the encoder pairs series with values by
    // position.
    EncodeProto(fams.only(i), fams.valuesOf(i), Format::ProtoText, Escaping::Dots, out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // The first newline must not be the last byte, which sets this form apart from the compact
    // one.
    EXPECT_NE(out.find('\n'), out.size() - 1) << "the text form spreads over several lines";
    pb::MetricFamily mf;
    EXPECT_TRUE(TextFormat::ParseFromString(out, &mf)) << out;
    EXPECT_TRUE(MessageDifferencer::Equals(mf, want[i])) << out;
    all += out;
  }
  // Encoding all at once gives the families one after the other.
  std::string together;
  EncodeProto(fams.list(), fams.values(), Format::ProtoText, Escaping::Dots, together);
  EXPECT_EQ(together, all);
  // In the Dots scheme an underscore is doubled and a dot becomes _dot_, so quill_dotted.name
  // turns into this.
  EXPECT_NE(together.find("name: \"quill__dotted_dot_name\""), std::string::npos) << together;
  EXPECT_NE(together.find("type: GAUGE"), std::string::npos) << together;
}

TEST(EncodeProto, NoFamiliesNoBytes) {
  for (Format f : {Format::ProtoDelimited, Format::ProtoText, Format::ProtoCompactText}) {
    std::string out;
    // Both spans are empty, and no format may add a header or a trailing newline of its own.
    EncodeProto({}, {}, f, Escaping::Underscores, out);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace quill::expo
