// Running a test body as an unprivileged user, so that permission checks
// bind where the tests run as root.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quill::testing {

// The user and group "nobody".
inline constexpr uid_t kNobody = 65534;

// Runs body directly when the process is not root. As root, hands the given
// paths (with their content) to nobody, then runs body in a forked child that
// has dropped to nobody's user and group (and no supplementary groups); the
// child's failures are printed as they happen and fail the test here.
inline void AsUnprivileged(const std::function<void()>& body, const std::vector<std::string>& ownPaths = {}) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  for (const std::string& p : ownPaths) {
    ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p << ": " << std::strerror(errno);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path() << ": " << std::strerror(errno);
    }
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
      std::fflush(nullptr);
      ::_exit(2);
    }
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run as nobody failed (its failures are printed above), status " << status;
}

}  // namespace quill::testing
