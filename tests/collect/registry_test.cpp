/*
 * Exercises the collector registry with small fake collectors, collecting either straight into an
 * expo::Sink or through an expo::Gatherer that the registry was added to with RegisterPrometheus.
 * The fakes append their names to a vector that belongs to the test, so the order of the Collect
 * calls can be compared with the samples that come out. That vector is held by raw pointer and
 * must outlive the collecting. The last test replaces a collector while it is being collected, and
 * uses weak references to see who still holds the object whose descriptor was lent out.
 */
#include "collect/registry.h"

#include <gtest/gtest.h>

#include <memory>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "expo/handler.h"

namespace quill::collect {
namespace {

// Sends one gauge named after itself and notes each call.
class Recorder : public expo::Collector {
 public:
  Recorder(std::string name, std::vector<std::string>* calls, std::function<void()> hook = nullptr)
      : name_(std::move(name)), calls_(calls), hook_(std::move(hook)) {}
  void Collect(expo::Sink& sink) const override {
    // Noted before the hook runs, so this call stands in the list ahead of whatever the hook sets
    // off.
    calls_->push_back(name_);
    // Calling an empty std::function throws, and the default hook is empty.
    if (hook_) hook_();
    // The descriptor is made for this one call. Replaced, further down, instead passes a
    // descriptor it keeps as a member to NewConstMetricRef.
    auto m = expo::NewConstMetric(expo::NewDesc(name_, "", {}), expo::MetricType::Gauge, 1);
    sink.Send(std::move(*m));
  }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  std::function<void()> hook_;
};

// Registering b, a, b must give the calls b, a, b: the order is neither sorted nor are repeats
// merged, and the sample at index 1 shows that the sink keeps the same order.
TEST(RegistryTest, CollectsInRegistrationOrderAndTwiceWhenRegisteredTwice) {
  std::vector<std::string> calls;
  Registry reg;
  auto b = std::make_shared<Recorder>("b", &calls);
  reg.Register(b);
  reg.Register(std::make_shared<Recorder>("a", &calls));
  reg.Register(b);
  expo::Sink sink;
  reg.Collect(sink);
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_EQ(sink.metrics().size(), 3u);
  EXPECT_EQ(sink.metrics()[1].desc().Name(), "a");
}

// The list taken with one collector registered stays at size 1 after the second is added, while a
// fresh call returns 2.
TEST(RegistryTest, GetCollectorsIsASnapshot) {
  std::vector<std::string> calls;
  Registry reg;
  EXPECT_TRUE(reg.GetCollectors().empty());
  reg.Register(std::make_shared<Recorder>("a", &calls));
  auto list = reg.GetCollectors();
  reg.Register(std::make_shared<Recorder>("b", &calls));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(reg.GetCollectors().size(), 2u);
}

// A collector that also reports its reads, with one entity of its own name.
class Reporter final : public Recorder, public ReadReportSource {
 public:
  // The base is initialised before desc_, so name is copied there first and may be moved from
  // afterwards. Moving it into Recorder would leave the descriptor without its name.
  Reporter(std::string name, std::vector<std::string>* calls)
      : Recorder(name, calls), desc_(expo::NewDesc(std::move(name), "", {})) {}
  void KeepReports() const override {}
  std::shared_ptr<const ReadReport> TakeThreadReport() const override { return nullptr; }
  ReadReport ReadNow() const override { return {}; }
  size_t Size() const override { return 1; }
  // A reference into this object, valid while the Reporter lives; SeriesDesc returns a copy
  // instead.
  const expo::Desc& GaugeDesc(size_t) const override { return desc_; }
  expo::Desc SeriesDesc(size_t) const override { return desc_; }
  bool Absent(size_t, const FileRead&) const override { return false; }

 private:
  expo::Desc desc_;
};

// The names of the read reporters listed now, in order.
std::vector<std::string> reporterNames(const Registry& reg) {
  std::vector<std::string> names;
  // Index 0 is the single entity that a Reporter has. The name is copied into a string, so the
  // result does not depend on the sources staying alive.
  for (const auto& source : reg.GetReadReportSources()) names.emplace_back(source->GaugeDesc(0).Name());
  return names;
}

TEST(RegistryTest, ListsTheCollectorsThatReportTheirReadsByTheTypeTheyAreRegisteredWith) {
  std::vector<std::string> calls;
  Registry reg;
  auto first = std::make_shared<Reporter>("first", &calls);
  reg.Register(first);
  reg.Register(std::make_shared<Recorder>("plain", &calls));
  // Converted to a pointer to const before the call, so that both the const and the non-const form
  // of the type are seen to be listed.
  reg.Register(std::shared_ptr<const Reporter>(std::make_shared<Reporter>("second", &calls)));
  EXPECT_EQ(reporterNames(reg), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(reg.GetCollectors().size(), 3u);
  // A replacement takes the place of the one it replaces, in both lists.
  reg.Replace(first, std::make_shared<Reporter>("successor", &calls));
  EXPECT_EQ(reporterNames(reg), (std::vector<std::string>{"successor", "second"}));
  // This time the old collector is named through the general list. Its successor reports no reads,
  // so the slot stays in GetCollectors but drops out of the reporters.
  reg.Replace(reg.GetCollectors()[0], std::make_shared<Recorder>("plain again", &calls));
  EXPECT_EQ(reporterNames(reg), (std::vector<std::string>{"second"}));
  expo::Sink sink;
  reg.Collect(sink);
  // The first slot was replaced twice before this collect, so neither "first" nor "successor" was
  // ever called.
  EXPECT_EQ(calls, (std::vector<std::string>{"plain again", "plain", "second"}));
}

// Neither a descriptor nor a Collect call results from Describe. In Prometheus terms this makes
// the registry an unchecked collector, whose metrics are not declared beforehand.
TEST(RegistryTest, DescribeSendsNothing) {
  Registry reg;
  std::vector<std::string> calls;
  reg.Register(std::make_shared<Recorder>("a", &calls));
  std::vector<expo::Desc> descs;
  reg.Describe(descs);
  EXPECT_TRUE(descs.empty());
  EXPECT_TRUE(calls.empty());
}

TEST(RegistryTest, RegistrationDuringACollectCountsFromTheNextOne) {
  // Registering from inside Collect also proves that no lock is held while
  // the metrics run.
  std::vector<std::string> calls;
  auto reg = std::make_shared<Registry>();
  bool once = false;
  // The hook captures reg by reference. A copy of the shared pointer kept in the collector would
  // form a cycle with the registry that owns the collector.
  reg->Register(std::make_shared<Recorder>("a", &calls, [&] {
    if (!once) {
      once = true;
      reg->Register(std::make_shared<Recorder>("late", &calls));
    }
  }));
  expo::Sink first;
  reg->Collect(first);
  // "late" was already registered when this collect ended, but the walk used the list as it stood
  // at the start.
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
  calls.clear();
  expo::Sink second;
  reg->Collect(second);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "late"}));
}

TEST(RegistryTest, RegisteredIntoTheExpositionRegistryUnchecked) {
  std::vector<std::string> calls;
  auto reg = std::make_shared<Registry>();
  expo::Gatherer prom;
  // The registry is still empty here; collectors added to it later are picked up by the same
  // gatherer without registering again.
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
  // An empty registry gathers nothing, without error.
  expo::GatherResult empty = prom.Gather();
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_TRUE(empty.families.empty());

  reg->Register(std::make_shared<Recorder>("z", &calls));
  reg->Register(std::make_shared<Recorder>("y", &calls));
  expo::GatherResult r = prom.Gather();
  EXPECT_FALSE(r.error.has_value());
  ASSERT_EQ(r.families.size(), 2u);
  // Families come out sorted by name, y before z, although the collectors ran in the order z, y.
  EXPECT_EQ(r.families[0].Name(), "y");
  EXPECT_EQ(r.families[1].Name(), "z");
  EXPECT_EQ(calls, (std::vector<std::string>{"z", "y"}));

  // Two series with the same name and labels fail the gather.
  auto dup = std::make_shared<Recorder>("y", &calls);
  // The clash is between samples, not objects: this is a different Recorder that sends the same
  // unlabelled y with the value 1. It shows up at the next gather.
  reg->Register(dup);
  r = prom.Gather();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->What(),
            "collected metric \"y\" { gauge:{value:1}} was collected before with the same name and label values");
}

}  // namespace
}  // namespace quill::collect

namespace quill::collect {
namespace {

// A collector that could not do its work at all.
class Failing final : public expo::Collector {
 public:
  void Collect(expo::Sink& sink) const override { sink.Fail(Error("reading watched files: no descriptor")); }
};

// One failing collector is enough to fail the gather even though z delivered its sample, and the
// error text arrives with nothing added.
TEST(RegistryTest, ACollectorThatFailsFailsTheGather) {
  std::vector<std::string> calls;
  auto reg = std::make_shared<Registry>();
  expo::Gatherer prom;
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
  reg->Register(std::make_shared<Recorder>("z", &calls));
  reg->Register(std::make_shared<Failing>());
  expo::GatherResult r = prom.Gather();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->What(), "reading watched files: no descriptor");
}

// Lends its one descriptor to the gauge it sends, as the file collector
// does, and while it collects puts a successor in its own place, as a
// reload does: the list that Collect walks then holds its last reference.
class Replaced final : public expo::Collector {
 public:
  Replaced(std::shared_ptr<Registry> reg, std::string name, std::vector<std::string>* calls)
      : reg_(std::move(reg)),
        calls_(calls),
        desc_(expo::NewDesc(std::move(name), std::string(200, 'h'), {{"slot", "1"}})) {}
  // The registry holds the only reference once this is set.
  void SetSelf(std::weak_ptr<const Replaced> self) { self_ = std::move(self); }

  void Collect(expo::Sink& sink) const override {
    // The locked pointer lives until the end of this if statement, so by the time of the Send
    // below it no longer keeps this object alive. Without SetSelf the lock gives null and nothing
    // is replaced.
    if (auto self = self_.lock()) reg_->Replace(self, std::make_shared<Recorder>("successor", calls_));
    // The metric refers to desc_ in this object, so whoever keeps the metric must also keep the
    // collector.
    sink.Send(std::move(*expo::NewConstMetricRef(desc_, expo::MetricType::Gauge, 1)));
  }

 private:
  // The registry and this collector hold each other until Collect puts the successor in place,
  // which breaks the cycle.
  std::shared_ptr<Registry> reg_;
  std::vector<std::string>* calls_;
  expo::Desc desc_;
  // Weak, because a shared pointer to itself would keep the object alive for good and the expiry
  // checks would fail.
  std::weak_ptr<const Replaced> self_;
};

// Registers a Replaced collector and hands back only a weak reference.
std::weak_ptr<const Replaced> registerReplaced(const std::shared_ptr<Registry>& reg, const std::string& name,
                                               std::vector<std::string>* calls) {
  auto c = std::make_shared<Replaced>(reg, name, calls);
  c->SetSelf(c);
  reg->Register(c);
  return c;
}

TEST(RegistryTest, WhatACollectorLentLivesAsLongAsTheSinkWhenItIsReplacedMeanwhile) {
  // Longer than the inline buffer of a std::string, so the characters live on the heap and go away
  // with the descriptor.
  const std::string name(300, 'n');
  std::vector<std::string> calls;
  {
    auto reg = std::make_shared<Registry>();
    std::weak_ptr<const Replaced> gone = registerReplaced(reg, name, &calls);
    {
      expo::Sink sink;
      reg->Collect(sink);
      // The registry has already let go of the collector, so what keeps it alive here is the sink.
      EXPECT_FALSE(gone.expired());
      ASSERT_EQ(sink.metrics().size(), 1u);
      EXPECT_EQ(sink.metrics()[0].desc().Name(), name);
      EXPECT_EQ(sink.metrics()[0].desc().Help(), std::string(200, 'h'));
    }
    // With the sink gone nothing holds the collector any more, which also shows that the
    // replacement left no reference behind.
    EXPECT_TRUE(gone.expired());
  }
  {
    auto reg = std::make_shared<Registry>();
    expo::Gatherer prom;
    ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
    std::weak_ptr<const Replaced> gone = registerReplaced(reg, name, &calls);
    {
      expo::GatherResult r = prom.Gather();
      // Here the gather's result has to hold the collector, since its families are read after
      // Gather has returned.
      EXPECT_FALSE(gone.expired());
      ASSERT_FALSE(r.error.has_value()) << r.error->What();
      ASSERT_EQ(r.families.size(), 1u);
      EXPECT_EQ(r.families[0].Name(), name);
      EXPECT_EQ(r.families[0].Help(), std::string(200, 'h'));
      ASSERT_EQ(r.families[0].series.size(), 1u);
      ASSERT_EQ(r.families[0].series[0].labels.size(), 1u);
      EXPECT_EQ(r.families[0].series[0].labels[0].value, "1");
    }
    EXPECT_TRUE(gone.expired());
    // The next gather sees the successor only.
    expo::GatherResult next = prom.Gather();
    ASSERT_EQ(next.families.size(), 1u);
    EXPECT_EQ(next.families[0].Name(), "successor");
  }
  {
    // A reply encoded a piece at a time holds the collector until it goes.
    auto reg = std::make_shared<Registry>();
    expo::Gatherer prom;
    ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
    std::weak_ptr<const Replaced> gone = registerReplaced(reg, name, &calls);
    // Kept by pointer so that the reply can be destroyed at a chosen moment, with the weak
    // reference checked on both sides.
    auto reply = std::make_unique<expo::ScrapeReply>(prom, "", "");
    EXPECT_FALSE(gone.expired());
    std::string body;
    // Next adds to body instead of replacing it, so after the loop body holds the whole text.
    while (reply->Next(body)) {
    }
    EXPECT_EQ(body, "# HELP " + name + " " + std::string(200, 'h') + "\n# TYPE " + name + " gauge\n" + name +
                        "{slot=\"1\"} 1\n");
    reply.reset();
    EXPECT_TRUE(gone.expired());
  }
}

}  // namespace
}  // namespace quill::collect
