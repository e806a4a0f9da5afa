// Giving start-up memory back keeps the process whole: the pages it drops
// are read again from their files, and no relocated or written page is lost.
#include "base/memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quill {
namespace {

TEST(ReleaseStartupMemory, ProcessGoesOnAsBefore) {
  std::vector<std::string> kept;
  for (int i = 0; i < 1000; ++i) kept.push_back("value " + std::to_string(i) + std::string(40, 'x'));
  static const char* const kTable[] = {"alpha", "beta", "gamma"};  // relocated read-only data
  for (int round = 0; round < 2; ++round) {
    ReleaseStartupMemory();
    // Library calls through the relocated tables, and data made before.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %.3f %d", kTable[round + 1], std::sqrt(2.0), round);
    EXPECT_EQ(std::string(buf), std::string(kTable[round + 1]) + " 1.414 " + std::to_string(round));
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(kept[static_cast<size_t>(i)], "value " + std::to_string(i) + std::string(40, 'x'));
  }
}

}  // namespace
}  // namespace quill
