#include "app/server.h"
#include "app/systemd.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/memory.h"
#include "base/timefmt.h"
#include "config/service_config.h"
#include "log/bytesize.h"
#include "log/filerotator.h"
#include "log/log.h"

namespace quill::app {

void Server::PrintVersion() { log::Infof("%s version: %s\n", Name, Version); }

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal->Close(); });
}

void Server::Use(std::vector<http::HandlerFunc> fns) {
  for (auto& f : fns) handlers.push_back(std::move(f));
}

Status Server::SetUp() {
  // The command line: help or a bad command line end the process in there.
  if (parse) parse();

  (void)loadConfig();

  if (auto st = setupLog(); !st) {
    log::Errorf("SetUp error: %v", st.error());
    return st;
  }
  if (auto st = setupHttpServer(); !st) {
    log::Errorf("SetUp error: %v", st.error());
    return st;
  }

  if (auto st = config::Unpack(options->configPath, ExporterConfig); !st) {
    log::Log(log::Level::Error, "Failed to unpack config: ", st.error());
    log::Log(log::Level::Info, "Use default config");
  }
  if (!options->scrapeUri.empty()) {
    log::Log(log::Level::Info, "Using command-line parameters to override configuration parameters");
    ExporterConfig.ScrapeUri = options->scrapeUri;
  }
  return {};
}

Status Server::loadConfig() {
  config::LoadServiceConfig(options->configPath, CommonConfig);
  // A bad extensions section was written on purpose: end the start rather
  // than run without what the operator asked for.
  auto ext = config::LoadExtensions(options->configPath);
  if (!ext) Fatal(ext.error().What());
  ExtConfig = *ext;
  return {};
}

Status Server::setupLog() {
  const auto& lc = CommonConfig.Logging;
  auto size = log::ParseByteSize(lc.MaxSize);
  if (!size) {
    log::Errorf("Parsing log size failed: %v", size.error());
    return Unexpected(size.error());
  }
  // A size beyond the signed 64-bit range means "never rotate by size".
  auto rotator = log::NewFileRotator(lc.LogPath, log::SizeLimit(*size), lc.MaxAge);
  log::Init(rotator, lc.Level);
  return {};
}

Status Server::Run() {
  // The signals are caught before the watcher thread starts and before
  // anything listens, so that a stop asked for once the port is open is
  // always a graceful one.
  CatchSignals();
  std::thread watcher([this] { HandleSignals([this] { Exit(); }); });
  watcher.detach();
  log::Infof("%s sucessfully setup. SetUp running.", Name);
  log::Infof("Runing  %s", Name);
  // The service manager hears of readiness once the port accepts.
  auto st = server->Listen();
  if (st) {
    NotifyReady();
    st = server->Serve();
  }
  // The server was shut down: the normal end of serving.
  if (st || st.error() == http::ErrServerClosed()) return {};
  log::Errorf("ListenAndServe Error: %s\n", st.error());
  return st;
}

void Server::Stop() {
  NotifyStopping();
  log::Log(log::Level::Info, "Stopping Server");
  log::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(1000000000);
  if (!server) {
    log::Log(log::Level::Info, "Server gracefully stopped");
    return;
  }
  auto st = server->Shutdown(deadline);
  if (st) {
    log::Log(log::Level::Info, "Server gracefully stopped");
  } else if (std::chrono::steady_clock::now() >= deadline) {
    log::Log(log::Level::Warn, "Server shutdown timed out");
  } else {
    log::Errorf("Server Shutdown Error: %s", st.error());
  }
}

Status Run(const std::string& name, const std::string& versionIn, ParseFn parse, const Options& options,
           std::shared_ptr<collect::Registry> collectors) {
  log::InitDefaultLog();
  std::string version = versionIn.empty() ? "1.0.0" : versionIn;
  auto promReg = std::make_shared<expo::Registry>();
  auto exitSignal = std::make_shared<ShutdownSignal>();

  // Never destroyed: a scrape cut off by the stop deadline may still be
  // gathering through the server object, its registry and the collectors
  // when the entry routine returns, so all that it can reach lives until the
  // process ends.
  auto* s = new Server();
  s->Name = name;
  s->Version = version;
  s->CommonConfig = config::DefaultServiceConfig();
  s->promReg = promReg;
  s->ExitSignal = exitSignal;
  s->parse = std::move(parse);
  s->options = &options;
  s->collectors = std::move(collectors);

  s->PrintVersion();
  if (auto st = s->SetUp(); !st) {
    log::Errorf("SetUp error: %v", st.error());
    return st;
  }
  // Reading the configuration (a large one above all) leaves much freed
  // memory in the heap, and start-up code is not run again; give both back
  // to the system before serving.
  ReleaseStartupMemory();

  // The server task: listen and serve, record a failure, then request the
  // stop either way.
  std::thread serverTask([s] {
    auto st = s->Run();
    if (!st) {
      log::Errorf("Run error: %v", st.error());
      s->Error = st.error();
    }
    s->Exit();
  });
  serverTask.detach();

  s->ExitSignal->Wait();
  s->Stop();
  log::Log(log::Level::Info, "Exit exporter server completed");
  // Closing the signal happened after the server task stored its failure.
  if (s->Error) return Unexpected(*s->Error);
  return {};
}

}  // namespace quill::app
