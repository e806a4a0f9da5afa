// The stop sequence and the signal catching, below the real binary: a
// server on an ephemeral loopback port with its log in a temporary folder,
// ended by a real signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/options.h"
#include "app/server.h"
#include "app/signals.h"
#include "collect/registry.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/thread_factory.h"
#include "support/wait.h"

namespace quill::app {
namespace {

namespace fs = std::filesystem;

using testsupport::Eventually;

// What the logger writes to standard output and standard error.
using Capture = testsupport::CaptureWriter;

// A collector whose Collect waits until it is released: a scrape in flight
// for as long as a test wants.
struct Held : expo::Collector {
  const std::shared_ptr<testsupport::Gate> entered = std::make_shared<testsupport::Gate>();
  const std::shared_ptr<testsupport::Gate> release = std::make_shared<testsupport::Gate>();
  void Collect(expo::Sink&) const override {
    entered->Open();
    release->Wait();
  }
};

// (level, message) of each line of the log file.
std::vector<std::pair<std::string, std::string>> Entries(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string line; std::getline(in, line);) {
    auto close = line.find(']');
    auto msg = line.find("]:  ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || msg == std::string::npos) continue;
    out.emplace_back(line.substr(1, close - 1), line.substr(msg + 4));
  }
  return out;
}

// The messages of entries, in order, that are among `wanted`.
std::vector<std::string> Among(const std::vector<std::pair<std::string, std::string>>& entries,
                               const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    for (const auto& w : wanted) {
      if (e.second == w) out.push_back(e.first + " " + e.second);
    }
  }
  return out;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One service run: its folder, its configuration, its server.
// The servers the tests made, kept for the life of the process as the
// service keeps its own (and so reachable, not leaked, to a leak checker).
std::vector<Server*>& Kept() {
  static auto* kept = new std::vector<Server*>;
  return *kept;
}

struct Service {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path logFile;
  std::shared_ptr<collect::Registry> collectors = std::make_shared<collect::Registry>();
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  std::shared_ptr<Capture> err = std::make_shared<Capture>();
  // Never destroyed, as in the service: a worker cut off by the deadline may
  // still run in it.
  Server* server = nullptr;
  // Starts every thread of the service, and records it.
  std::shared_ptr<testsupport::RecordingThreadFactory> threads =
      std::make_shared<testsupport::RecordingThreadFactory>();

  explicit Service(int port = 0) {
    logFile = dir / "quillstat.log";
    std::ofstream(dir / "quillstat.yaml") << "address: 127.0.0.1\nport: " << port << "\nlog:\n  level: info\n"
                                          << "  log_path: " << logFile.string() << "\n";
    log::SetStandardStreamsForTest(out, err);
    log::InitDefaultLog();
    server = new Server("quillstat", "1.0.0", std::make_shared<expo::Gatherer>(), Collectors{collectors, nullptr, ""},
                        std::make_shared<ShutdownSignal>(), threads);
    Kept().push_back(server);
  }
  ~Service() {
    log::ResetForTest();
    log::SetStandardStreamsForTest(nullptr, nullptr);
  }

  void SetUp() {
    std::string cfg = (dir / "quillstat.yaml").string();
    std::vector<std::string> words = {"quillstat", "--config", cfg};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    CommandLine cl(static_cast<int>(argv.size()), argv.data());
    cl.DeclareServerOptions();
    ASSERT_TRUE(server->SetUp(cl).has_value());
  }

  // Starts the server task and waits until it listens (and so has caught
  // the signals).
  uint16_t Serve() {
    server->StartServerTask();
    EXPECT_TRUE(Eventually([&] { return server->BoundPort() != 0; }));
    return server->BoundPort();
  }
};

const std::vector<std::string> kStopLines = {
    "service received signal: terminated", "Stopping Server",           "Shutting down server...",
    "Server gracefully stopped",           "Server shutdown timed out", "Exit exporter server completed"};

TEST(StopSequence, SignalThenGracefulStopInOrderOnItsStreams) {
  Service svc;
  svc.SetUp();
  svc.Serve();
  ASSERT_EQ(::raise(SIGTERM), 0);
  svc.server->WaitForExit();
  svc.server->Stop();
  EXPECT_TRUE(svc.server->Failure().has_value());
  EXPECT_EQ(svc.out->All(), "Shutting down server...");  // the echo: stdout, no line end
  auto got = Among(Entries(svc.logFile), kStopLines);
  EXPECT_EQ(got, (std::vector<std::string>{"INFO service received signal: terminated", "INFO Stopping Server",
                                           "INFO Shutting down server...", "INFO Server gracefully stopped"}));
}

TEST(StopSequence, TheServiceStartsItsThreadsThroughItsFactory) {
  Service svc;
  svc.SetUp();
  uint16_t port = svc.Serve();
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  ASSERT_EQ(::raise(SIGTERM), 0);
  svc.server->WaitForExit();
  svc.server->Stop();
  // The server task, the signal watcher, the network threads and the worker
  // that ran the scrape.
  EXPECT_EQ(svc.threads->Started("serve"), 1u);
  EXPECT_EQ(svc.threads->Started("signals"), 1u);
  EXPECT_GE(svc.threads->Started("http-io"), 1u);
  EXPECT_EQ(svc.threads->Started("http-worker"), 1u);
}

TEST(StopSequence, AScrapePastTheDeadlineTimesOut) {
  Service svc;
  auto held = std::make_shared<Held>();
  svc.collectors->Register(held);
  svc.SetUp();
  uint16_t port = svc.Serve();
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(held->entered->Wait(std::chrono::seconds(10)));
  ASSERT_EQ(::raise(SIGTERM), 0);
  svc.server->WaitForExit();
  // A short deadline stands in for the second: only its passing matters.
  svc.server->Stop(std::chrono::milliseconds(50));
  auto got = Among(Entries(svc.logFile), kStopLines);
  EXPECT_EQ(got, (std::vector<std::string>{"INFO service received signal: terminated", "INFO Stopping Server",
                                           "INFO Shutting down server...", "WARNING Server shutdown timed out"}));
  held->release->Open();
  ::close(fd);
}

TEST(StopSequence, ListenerFailureIsKeptAndTheStopIsStillGraceful) {
  // The port is taken by a listener of the test's own.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  Service svc(port);
  svc.SetUp();
  svc.server->StartServerTask();
  svc.server->WaitForExit();  // the server task asks for the stop itself
  svc.server->Stop();
  auto failure = svc.server->Failure();
  ASSERT_FALSE(failure.has_value());
  std::string text = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  EXPECT_EQ(failure.error().What(), text);
  auto entries = Entries(svc.logFile);
  // The listener's own line ends in a line feed of its own: its first line
  // is what the file shows as the message.
  auto got = Among(
      entries, {"ListenAndServe Error: " + text, "Run error: " + text, "Stopping Server", "Server gracefully stopped"});
  EXPECT_EQ(got, (std::vector<std::string>{"ERROR ListenAndServe Error: " + text, "ERROR Run error: " + text,
                                           "INFO Stopping Server", "INFO Server gracefully stopped"}));
  // The watcher this run started takes one signal still; give it one so that
  // it leaves no waiter behind for the next test.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : Entries(svc.logFile)) {
      if (e.second == "service received signal: interrupt") return true;
    }
    return false;
  }));
  ::close(blocker);
}

TEST(Signals, EachCaughtSignalEndsOneWatcherWithItsDescription) {
  struct Case {
    int sig;
    std::string line;
  };
  for (const Case& c :
       {Case{SIGTERM, "service received signal: terminated"}, Case{SIGINT, "service received signal: interrupt"}}) {
    SCOPED_TRACE(c.line);
    auto err = std::make_shared<Capture>();
    log::SetStandardStreamsForTest(nullptr, err);
    log::InitDefaultLog();
    ASSERT_TRUE(CatchSignals());
    ShutdownSignal done;
    int calls = 0;
    std::thread watcher([&] {
      HandleSignals([&] {
        ++calls;
        done.Close();
      });
    });
    ASSERT_EQ(::raise(c.sig), 0);
    done.Wait();
    watcher.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err->All(), "level=info msg=\"" + c.line + "\"\n");
    log::ResetForTest();
    log::SetStandardStreamsForTest(nullptr, nullptr);
  }
}

TEST(Signals, DescriptionsAreTheConventionalOnes) {
  EXPECT_STREQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_STREQ(SignalDescription(SIGTERM), "terminated");
}

}  // namespace
}  // namespace quill::app
