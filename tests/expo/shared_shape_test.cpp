// The families and series of a gather whose series are all lent are made
// once and shared: a gather whose collectors lend the same descriptors, of
// the same types, in the same order, and send nothing else, takes them and
// adds only its values; any other gather makes its own. Either way a reply
// is byte for byte what a gather of descriptors sent afresh writes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "expo/encode.h"
#include "expo/model.h"
#include "support/wait.h"

namespace quill::expo {
namespace {

using testsupport::Eventually;
using testsupport::Gate;

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// Descriptors as the file collector makes them; two share a name (one
// family of two series), and they are not in name order. All but the last
// are sent on most scrapes.
std::shared_ptr<const std::vector<Desc>> FileDescs() {
  auto d = std::make_shared<std::vector<Desc>>();
  for (const char* name : {"quill_temp", "quill_load", "quill_b", "quill_a", "quill_temp", "quill_a_b", "quill_more"}) {
    const std::string path = "/sys/" + std::to_string(d->size());
    d->push_back(NewDesc(name, std::string("help of ") + name, {{"file_path", path}, {"source", "bench"}}));
  }
  return d;
}

// One thing a collector sends on a scrape: a series of one of its
// descriptors, a series of a descriptor made for this scrape alone (as a
// glob's match is), or a failure.
struct Step {
  enum Kind { kDesc, kGlob, kFail } kind = kDesc;
  size_t desc = 0;
  MetricType type = MetricType::Gauge;
};
Step D(size_t i, MetricType t = MetricType::Gauge) { return Step{Step::kDesc, i, t}; }
const Step kGlobSeries{Step::kGlob};
const Step kFailure{Step::kFail};

// Sends the steps it is given, with values that differ on every scrape.
// Lends its descriptors (and keeps them), or sends each as a copy of its
// own, whose series are gathered the general way.
class Scripted : public Collector {
 public:
  Scripted(std::shared_ptr<const std::vector<Desc>> descs, bool lend) : descs_(std::move(descs)), lend_(lend) {}
  void Set(std::vector<Step> steps) {
    std::lock_guard lk(mu_);
    steps_ = std::move(steps);
  }
  // Read n (from 1) waits for the gate until it opens.
  void Hold(size_t n, std::shared_ptr<Gate> gate) {
    std::lock_guard lk(mu_);
    holdAt_ = n;
    hold_ = std::move(gate);
  }
  size_t Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  // The next read is read n + 1, with its values.
  void SetReads(size_t n) {
    std::lock_guard lk(mu_);
    reads_ = n;
  }
  void Collect(Sink& sink) const override {
    std::vector<Step> steps;
    std::shared_ptr<Gate> gate;
    double value = 0;
    {
      std::lock_guard lk(mu_);
      steps = steps_;
      value = static_cast<double>(++reads_) * 100;
      if (reads_ == holdAt_) gate = hold_;
    }
    if (gate) {
      EXPECT_TRUE(gate->Wait());
    }
    for (const Step& s : steps) {
      value += 1.5;
      switch (s.kind) {
        case Step::kDesc:
          if (lend_) {
            sink.Send(Metric::Referring((*descs_)[s.desc], s.type, value));
          } else {
            sink.Send(Metric((*descs_)[s.desc], s.type, value));
          }
          break;
        case Step::kGlob:
          sink.Send(Metric(NewDesc("quill_glob", "a glob's match", {{"file_path", "/glob/1"}}), s.type, value));
          break;
        case Step::kFail: sink.Fail(Error("open /sys/x: too many open files")); break;
      }
    }
  }

 private:
  const std::shared_ptr<const std::vector<Desc>> descs_;
  const bool lend_;
  mutable std::mutex mu_;
  std::vector<Step> steps_;
  mutable size_t reads_ = 0;
  size_t holdAt_ = 0;
  std::shared_ptr<Gate> hold_;
};

// A reply of the result: its error, or the families in every form.
std::string Reply(const GatherResult& r, Escaping esc) {
  if (r.error) return "error: " + r.error->What();
  std::string out;
  for (Format fmt : {Format::Text, Format::ProtoDelimited, Format::ProtoCompactText}) {
    NewEncoder(r.families, r.values, fmt, esc)->Write(out, SIZE_MAX);
    out += "\n--\n";
  }
  return out;
}

// Two registries of the same collector, one lending, one sending copies.
struct Pair {
  std::shared_ptr<const std::vector<Desc>> descs = FileDescs();
  std::shared_ptr<Scripted> lender = std::make_shared<Scripted>(descs, true);
  std::shared_ptr<Scripted> fresh = std::make_shared<Scripted>(descs, false);
  Gatherer lent, general;
  Pair() {
    EXPECT_TRUE(lent.Register(lender).has_value());
    EXPECT_TRUE(general.Register(fresh).has_value());
  }
  // One scrape of both; the lent one's result, checked against the other.
  GatherResult Scrape(const std::vector<Step>& steps, Escaping esc = Escaping::Underscores, bool dropBad = false) {
    lender->Set(steps);
    fresh->Set(steps);
    GatherResult r = lent.Gather(esc, kNoDeadline, dropBad);
    EXPECT_EQ(Reply(r, esc), Reply(general.Gather(esc, kNoDeadline, dropBad), esc));
    return r;
  }
};

const std::vector<Step> kAll = {D(0), D(1), D(2), D(3), D(4), D(5)};

// Scrapes of the same series share one shape and nothing else: each has
// its own values.
TEST(SharedShape, ScrapesOfTheSameSeriesShareTheShape) {
  Pair p;
  GatherResult first = p.Scrape(kAll);
  GatherResult second = p.Scrape(kAll);
  ASSERT_NE(first.shape, nullptr);
  EXPECT_EQ(second.shape, first.shape);
  EXPECT_EQ(second.families.data(), first.families.data());
  ASSERT_EQ(first.values.size(), 6u);
  ASSERT_EQ(second.values.size(), 6u);
  EXPECT_NE(second.values, first.values);
  EXPECT_EQ(Reply(first, Escaping::Underscores), Reply(first, Escaping::Underscores));
}

// Which earlier scrape's shape a scrape takes: 0 for one of its own.
struct Takes {
  int second;
  int third;
  int fourth;
};

// A scrape of every series, then two scrapes of other steps, then every
// series again: each takes the shape of the last scrape that made one when
// its series come as that one's did, and makes its own otherwise. A scrape
// with a series of its own or a doubt makes none, and the next makes one
// afresh; a scrape that failed (its collector may have sent only part of
// its series, or the doubt was an error) makes none, and leaves the last
// one kept.
TEST(SharedShape, TakenWhenTheSeriesComeAlikeAndMadeAfreshWhenNot) {
  struct Case {
    const char* what;
    std::vector<Step> then;
    Takes takes;
  };
  const Case cases[] = {
      {"the same series", kAll, {1, 1, 1}},
      {"a file left out", {D(0), D(1), D(2), D(4), D(5)}, {0, 2, 0}},
      {"a file more", {D(0), D(1), D(2), D(3), D(4), D(5), D(6)}, {0, 2, 0}},
      {"a series twice", {D(0), D(1), D(2), D(3), D(4), D(5), D(1)}, {0, 0, 1}},
      {"two in another order", {D(1), D(0), D(2), D(3), D(4), D(5)}, {0, 2, 0}},
      {"another type", {D(0), D(1), D(2), D(3, MetricType::Counter), D(4), D(5)}, {0, 2, 0}},
      {"a family that takes two types", {D(0), D(1), D(2), D(3), D(4, MetricType::Counter), D(5)}, {0, 0, 1}},
      {"a glob's series among them", {D(0), D(1), kGlobSeries, D(2), D(3), D(4), D(5)}, {0, 0, 0}},
      {"a glob's series after them", {D(0), D(1), D(2), D(3), D(4), D(5), kGlobSeries}, {0, 0, 0}},
      {"a failure after every series", {D(0), D(1), D(2), D(3), D(4), D(5), kFailure}, {1, 1, 1}},
      {"a failure part way", {D(0), D(1), D(2), kFailure}, {0, 0, 1}},
      {"a failure first", {kFailure, D(0), D(1), D(2), D(3), D(4), D(5)}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    // Every result lives to the end, so that no shape's place is taken by
    // another's.
    std::vector<GatherResult> r;
    r.push_back(p.Scrape(kAll));
    r.push_back(p.Scrape(c.then));
    r.push_back(p.Scrape(c.then));
    r.push_back(p.Scrape(kAll));
    const int takes[] = {c.takes.second, c.takes.third, c.takes.fourth};
    for (size_t i = 1; i < r.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "scrape " << i + 1);
      ASSERT_NE(r[i].shape, nullptr);
      if (takes[i - 1] > 0) {
        EXPECT_EQ(r[i].shape, r[static_cast<size_t>(takes[i - 1]) - 1].shape);
      } else {
        for (size_t k = 0; k < i; ++k) EXPECT_NE(r[i].shape, r[k].shape) << "the shape of scrape " << k + 1;
      }
    }
  }
}

// Dropping bad series or not, in every scheme, a scrape writes what a
// general gather writes, whatever came the scrape before.
TEST(SharedShape, EveryReplyIsTheGeneralOne) {
  const std::vector<std::vector<Step>> scripts = {
      kAll,
      {D(0), D(1), D(2), D(4), D(5)},
      {D(1), D(0), D(2), D(3), D(4), D(5)},
      {D(0), D(1), D(2), D(3, MetricType::Counter), D(4), D(5)},
      {D(0), D(1), D(2), D(3), D(4, MetricType::Counter), D(5)},
      {D(0), D(1), kGlobSeries, D(2), D(3), D(4), D(5)},
      {D(0), D(1), D(2), kFailure},
      {D(0), D(1), D(2), D(3), D(4), D(5), D(0)},
      {D(0), D(1), D(2), D(3), D(4), D(5), D(6)},
  };
  for (Escaping esc : {Escaping::AllowUtf8, Escaping::Underscores, Escaping::Dots, Escaping::Values}) {
    for (bool dropBad : {false, true}) {
      SCOPED_TRACE(testing::Message() << EscapingName(esc) << ", dropBad " << dropBad);
      Pair p;
      for (size_t a = 0; a < scripts.size(); ++a) {
        for (size_t b = 0; b < scripts.size(); ++b) {
          SCOPED_TRACE(testing::Message() << "script " << a << " then " << b);
          p.Scrape(scripts[a], esc, dropBad);
          p.Scrape(scripts[b], esc, dropBad);
        }
      }
    }
  }
}

// Forwards to the collector in service, which a reload replaces, and keeps
// the one it called, as the program's collector registry does.
class Switch : public Collector {
 public:
  void Put(std::shared_ptr<const Collector> c) {
    std::lock_guard lk(mu_);
    current_ = std::move(c);
  }
  void Collect(Sink& sink) const override {
    std::shared_ptr<const Collector> c;
    {
      std::lock_guard lk(mu_);
      c = current_;
    }
    c->Collect(sink);
    sink.Keep(std::move(c));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Collector> current_;
};

// A reload's collector lends descriptors of its own: its scrapes make their
// own shape, even when it lends them at the same places as the collector
// it replaced (a shape refers to its collector's names). The shape kept
// does not keep that collector: it goes with the last result made of it.
TEST(SharedShape, AReloadMakesItsOwnShape) {
  auto descs = FileDescs();
  auto before = std::make_shared<Scripted>(descs, true);
  before->Set(kAll);
  auto fresh = std::make_shared<Scripted>(descs, false);
  fresh->Set(kAll);
  auto s = std::make_shared<Switch>();
  s->Put(before);
  Gatherer reg, general;
  ASSERT_TRUE(reg.Register(s).has_value());
  ASSERT_TRUE(general.Register(fresh).has_value());
  GatherResult first = reg.Gather(Escaping::Underscores);
  EXPECT_EQ(reg.Gather(Escaping::Underscores).shape, first.shape);

  // The same descriptors, lent by another collector.
  auto after = std::make_shared<Scripted>(descs, true);
  after->Set(kAll);
  s->Put(after);
  std::weak_ptr<const Scripted> old = before;
  before.reset();
  EXPECT_FALSE(old.expired());  // the first result keeps it
  const std::shared_ptr<const GatherShape> firstShape = first.shape;
  first = GatherResult();
  EXPECT_TRUE(old.expired());
  GatherResult next = reg.Gather(Escaping::Underscores);
  EXPECT_NE(next.shape, firstShape);
  EXPECT_EQ(Reply(next, Escaping::Underscores), Reply(general.Gather(Escaping::Underscores), Escaping::Underscores));
  EXPECT_EQ(reg.Gather(Escaping::Underscores).shape, next.shape);
}

// Scrapes of different schemes share the shape though not their reads, and
// the scrapes that share a read share its result; each writes its own
// scheme.
TEST(SharedShape, ScrapesOfEverySchemeShareTheShape) {
  Pair p;
  p.lender->Set(kAll);
  p.fresh->Set(kAll);
  auto gate = std::make_shared<Gate>();
  p.lender->Hold(2, gate);
  const GatherResult first = p.lent.Gather(Escaping::Values);
  // Read 2 waits; two scrapes join the read after it.
  auto held = std::async(std::launch::async, [&] { return p.lent.GatherShared(Escaping::Underscores); });
  ASSERT_TRUE(Eventually([&] { return p.lender->Reads() == 2; }));
  std::vector<std::future<std::shared_ptr<const GatherResult>>> joined;
  for (int i = 0; i < 2; ++i) {
    joined.push_back(std::async(std::launch::async, [&] { return p.lent.GatherShared(Escaping::Underscores); }));
  }
  ASSERT_TRUE(Eventually([&] { return p.lent.WaitingForRead() == 2; }));
  // Meanwhile one of another scheme reads at once.
  const std::shared_ptr<const GatherResult> dots = p.lent.GatherShared(Escaping::Dots);
  EXPECT_EQ(dots->shape, first.shape);
  gate->Open();
  const std::shared_ptr<const GatherResult> second = held.get();
  EXPECT_EQ(second->shape, first.shape);
  const std::shared_ptr<const GatherResult> fourth = joined[0].get();
  EXPECT_EQ(joined[1].get(), fourth);
  EXPECT_EQ(fourth->shape, first.shape);
  ASSERT_EQ(p.lender->Reads(), 4u);

  // Each as a general gather of the same read writes it.
  auto general = [&](size_t read, Escaping esc) {
    p.fresh->SetReads(read - 1);
    return Reply(p.general.Gather(esc), esc);
  };
  EXPECT_EQ(Reply(first, Escaping::Values), general(1, Escaping::Values));
  EXPECT_EQ(Reply(*second, Escaping::Underscores), general(2, Escaping::Underscores));
  EXPECT_EQ(Reply(*dots, Escaping::Dots), general(3, Escaping::Dots));
  EXPECT_EQ(Reply(*fourth, Escaping::Underscores), general(4, Escaping::Underscores));
}

}  // namespace
}  // namespace quill::expo
