// The system's thread factory: the routine runs on a thread of its own,
// called by the name given (cut to what the system keeps).
#include "base/thread_factory.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/thread_factory.h"

namespace quill {
namespace {

TEST(ThreadFactory, NamesAndStartsEachThread) {
  struct tc {
    std::string name;
    std::string shown;
  };
  // Linux keeps 15 bytes of a thread's name plus a null, so the second name just fits and the
  // third is cut to a-name-of-more-.
  const tc cases[] = {
      {"mem-trim", "mem-trim"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-name-of-more-than-fifteen-bytes", "a-name-of-more-"},
  };
  for (const tc& c : cases) {
    // The routine writes both without a lock; the Join below orders those writes before the checks
    // read them.
    std::string shown;
    std::thread::id ranOn;
    Thread t = SystemThreads()->CreateThread(c.name, [&] {
      char buf[16] = {};
      if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) shown = buf;
      ranOn = std::this_thread::get_id();
    });
    ASSERT_TRUE(t.Joinable());
    // Read before Join, while the thread is still joinable.
    const std::thread::id id = t.Id();
    t.Join();
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(ranOn, id) << c.name;
    EXPECT_NE(ranOn, std::this_thread::get_id()) << c.name;
  }
}

TEST(ThreadFactory, TheTestFactoryRecordsWhatItStarted) {
  testsupport::RecordingThreadFactory threads;
  int ran = 0;
  for (const char* name : {"one", "two", "one"}) {
    // Each thread is joined before the next one starts, so ran can be a plain int.
    Thread t = threads.CreateThread(name, [&ran] { ++ran; });
    t.Join();
  }
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(threads.Names(), (std::vector<std::string>{"one", "two", "one"}));
  EXPECT_EQ(threads.Started("one"), 2u);
}

}  // namespace
}  // namespace quill
