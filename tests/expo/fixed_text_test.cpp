// The fixed text of lent descriptors: a reply made of it is byte for byte
// the reply of descriptors sent afresh, in every escaping scheme, on the
// first scrape and the ones after; a copied descriptor makes its own.
#include <gtest/gtest.h>

#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expo/encode.h"
#include "expo/model.h"

namespace quill::expo {
namespace {

std::vector<Desc> OddDescs() {
  std::vector<Desc> d;
  d.push_back(NewDesc("quill_plain", "plain help", {{"file_path", "/sys/x"}, {"source", "bench"}}));
  d.push_back(NewDesc("quill_temp-cpu.0", "help with \\ and\nline", {{"a", "say \"hi\"\\\n"}}));
  d.push_back(NewDesc("quill_bare", "", {}));
  d.push_back(NewDesc("quill_ünï", "utf-8 name", {{"läbel", "v"}, {"ok", ""}}));
  d.push_back(NewDesc("quill_temp-cpu.0x", "", {{"weird.name", "1"}}));
  return d;
}

// Sends each descriptor lent (kept across scrapes) or as a copy it owns.
class Sender : public Collector {
 public:
  Sender(std::vector<Desc> descs, bool lend) : descs_(std::move(descs)), lend_(lend) {}
  void Collect(Sink& sink) const override {
    double v = 0.25;
    for (const Desc& d : descs_) {
      auto m = lend_ ? NewConstMetricRef(d, MetricType::Gauge, v) : NewConstMetric(d, MetricType::Counter, v);
      v *= -7;
      if (m) sink.Send(std::move(*m));
    }
  }
  std::vector<Desc> descs_;

 private:
  bool lend_;
};

std::string Scrape(const Gatherer& reg, Escaping esc) {
  GatherResult r = reg.Gather(esc, std::chrono::steady_clock::time_point::max(), true);
  std::string out;
  NewEncoder(r.families, r.values, Format::Text, esc)->Write(out, SIZE_MAX);
  return out;
}

TEST(FixedText, LentDescriptorsWriteWhatFreshOnesWrite) {
  Gatherer lent, fresh;
  ASSERT_TRUE(lent.Register(std::make_shared<Sender>(OddDescs(), true)).has_value());
  ASSERT_TRUE(fresh.Register(std::make_shared<Sender>(OddDescs(), false)).has_value());
  for (Escaping esc : {Escaping::Underscores, Escaping::Dots, Escaping::Values, Escaping::AllowUtf8}) {
    SCOPED_TRACE(std::string(EscapingName(esc)));
    std::string want = Scrape(fresh, esc);
    // The fresh ones are counters: the type word is the reply's own.
    for (size_t at = 0; (at = want.find(" counter\n", at)) != std::string::npos;) want.replace(at, 9, " gauge\n");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Scrape(lent, esc), want);  // makes the fixed text
    EXPECT_EQ(Scrape(lent, esc), want);  // takes it
  }
}

// Sends each descriptor lent or as a copy it owns, of the type and with the
// values the test sets before each scrape.
class Typed : public Collector {
 public:
  Typed(std::vector<Desc> descs, bool lend) : descs_(std::move(descs)), lend_(lend) {}
  void Set(MetricType type, double first) {
    type_ = type;
    first_ = first;
  }
  void Collect(Sink& sink) const override {
    double v = first_;
    for (const Desc& d : descs_) {
      auto m = lend_ ? NewConstMetricRef(d, type_, v) : NewConstMetric(d, type_, v);
      v = v * -3 + 0.5;
      if (m) sink.Send(std::move(*m));
    }
  }

 private:
  std::vector<Desc> descs_;
  bool lend_;
  MetricType type_ = MetricType::Gauge;
  double first_ = 0;
};

std::string ScrapeAs(const Gatherer& reg, Format fmt, Escaping esc) {
  GatherResult r = reg.Gather(esc, std::chrono::steady_clock::time_point::max(), true);
  std::string out;
  NewEncoder(r.families, r.values, fmt, esc)->Write(out, SIZE_MAX);
  return out;
}

// In every form, scheme and type, with values that change from scrape to
// scrape (special ones among them), lent descriptors write what fresh ones
// write, whether they make what they keep or take it.
TEST(FixedText, LentDescriptorsWriteWhatFreshOnesWriteInEveryForm) {
  auto lentSender = std::make_shared<Typed>(OddDescs(), true);
  auto freshSender = std::make_shared<Typed>(OddDescs(), false);
  Gatherer lent, fresh;
  ASSERT_TRUE(lent.Register(lentSender).has_value());
  ASSERT_TRUE(fresh.Register(freshSender).has_value());
  const double firsts[] = {
      0.25, -0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300, 12345.678};
  for (Format fmt : {Format::Text, Format::ProtoDelimited, Format::ProtoText, Format::ProtoCompactText}) {
    for (Escaping esc : {Escaping::Underscores, Escaping::Dots, Escaping::Values, Escaping::AllowUtf8}) {
      for (MetricType type : {MetricType::Gauge, MetricType::Counter, MetricType::Untyped, MetricType::Summary}) {
        for (double first : firsts) {
          SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(fmt) << ", " << EscapingName(esc)
                                          << ", type " << TypeWord(type) << ", first value " << first);
          lentSender->Set(type, first);
          freshSender->Set(type, first);
          const std::string want = ScrapeAs(fresh, fmt, esc);
          ASSERT_FALSE(want.empty());
          EXPECT_EQ(ScrapeAs(lent, fmt, esc), want);
        }
      }
    }
  }
}

// Replies on several threads ask for the same descriptor's texts and bytes at
// once: each gets what it would have made.
TEST(FixedText, ManyRepliesAtOnceGetTheSame) {
  const Desc d = NewDesc("quill_a", "help a", {{"k", "v"}});
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (size_t kind = 0; kind < FixedText::kBytesKinds; ++kind) {
        for (Escaping esc : {Escaping::Underscores, Escaping::Dots, Escaping::Values, Escaping::AllowUtf8}) {
          const std::string want = "bytes " + std::to_string(kind) + " " + std::string(EscapingName(esc));
          got[t] += d.fixedText.GetBytes(kind, esc, [&](std::string& bytes) { bytes = want; });
          got[t] += d.fixedText
                        .Get(esc,
                             [&](std::string& h, std::string& s) {
                               h = want + " head";
                               s = want + " series";
                             })
                        .series;
          got[t] += ";";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  // The text of a scheme is made once, by the first kind that asked.
  EXPECT_NE(got[0].find("bytes 4 dotsbytes 0 dots series;"), std::string::npos) << got[0];
}

TEST(FixedText, ACopyMakesItsOwn) {
  Desc d = NewDesc("quill_a", "help a", {{"k", "v"}});
  ASSERT_EQ(d.fixedText
                .Get(Escaping::Dots,
                     [](std::string& h, std::string& s) {
                       h = "ha";
                       s = "sa";
                     })
                .head,
            "ha");
  Desc copy = d;
  EXPECT_EQ(copy.fixedText
                .Get(Escaping::Dots,
                     [](std::string& h, std::string& s) {
                       h = "hb";
                       s = "sb";
                     })
                .series,
            "sb");
  EXPECT_EQ(d.fixedText
                .Get(Escaping::Dots,
                     [](std::string& h, std::string& s) {
                       h = "hc";
                       s = "sc";
                     })
                .series,
            "sa");
  Desc moved = std::move(copy);
  EXPECT_EQ(moved.fixedText
                .Get(Escaping::Dots,
                     [](std::string& h, std::string& s) {
                       h = "hd";
                       s = "sd";
                     })
                .head,
            "hd");
}

}  // namespace
}  // namespace quill::expo
