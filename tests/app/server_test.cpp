/*
 * Drives a server in process, with no socket or signal: most tests build a request, hand it
 * straight to ServeHTTP and read the reply from the response writer. A counting collector sits
 * behind the metrics route, so its tally shows whether a request got past the middleware to the
 * scrape. Middleware added through Use runs ahead of that scrape and can end the request with its
 * own status and body. One test leaves requests aside and calls Exit from many threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/middleware.h"
#include "app/server.h"
#include "collect/registry.h"
#include "http/request.h"
#include "ratelimit/ratelimit.h"
#include "support/fake_clock.h"

namespace quill::app {
namespace {

// A server over an empty registry and no collectors.
Server Bare() {
  // Returned as a temporary, so the server is built directly in the caller's variable and needs no
  // move or copy.
  return Server("quillstat", "1.0.0", std::make_shared<expo::Gatherer>(),
                Collectors{std::make_shared<collect::Registry>(), nullptr, ""}, std::make_shared<ShutdownSignal>());
}

TEST(Server, ExitFromManyThreadsClosesTheSignalOnce) {
  Server s = Bare();
  // Holds the threads in a spin until all 16 exist, so that their 1600 calls to Exit overlap
  // instead of running one thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 100; ++k) s.Exit();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(s.ExitSignal().Closed());
  EXPECT_EQ(s.ExitSignal().CloseCount(), 1);
  s.WaitForExit();  // a closed signal wakes every later waiter at once
}

// A collector that counts how often it is asked to collect.
struct Counting : expo::Collector {
  mutable std::atomic<int> calls{0};
  void Collect(expo::Sink&) const override { ++calls; }
};

struct Fixture {
  // Declaration order matters: members are initialised from top to bottom, and the server below
  // takes promReg, which must exist by then.
  std::shared_ptr<Counting> counting = std::make_shared<Counting>();
  std::shared_ptr<expo::Gatherer> promReg = std::make_shared<expo::Gatherer>();
  Server s{"quillstat", "1.0.0", promReg, Collectors{std::make_shared<collect::Registry>(), nullptr, ""},
           std::make_shared<ShutdownSignal>()};
  Fixture() {
    // The collector goes into a registry of its own, bound to the gatherer the server holds; the
    // registry passed in Collectors stays empty. A refusal is reported with ADD_FAILURE because
    // the ASSERT macros return from the function, which a constructor does not allow.
    auto reg = std::make_shared<collect::Registry>();
    reg->Register(counting);
    if (!collect::RegisterPrometheus(*promReg, reg)) ADD_FAILURE() << "registration refused";
  }
  std::unique_ptr<http::ResponseWriter> Scrape() {
    auto w = std::make_unique<http::ResponseWriter>();
    s.ServeHTTP(*w, http::Request::Make("GET", "/metrics"));
    return w;
  }
};

TEST(Server, MiddlewareThatFailsEndsTheRequestWithItsOwnReply) {
  Fixture f;
  int later = 0;
  // The text of c.error becomes the body of the 403 reply.
  f.s.Use({[](http::MiddlewareContext& c) {
             c.error = Error("no entry");
             c.Fail(403);
           },
           [&](http::MiddlewareContext&) { ++later; }});
  auto w = f.Scrape();
  EXPECT_EQ(w->StatusCode(), 403);
  EXPECT_EQ(w->Body(), "no entry");
  EXPECT_EQ(w->SentHeader().Get("Content-Type"), "text/html");
  EXPECT_EQ(later, 0);
  EXPECT_EQ(f.counting->calls.load(), 0);
}

TEST(Server, PassingMiddlewareRunInOrderThenTheScrape) {
  Fixture f;
  std::vector<int> order;
  f.s.Use(
      {[&](http::MiddlewareContext&) { order.push_back(1); }, [&](http::MiddlewareContext&) { order.push_back(2); }});
  auto w = f.Scrape();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(w->StatusCode(), 200);
  EXPECT_EQ(w->SentHeader().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(f.counting->calls.load(), 1);
}

// The middleware list is built by Use and run as it stands: a scrape copies
// none of its middleware, and a later Use keeps what was there.
TEST(Server, ScrapesRunTheMiddlewareWithoutCopyingIt) {
  // A middleware that counts its copies and its calls.
  struct counted {
    std::shared_ptr<int> copies, calls;
    counted(std::shared_ptr<int> c, std::shared_ptr<int> n) : copies(std::move(c)), calls(std::move(n)) {}
    // Only the copy constructor counts; moves are free. The tallies are shared pointers, so every
    // copy adds to the same two numbers.
    counted(const counted& o) : copies(o.copies), calls(o.calls) { ++*copies; }
    counted(counted&&) = default;
    void operator()(http::MiddlewareContext&) const { ++*calls; }
  };
  Fixture f;
  auto copies = std::make_shared<int>(0), calls = std::make_shared<int>(0);
  f.s.Use({counted(copies, calls)});
  f.s.Use({counted(copies, calls)});
  // Read after both Use calls, so copies made while building the list are not held against the
  // scrapes. Two middleware over three scrapes give the 6 calls expected below.
  const int copiesBefore = *copies;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Scrape()->StatusCode(), 200);
  EXPECT_EQ(*calls, 6);
  EXPECT_EQ(*copies, copiesBefore);
}

TEST(Ratelimit, RefusesWith429OnceTheBucketIsEmpty) {
  Fixture f;
  // Time stands still: the bucket never refills during the test.
  auto lim = ratelimit::NewRateLimiter(Duration{kHour}, 2, std::make_shared<testsupport::FakeClock>());
  ASSERT_TRUE(lim.has_value());
  // With room for 2 and a clock that stands still, the first two scrapes pass and the third is
  // refused.
  f.s.Use({Ratelimit(*lim, Duration{kHour}, 2)});
  EXPECT_EQ(f.Scrape()->StatusCode(), 200);
  EXPECT_EQ(f.Scrape()->StatusCode(), 200);
  auto w = f.Scrape();
  EXPECT_EQ(w->StatusCode(), 429);
  EXPECT_EQ(w->Body(), "rate limited");
  EXPECT_EQ(w->SentHeader().Get("Content-Type"), "text/html");
  EXPECT_EQ(f.counting->calls.load(), 2);  // the refused scrape gathered nothing
}

TEST(Ratelimit, WithoutALimiterEveryRequestPasses) {
  Fixture f;
  f.s.Use({Ratelimit(nullptr, Duration{0}, 0)});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Scrape()->StatusCode(), 200);
}

}  // namespace
}  // namespace quill::app
