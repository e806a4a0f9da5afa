// The texts of /proc the process collector reads: each value from its
// field, whatever the command name holds, and nothing from a text cut short.
#include "collect/process_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quill::collect {
namespace {

// Fields 3 to 24 of a stat line after the command name: utime (14) 250,
// stime (15) 150, starttime (22) 1000, vsize (23) 8192000, rss (24) 300.
constexpr const char* kTail = " S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 1 0 1000 8192000 300 18446744073709551615";

TEST(ProcessStat, FieldsAfterTheCommandName) {
  struct Case {
    const char* head;
  };
  for (const Case& c : {Case{"42 (quillstat)"}, Case{"42 (a b) (c))"}, Case{"42 ()"}}) {
    SCOPED_TRACE(c.head);
    ProcessStat s = ParseProcessStat(std::string(c.head) + kTail + "\n", 100, 4096);
    ASSERT_TRUE(s.ok);
    EXPECT_DOUBLE_EQ(s.cpuSeconds, 4);
    EXPECT_DOUBLE_EQ(s.startTicks, 1000);
    EXPECT_DOUBLE_EQ(s.virtualBytes, 8192000);
    EXPECT_DOUBLE_EQ(s.residentBytes, 300.0 * 4096);
  }
}

TEST(ProcessStat, TextCutShortGivesNothing) {
  for (const char* text : {"", "42 quillstat S 1", "42 (quillstat) S 1 2 3", "42 (x) S 1 2 3 4 5 6 7 8 9 10 x 150"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseProcessStat(text, 100, 4096).ok);
  }
}

TEST(ProcessStat, BootTimeAndMaxFds) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_LT(ParseBootTime("cpu 1 2 3\n"), 0);
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n";
  EXPECT_EQ(ParseMaxFds(limits), 1024);
  EXPECT_TRUE(std::isinf(ParseMaxFds("Max open files            unlimited            unlimited            files\n")));
  EXPECT_LT(ParseMaxFds("Max processes 5 5 processes\n"), 0);
}

}  // namespace
}  // namespace quill::collect
