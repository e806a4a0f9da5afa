#include "app/scrape_deadline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quill::app {
namespace {

TEST(ScrapeDeadlineTest, TimeoutLessTheMargin) {
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  struct row {
    const char* header;
    int64_t marginMs;
    std::optional<int64_t> wantMs;  // after start; none: no deadline
  };
  const row rows[] = {
      {"10", 500, 9000},  // a tenth of 10 s is more than the margin
      {"10", 2000, 8000},
      {"1", 500, 500},
      {"0.5", 0, 450},  // the margin is never below a tenth of the timeout
      {"20", 1000, 18000},
      {" 2.5 ", 250, 2250},
      {"0.2", 500, 0},  // a margin beyond the timeout leaves nothing to wait for
      {"", 500, std::nullopt},
      {"0", 500, std::nullopt},
      {"-1", 500, std::nullopt},
      {"nan", 500, std::nullopt},
      {"inf", 500, std::nullopt},
      {"86399", 500, 77759100},  // the longest timeout is below a day
      {"86399.999", 500, 77759999},
      {"86400", 500, std::nullopt},
      {"1e9", 500, std::nullopt},
      {"10s", 500, std::nullopt},
      {"0x10", 500, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.header + "\"");
    auto got = ScrapeDeadline(r.header, Duration{r.marginMs * kMillisecond}, start);
    if (!r.wantMs) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*got - start).count(), *r.wantMs);
    }
  }
}

}  // namespace
}  // namespace quill::app
