/*
 * Checks that the registry runs its collectors in registration order, works on a snapshot of its
 * list, and can be plugged into the exposition registry. Recorder serves as a probe: it notes its
 * name in a shared list and sends one gauge, so a test can compare who ran with what was sent. The
 * later tests gather through expo::Registry, where families come out sorted by name and duplicates
 * or a failing collector turn into an error.
 */
#include "collect/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quill::collect {
namespace {

// Sends one gauge named after itself and notes each call.
class Recorder : public expo::Collector {
 public:
  // The call list is borrowed and must outlive the recorder; several recorders share one list,
  // which is how their relative order shows.
  Recorder(std::string name, std::vector<std::string>* calls, std::function<void()> hook = nullptr)
      : name_(std::move(name)), calls_(calls), hook_(std::move(hook)) {}
  void Collect(expo::Sink& sink) const override {
    calls_->push_back(name_);
    // Runs in the middle of Collect, after the call is noted, so a hook can act on the registry
    // while it is collecting.
    if (hook_) hook_();
    auto m = expo::NewConstMetric(expo::NewDesc(name_, "", {}), expo::MetricType::Gauge, 1);
    sink.Send(std::move(*m));
  }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  std::function<void()> hook_;
};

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
  // The a between the two b entries shows that the metrics, too, keep registration order.
  EXPECT_EQ(sink.metrics()[1].desc().fqName, "a");
}

TEST(RegistryTest, GetCollectorsIsASnapshot) {
  std::vector<std::string> calls;
  Registry reg;
  EXPECT_TRUE(reg.GetCollectors().empty());
  reg.Register(std::make_shared<Recorder>("a", &calls));
  auto list = reg.GetCollectors();
  reg.Register(std::make_shared<Recorder>("b", &calls));
  // The list taken earlier still has one entry: later registrations do not reach it.
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(reg.GetCollectors().size(), 2u);
}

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
  // Limits the hook to one registration, although it runs again in the second collect. The lambda
  // captures this flag and reg by reference, so both must live through each collect.
  bool once = false;
  reg->Register(std::make_shared<Recorder>("a", &calls, [&] {
    if (!once) {
      once = true;
      reg->Register(std::make_shared<Recorder>("late", &calls));
    }
  }));
  expo::Sink first;
  reg->Collect(first);
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
  // Emptied so that the next comparison sees the second collect alone.
  calls.clear();
  expo::Sink second;
  reg->Collect(second);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "late"}));
}

TEST(RegistryTest, RegisteredIntoTheExpositionRegistryUnchecked) {
  std::vector<std::string> calls;
  auto reg = std::make_shared<Registry>();
  expo::Registry prom;
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
  // An empty registry gathers nothing, without error.
  expo::GatherResult empty = prom.Gather();
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_TRUE(empty.families.empty());

  // Registered after reg was handed to prom, yet the next gather sees them, because both sides
  // share the same registry object.
  reg->Register(std::make_shared<Recorder>("z", &calls));
  reg->Register(std::make_shared<Recorder>("y", &calls));
  expo::GatherResult r = prom.Gather();
  EXPECT_FALSE(r.error.has_value());
  ASSERT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.families[0].name, "y");
  EXPECT_EQ(r.families[1].name, "z");
  // The collectors ran as registered, z then y, although the families above are sorted by name.
  EXPECT_EQ(calls, (std::vector<std::string>{"z", "y"}));

  // Two series with the same name and labels fail the gather.
  auto dup = std::make_shared<Recorder>("y", &calls);
  // A separate object, but with the same name and no labels it yields the same series as the first
  // y.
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
  // Reports through the sink, since Collect returns nothing, and sends no metric.
  void Collect(expo::Sink& sink) const override { sink.Fail(Error("reading watched files: no descriptor")); }
};

TEST(RegistryTest, ACollectorThatFailsFailsTheGather) {
  std::vector<std::string> calls;
  auto reg = std::make_shared<Registry>();
  expo::Registry prom;
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
  reg->Register(std::make_shared<Recorder>("z", &calls));
  // Follows a collector that succeeds, so the gather must report the error even though z has
  // already sent its gauge.
  reg->Register(std::make_shared<Failing>());
  expo::GatherResult r = prom.Gather();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->What(), "reading watched files: no descriptor");
}

}  // namespace
}  // namespace quill::collect
