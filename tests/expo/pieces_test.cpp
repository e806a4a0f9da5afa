// Replies written a piece at a time: the encoders resumed piece after piece
// write what one call writes for everything, and a scrape's reply in pieces
// (plain or gzip) is byte for byte the reply built whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "expo/encode.h"
#include "expo/families.h"
#include "expo/gunzip.h"
#include "expo/handler.h"

namespace quill::expo {
namespace {

using testutil::Gunzip;

constexpr const char* kDelimAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

Families MixedFamilies() {
  Families f;
  f.Gauge("quill_cpu-temp", "CPU temperature\nin C",
          {{{{"file-path", "/sys/a"}, {"zone", "0"}}, 41.5}, {{{"file-path", "/sys/b"}, {"zone", "1"}}, -1}});
  f.Gauge("quill_none", "no series", {});
  f.Gauge("quill_load", "", {{{}, 1e6}});
  f.Gauge("quill_dotted.name", "caf\xc3\xa9",
          {{{{"a:b", "c"}, {"env", "prod \"x\""}}, std::numeric_limits<double>::infinity()}});
  std::vector<Families::SeriesSpec> many;
  for (int i = 0; i < 50; ++i) many.push_back({{{"file_path", "/sys/f" + std::to_string(i)}}, i * 0.5});
  f.Gauge("quill_many", "Many series.", std::move(many));
  return f;
}

void EncodeAll(std::span<const Family> fams, std::span<const double> values, Format fmt, Escaping esc,
               std::string& out) {
  if (fmt == Format::Text) {
    EncodeText(fams, values, esc, out);
  } else {
    EncodeProto(fams, values, fmt, esc, out);
  }
}

TEST(Encoder, PiecesTogetherAreTheWhole) {
  const Families fams = MixedFamilies();
  for (Format fmt : {Format::Text, Format::ProtoDelimited, Format::ProtoText, Format::ProtoCompactText}) {
    for (Escaping esc : {Escaping::AllowUtf8, Escaping::Underscores, Escaping::Dots, Escaping::Values}) {
      std::string whole;
      EncodeAll(fams.list(), fams.values(), fmt, esc, whole);
      for (size_t piece : {size_t{0}, size_t{1}, size_t{40}, size_t{300}, size_t{1} << 20, SIZE_MAX}) {
        SCOPED_TRACE("format " + std::to_string(static_cast<int>(fmt)) + ", escaping " +
                     std::string(EscapingName(esc)) + ", piece " + std::to_string(piece));
        auto enc = NewEncoder(fams.list(), fams.values(), fmt, esc);
        std::string out;
        size_t calls = 0;
        for (bool done = false; !done; ++calls) {
          ASSERT_LT(calls, 1000u) << "the encoder does not end";
          const size_t before = out.size();
          done = enc->Write(out, piece);
          // Every call but the last moves on, and stops after the piece is full.
          if (!done) {
            EXPECT_GT(out.size(), before);
          }
        }
        EXPECT_EQ(out, whole);
        // A finished encoder writes nothing more.
        EXPECT_TRUE(enc->Write(out, piece));
        EXPECT_EQ(out, whole);
        if (piece <= 1) {
          EXPECT_GE(calls, fams.list().size());
        }
        if (piece >= (size_t{1} << 20)) {
          EXPECT_EQ(calls, 1u);
        }
      }
    }
  }
}

// The text format stops between a family's head and its series, and between
// series: a piece of one byte is exactly one line or one head.
TEST(Encoder, TextPiecesEndAtLineBoundaries) {
  const Families fams = MixedFamilies();
  auto enc = NewEncoder(fams.list(), fams.values(), Format::Text, Escaping::Underscores);
  std::vector<std::string> pieces;
  for (bool done = false; !done;) {
    std::string p;
    done = enc->Write(p, 1);
    if (!p.empty()) pieces.push_back(p);
  }
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "# HELP quill_cpu_temp CPU temperature\\nin C\n# TYPE quill_cpu_temp gauge\n");
  EXPECT_EQ(pieces[1], "quill_cpu_temp{file_path=\"/sys/a\",zone=\"0\"} 41.5\n");
  EXPECT_EQ(pieces[2], "quill_cpu_temp{file_path=\"/sys/b\",zone=\"1\"} -1\n");
}

// Sends fixed gauges on every collect.
class GaugesCollector : public Collector {
 public:
  explicit GaugesCollector(int n) : n_(n) {}
  void Collect(Sink& sink) const override {
    for (int i = 0; i < n_; ++i) {
      const std::string id = std::to_string(i);
      auto m = NewConstMetric(NewDesc("quill_file_" + id, "Watched file " + id + ".",
                                      {{"file_path", "/var/lib/quill/files/f" + id}, {"source", "bench"}}),
                              MetricType::Gauge, i * 1.25);
      if (m) sink.Send(std::move(*m));
    }
  }

 private:
  int n_;
};

// The reply in pieces against the reply built whole from the same gather:
// the encoder's one-call output, compressed in one go when asked for gzip.
TEST(ScrapeReply, PiecesAreTheWholeReply) {
  for (int n : {0, 3, 5000}) {
    Gatherer reg;
    ASSERT_TRUE(reg.Register(std::make_shared<GaugesCollector>(n)).has_value());
    const GatherResult g = reg.Gather(Escaping::Underscores);
    ASSERT_FALSE(g.error);
    for (const char* accept : {"", kDelimAccept}) {
      const Format fmt = *accept != 0 ? Format::ProtoDelimited : Format::Text;
      std::string whole;
      EncodeAll(g.families, g.values, fmt, Escaping::Underscores, whole);
      for (const char* ae : {"", "gzip"}) {
        SCOPED_TRACE(std::to_string(n) + " series, accept \"" + accept + "\", accept-encoding \"" + ae + "\"");
        ScrapeReply r(reg, accept, ae);
        EXPECT_EQ(r.Status(), 200);
        EXPECT_EQ(r.ContentType(), NegotiateFormat(accept).contentType);
        EXPECT_EQ(r.ContentEncoding(), *ae != 0 ? "gzip" : "");
        std::string body;
        size_t pieces = 0;
        for (bool more = true; more; ++pieces) {
          const size_t before = body.size();
          more = r.Next(body);
          if (more) {
            EXPECT_GT(body.size(), before) << "an empty piece before the end";
          }
          // A piece is a bounded share of the body: the piece size and at
          // most one line more (compressed pieces are smaller still).
          EXPECT_LE(body.size() - before, ScrapeReply::kPiece + 256);
        }
        if (*ae != 0) {
          EXPECT_EQ(body, Gzip(whole));
          EXPECT_EQ(Gunzip(body), whole);
        } else {
          EXPECT_EQ(body, whole);
        }
        if (whole.size() > 4 * ScrapeReply::kPiece && *ae == 0) {
          EXPECT_GT(pieces, 4u);
        }
        if (whole.size() < ScrapeReply::kPiece) {
          EXPECT_EQ(pieces, 1u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quill::expo
