#include "base/fileread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace quill {
namespace {

using testsupport::TempDir;

// Sizes around the first read and around the cap: a file of exactly the cap
// is read, one byte more is refused, and the buffer is reused.
TEST(ReadToEnd, ReadsWholeFilesUpToTheCap) {
  TempDir dir;
  struct tc {
    size_t size;
    size_t maxSize;
    bool ok;
  };
  const std::vector<tc> cases = {
      {0, 10, true},
      {1, 10, true},
      {10, 10, true},
      {11, 10, false},
      {4095, 100000, true},
      {4096, 100000, true},
      {4097, 100000, true},
      {100000, 100000, true},
      {100001, 100000, false},
      {4096, 4095, false},
      {5000, 4097, false},
      {300000, 1 << 20, true},
      // A small file after a large one, in the buffer the large one left;
      // a cap of exactly the first chunk.
      {3, 10, true},
      {4096, 4096, true},
      {4097, 4096, false},
      {8193, 1 << 20, true},
  };
  std::string out = "left over";
  for (const tc& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, at most " << c.maxSize);
    std::string content(c.size, 'x');
    for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.Write("f", content);
    auto fd = OpenForRead(path);
    ASSERT_TRUE(fd);
    Status st = ReadToEnd(fd->get(), path, c.maxSize, out);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, content);
    } else {
      EXPECT_EQ(st.error().What(), "read " + path + ": file too large");
      EXPECT_EQ(out, "");
    }
  }
}

// A chunk at a time: every byte once and in order, no chunk larger than
// kReadChunk, an early stop when the reader has had enough, and a failed read
// in the system's words.
TEST(ReadChunks, HandsOverEveryByteInBoundedChunks) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, kReadChunk, kReadChunk + 1, 3 * kReadChunk + 5}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.Write("f", content);
    auto fd = OpenForRead(path);
    ASSERT_TRUE(fd);
    std::string got;
    size_t chunks = 0;
    Status st = ReadChunks(fd->get(), path, [&](std::string_view chunk) {
      EXPECT_FALSE(chunk.empty());
      EXPECT_LE(chunk.size(), kReadChunk);
      got.append(chunk);
      ++chunks;
      return true;
    });
    EXPECT_TRUE(st);
    EXPECT_EQ(got, content);
    EXPECT_GE(chunks, (size + kReadChunk - 1) / kReadChunk);
  }

  const std::string path = dir.Write("long", std::string(3 * kReadChunk, 'y'));
  auto fd = OpenForRead(path);
  ASSERT_TRUE(fd);
  size_t calls = 0;
  EXPECT_TRUE(ReadChunks(fd->get(), path, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);

  auto folder = OpenForRead(dir.path());
  ASSERT_TRUE(folder);
  calls = 0;
  Status st = ReadChunks(folder->get(), dir.path(), [&](std::string_view) { return ++calls > 0; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "read " + dir.path() + ": is a directory");
  EXPECT_EQ(calls, 0u);
}

TEST(ReadToEnd, AnEndlessFileIsRefusedAtTheCap) {
  if (::access("/dev/zero", R_OK) != 0) GTEST_SKIP() << "no /dev/zero";
  auto fd = OpenForRead("/dev/zero");
  ASSERT_TRUE(fd);
  std::string out;
  Status st = ReadToEnd(fd->get(), "/dev/zero", 100000, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "read /dev/zero: file too large");
}

// A non-blocking pipe with nothing in it yet: without a say the read fails
// with the system's text; the caller's say either reads again or ends the
// read with its own error.
TEST(ReadToEnd, ANotReadyReadIsTheCallersToDecide) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  const UniqueFd reader(p[0]);
  UniqueFd writer(p[1]);
  ASSERT_EQ(::write(writer.get(), "12", 2), 2);

  std::string out;
  Status st = ReadToEnd(reader.get(), "/p", 100, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "read /p: resource temporarily unavailable");

  ASSERT_EQ(::write(writer.get(), "34", 2), 2);
  std::vector<size_t> asked;
  st = ReadToEnd(reader.get(), "/p", 100, out, [&](size_t got) -> Status {
    asked.push_back(got);
    if (asked.size() == 1) {
      // More comes, then the writer goes: the next read sees the end.
      EXPECT_EQ(::write(writer.get(), "56", 2), 2);
      writer = UniqueFd();
      return {};
    }
    return Unexpected(Error("unexpected"));
  });
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(out, "3456");
  EXPECT_EQ(asked, std::vector<size_t>{2});

  int q[2];
  ASSERT_EQ(::pipe2(q, O_NONBLOCK | O_CLOEXEC), 0);
  const UniqueFd silentReader(q[0]), silentWriter(q[1]);
  ASSERT_EQ(::write(silentWriter.get(), "7", 1), 1);
  st = ReadToEnd(silentReader.get(), "/q", 100, out,
                 [](size_t got) -> Status { return Unexpected(Error("gave up after " + std::to_string(got))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "gave up after 1");
  EXPECT_EQ(out, "");
}

// A first read that comes up short (a pipe whose writer writes in two
// steps) is no end: the reader reads on until the writer has gone.
TEST(ReadToEnd, AShortFirstReadIsReadOnToTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const UniqueFd reader(p[0]);
  UniqueFd writer(p[1]);
  ASSERT_EQ(::write(writer.get(), "12", 2), 2);
  std::string out;
  Status st;
  std::thread read([&] { st = ReadToEnd(reader.get(), "/p", 100, out); });
  // Once the first part is taken, the rest comes and the writer goes.
  EXPECT_TRUE(testsupport::Eventually([&] {
    int left = -1;
    return ::ioctl(reader.get(), FIONREAD, &left) == 0 && left == 0;
  }));
  EXPECT_EQ(::write(writer.get(), "34\n", 3), 3);
  writer = UniqueFd();
  read.join();
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(out, "1234\n");
}

TEST(OpenAt, OpensRelativeToADirectoryOrSaysWhyNot) {
  TempDir dir;
  dir.Write("f", "x");
  const UniqueFd d = OpenAt(AT_FDCWD, dir.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(d.get(), 0);
  UniqueFd f = OpenAt(d.get(), "f", O_RDONLY);
  ASSERT_GE(f.get(), 0);
  EXPECT_TRUE(::fcntl(f.get(), F_GETFD) & FD_CLOEXEC);
  const int fd = f.get();
  UniqueFd moved = std::move(f);
  EXPECT_EQ(f.get(), -1);
  EXPECT_EQ(moved.get(), fd);

  errno = 0;
  const UniqueFd none = OpenAt(d.get(), "none", O_RDONLY);
  EXPECT_EQ(none.get(), -1);
  EXPECT_EQ(errno, ENOENT);
  auto missing = OpenForRead(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + (dir / "none") + ": no such file or directory");
}

}  // namespace
}  // namespace quill
