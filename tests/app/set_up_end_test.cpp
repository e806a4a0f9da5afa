// A start that ends before serving: set-up returns why, and the process
// goes on (the entry routine alone ends it). The command line's own end
// writes its text itself; a fatal error and a failed step leave theirs to
// the entry routine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/server.h"
#include "app/signals.h"
#include "collect/registry.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quill::app {
namespace {

namespace fs = std::filesystem;

// The servers the tests made, kept for the life of the process as the
// service keeps its own.
std::vector<Server*>& Kept() {
  static auto* kept = new std::vector<Server*>;
  return *kept;
}

struct Case {
  const char* name;
  std::vector<std::string> words;  // after the program name and --config
  std::string config;              // after the log section
  EarlyEnd::Kind kind;
  int status;
  std::string error;   // a part of the error's text; empty: no text
  std::string output;  // what the start wrote on standard error, from its start
};

TEST(SetUpEnd, SetUpSaysWhyTheStartEndsAndLeavesTheEndToItsCaller) {
  // The bad word first: a set-up that ended the process itself would end
  // this test with a failing status.
  const Case cases[] = {
      {"a bad word",
       {"--bogus"},
       "",
       EarlyEnd::Kind::Told,
       1,
       "",
       "quillstat: error: unknown long flag '--bogus', try --help\n"},
      {"help", {"--help"}, "", EarlyEnd::Kind::Told, 0, "", "usage: quillstat [<flags>]\n"},
      {"a bad extensions section", {}, "extensions:\n  bogus: 1\n", EarlyEnd::Kind::Fatal, 1, "extensions.bogus", ""},
      {"protection that cannot be had",
       {},
       "extensions:\n  web_config_file: /nonexistent/web.yml\n",
       EarlyEnd::Kind::Fatal,
       1,
       "/nonexistent/web.yml",
       ""},
      {"a metrics path taken by the health endpoint",
       {},
       "metricsPath: /healthz\n",
       EarlyEnd::Kind::Failed,
       1,
       "invalid metrics path \"/healthz\"",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
    std::ofstream(dir / "quillstat.yaml") << "address: 127.0.0.1\nport: 0\nlog:\n  level: info\n"
                                          << "  log_path: " << (dir / "quillstat.log").string() << "\n"
                                          << tc.config;
    auto out = std::make_shared<testsupport::CaptureWriter>();
    auto err = std::make_shared<testsupport::CaptureWriter>();
    log::SetStandardStreamsForTest(out, err);
    log::InitDefaultLog();
    auto* server =
        new Server("quillstat", "1.0.0", std::make_shared<expo::Gatherer>(),
                   Collectors{std::make_shared<collect::Registry>(), nullptr, ""}, std::make_shared<ShutdownSignal>());
    Kept().push_back(server);

    std::vector<std::string> words = {"quillstat", "--config", (dir / "quillstat.yaml").string()};
    words.insert(words.end(), tc.words.begin(), tc.words.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    CommandLine cl(static_cast<int>(argv.size()), argv.data());
    cl.DeclareServerOptions();

    // The parser writes to the process's standard error itself.
    ::testing::internal::CaptureStderr();
    const SetUpResult st = server->SetUp(cl);
    const std::string written = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, tc.kind);
    EXPECT_EQ(st.error().status, tc.status);
    if (tc.error.empty()) {
      EXPECT_EQ(st.error().error.What(), "");
    } else {
      EXPECT_NE(st.error().error.What().find(tc.error), std::string::npos) << st.error().error.What();
    }
    EXPECT_EQ(written.substr(0, tc.output.size()), tc.output);
    if (tc.output.empty()) {
      EXPECT_EQ(written, "");
    }
    log::ResetForTest();
    log::SetStandardStreamsForTest(nullptr, nullptr);
  }
}

}  // namespace
}  // namespace quill::app
