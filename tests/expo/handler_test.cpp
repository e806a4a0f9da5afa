// The whole reply of a scrape: gather, negotiate, encode, compress, and the
// server error when gathering fails.
#include "expo/handler.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "expo/gunzip.h"
#include "io/prometheus/client/metrics.pb.h"

namespace quill::expo {
namespace {

using testutil::Gunzip;

// Carries both the proto and the encoding parameter that the delimited form needs, and no
// escaping, so replies to it fall back to underscores.
constexpr const char* kDelimAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Filled by brace initialisation in the tests, so the field order matters: name, label pairs,
// value.
struct Gauge {
  std::string name;
  std::vector<LabelPair> labels;
  double value;
};

// Sends fixed gauges on every collect.
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<Gauge> gauges) : gauges_(std::move(gauges)) {}
  // Reads only the stored gauges, so repeated gathers see the same metrics. Tests rely on this
  // when they compare a reply with a separate Gather().
  void Collect(Sink& sink) const override {
    for (const Gauge& g : gauges_) {
      auto m = NewConstMetric(NewDesc(g.name, "a gauge", g.labels), MetricType::Gauge, g.value);
      // An invalid descriptor makes NewConstMetric return an error, and that gauge is dropped
      // silently. A bad name in a test therefore shows up as a missing family, not as a failed
      // gather.
      if (m) sink.Send(std::move(*m));
    }
  }

 private:
  std::vector<Gauge> gauges_;
};

// The check is EXPECT_TRUE because the ASSERT macros cannot be used in a function that returns a
// value. A failed registration marks the test failed but still returns the gatherer.
std::unique_ptr<Gatherer> MakeGatherer(std::vector<Gauge> gauges) {
  auto reg = std::make_unique<Gatherer>();
  EXPECT_TRUE(reg->Register(std::make_shared<FixedCollector>(std::move(gauges))).has_value());
  return reg;
}

// The hyphen in the first name tells the escapings apart: underscores turns it into
// "quill_temp_cpu", while allow-utf-8 leaves "quill_temp-cpu". The second gauge covers a series
// without labels.
std::vector<Gauge> SomeGauges() {
  return {{"quill_temp-cpu", {{"file_path", "/sys/temp"}}, 41.5}, {"quill_load", {}, 1000000}};
}

// Reads length-prefixed messages until the input ends; an empty body gives an empty vector.
std::vector<io::prometheus::client::MetricFamily> ParseDelimited(const std::string& data) {
  google::protobuf::io::ArrayInputStream in(data.data(), static_cast<int>(data.size()));
  std::vector<io::prometheus::client::MetricFamily> out;
  for (;;) {
    io::prometheus::client::MetricFamily mf;
    bool clean = false;
    // False means either the end of input or a broken message. Only an end exactly between two
    // messages sets clean, so a truncated body fails the test here.
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in, &clean)) {
      EXPECT_TRUE(clean);
      break;
    }
    out.push_back(mf);
  }
  return out;
}

TEST(ServeScrape, TextByDefault) {
  auto reg = MakeGatherer(SomeGauges());
  const Reply r = ServeScrape(*reg, "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(r.contentEncoding, "");
  EXPECT_FALSE(r.nosniff);
  // The body is exactly the text encoding of the gather, names escaped.
  GatherResult g = reg->Gather();
  // The expected text is built from g.families, so a failed gather has to stop the test first.
  ASSERT_FALSE(g.error);
  std::string want;
  EncodeText(g.families, g.values, Escaping::Underscores, want);
  EXPECT_EQ(r.body, want);
  EXPECT_NE(r.body.find("quill_temp_cpu"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("quill_temp-cpu"), std::string::npos) << r.body;
}

TEST(ServeScrape, DelimitedProtobuf) {
  auto reg = MakeGatherer(SomeGauges());
  const Reply r = ServeScrape(*reg, kDelimAccept, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType,
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  const auto fams = ParseDelimited(r.body);
  std::vector<std::string> names;
  for (const auto& f : fams) names.push_back(f.name());
  // Families in the order of the gather.
  GatherResult g = reg->Gather();
  // Fatal on mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(fams.size(), g.families.size());
  for (size_t i = 0; i < fams.size(); ++i) {
    // The gather keeps the raw name and escaping happens on encoding, so the expected name must be
    // escaped before comparing.
    EXPECT_EQ(fams[i].name(), EscapeName(g.families[i].Name(), Escaping::Underscores));
    EXPECT_EQ(fams[i].type(), io::prometheus::client::GAUGE);
  }
  // A literal name, so this check does not depend on EscapeName being right.
  EXPECT_NE(std::find(names.begin(), names.end(), "quill_temp_cpu"), names.end());
}

// The entry with q=0.6 is looked at first: its format is not served, but its escaping is kept. The
// text/plain entry at 0.5 then settles the format.
TEST(ServeScrape, OpenMetricsEscapingCarriesOverToText) {
  auto reg = MakeGatherer(SomeGauges());
  const Reply r = ServeScrape(
      *reg, "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,text/plain;version=0.0.4;q=0.5", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  EXPECT_NE(r.body.find("quill_temp-cpu"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("quill_temp_cpu"), std::string::npos) << r.body;
}

TEST(ServeScrape, GzipWhenAsked) {
  auto reg = MakeGatherer(SomeGauges());
  const Reply plain = ServeScrape(*reg, kDelimAccept, "");
  const Reply gz = ServeScrape(*reg, kDelimAccept, "gzip, deflate");
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.contentEncoding, "gzip");
  EXPECT_EQ(gz.contentType, plain.contentType);
  // Compares the inflated body, so the test does not depend on the exact compressed bytes.
  EXPECT_EQ(Gunzip(gz.body), plain.body);

  // Each of these leaves the body uncompressed: "*" matches identity first, q=0 refuses gzip,
  // identity at 0.9 beats gzip at 0.5, and "br" does not offer gzip.
  for (const char* ae : {"*", "gzip;q=0", "identity;q=0.9, gzip;q=0.5", "br"}) {
    SCOPED_TRACE(ae);
    const Reply r = ServeScrape(*reg, "", ae);
    EXPECT_EQ(r.contentEncoding, "");
    EXPECT_EQ(r.body, ServeScrape(*reg, "", "").body);
  }
}

// A gatherer with no collectors is a success with an empty body, not an error.
TEST(ServeScrape, EmptyGather) {
  Gatherer reg;
  const Reply r = ServeScrape(reg, "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(r.body, "");

  const Reply gz = ServeScrape(reg, kDelimAccept, "gzip");
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.contentEncoding, "gzip");
  // Compressing nothing still yields a gzip header and trailer, so the body is not empty. The size
  // check guards the two index reads below.
  ASSERT_GE(gz.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
  EXPECT_EQ(Gunzip(gz.body), "");
}

TEST(ServeScrape, GatherErrorIsServerError) {
  // The same series twice makes the gather fail.
  auto reg = MakeGatherer(
      {{"quill_dup", {{"file_path", "/a"}}, 1}, {"quill_dup", {{"file_path", "/a"}}, 2}, {"quill_fine", {}, 3}});
  // Gathered separately to learn the error text that the reply must quote.
  const GatherResult g = reg->Gather();
  ASSERT_TRUE(g.error.has_value());
  // Neither header affects an error reply: it stays plain, uncompressed text even when the client
  // asks for gzip or protocol buffers.
  for (const char* ae : {"", "gzip"}) {
    for (const char* accept : {"", kDelimAccept}) {
      SCOPED_TRACE(std::string(ae) + " | " + accept);
      const Reply r = ServeScrape(*reg, accept, ae);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
      EXPECT_TRUE(r.nosniff);
      EXPECT_EQ(r.contentEncoding, "");
      EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\n" + g.error->What() + "\n");
      // Nothing of the sound metrics leaks into the reply.
      EXPECT_EQ(r.body.find("quill_fine"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quill::expo
