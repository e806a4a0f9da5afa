#include "app/server.h"
#include "app/fatal.h"
#include "app/systemd.h"
#include "app/web_protection.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fdio.h"
#include "base/memory.h"
#include "base/trimmer.h"
#include "collect/file_collector.h"
#include "collect/helpers.h"
#include "config/service_config.h"
#include "log/bytesize.h"
#include "log/filerotator.h"
#include "log/log.h"

namespace quill::app {

Server::Server(std::string name, std::string version, std::shared_ptr<expo::Gatherer> registry, Collectors collectors,
               std::shared_ptr<ShutdownSignal> exitSignal, std::shared_ptr<ThreadFactory> threads,
               std::shared_ptr<const Clock> clock)
    : name_(std::move(name)),
      version_(std::move(version)),
      threads_(threads ? std::move(threads) : SystemThreads()),
      clock_(clock ? std::move(clock) : SystemClock()),
      commonConfig_(config::DefaultServiceConfig()),
      promReg_(std::move(registry)),
      collectors_(std::move(collectors)),
      exitSignal_(std::move(exitSignal)) {}

void Server::PrintVersion() { log::Infof("%s version: %s\n", name_, version_); }

void Server::Exit() {
  std::call_once(exitOnce_, [this] { exitSignal_->Close(); });
}

void Server::WaitForExit() { exitSignal_->Wait(); }

Status Server::Failure() const {
  if (error_) return Unexpected(*error_);
  return {};
}

uint16_t Server::BoundPort() const { return server_ ? server_->BoundPort() : 0; }

void Server::Use(std::vector<http::Middleware> fns) { middleware_ = middleware_.With(std::move(fns)); }

SetUpResult Server::SetUp(CommandLine& commandLine) {
  // The command line: help or a bad command line end the start, once the
  // parser has written them.
  if (std::optional<int> status = commandLine.Parse()) return EndStart(EarlyEnd::Kind::Told, Error(), *status);
  options_ = commandLine.Values();

  if (auto st = loadConfig(); !st) return EndStart(EarlyEnd::Kind::Fatal, st.error());

  if (auto st = setupLog(); !st) {
    log::Errorf("SetUp error: %v", st.error());
    return EndStart(EarlyEnd::Kind::Failed, st.error());
  }
  if (auto st = setupHttpServer(); !st) {
    if (st.error().kind == EarlyEnd::Kind::Failed) log::Errorf("SetUp error: %v", st.error().error);
    return st;
  }

  if (auto st = config::Unpack(options_.configPath, exporterConfig_); !st) {
    log::Log(log::Level::Error, "Failed to unpack config: ", st.error());
    log::Log(log::Level::Info, "Use default config");
  }
  if (!options_.scrapeUri.empty()) {
    log::Log(log::Level::Info, "Using command-line parameters to override configuration parameters");
    exporterConfig_.ScrapeUri = options_.scrapeUri;
  }
  // The helper threads of the file collectors; they start with the first
  // large scrape.
  helpers_ = std::make_shared<collect::HelperPool>(collect::HelperPool::DefaultSize(), threads_);
  if (collectors_.files) collectors_.files->ReadWith(helpers_);
  if (extensions_.LogReadErrorsOnChange && collectors_.files) collectors_.files->LogReadErrorsOnChange();
  if (extensions_.ReloadOnSighup && collectors_.files) {
    reload_ =
        std::make_unique<CollectorReload>(collectors_.registry, collectors_.files, collectors_.configPath, helpers_);
    reload_->TakeClashes(extensions_.DropBadSeries);
    if (extensions_.StatusMetrics) collectors_.registry->Register(reload_->StatusCollector());
  }
  return {};
}

Status Server::loadConfig() {
  config::LoadServiceConfig(options_.configPath, commonConfig_);
  // A bad extensions section was written on purpose: end the start rather
  // than run without what the operator asked for.
  auto ext = config::LoadExtensions(options_.configPath);
  if (!ext) return Unexpected(ext.error());
  extensions_ = *ext;
  // Asked-for protection that cannot be had ends the start: serving without
  // it would be a silent downgrade.
  if (!extensions_.WebConfigFile.empty()) {
    auto web = LoadWebProtection(extensions_.WebConfigFile, clock_);
    if (!web) return Unexpected(web.error());
    tls_ = std::move(web->tls);
    auth_ = std::move(web->auth);
  }
  return {};
}

Status Server::setupLog() {
  const auto& lc = commonConfig_.Logging;
  auto size = log::ParseByteSize(lc.MaxSize);
  if (!size) {
    log::Errorf("Parsing log size failed: %v", size.error());
    return Unexpected(size.error());
  }
  // A size beyond the signed 64-bit range means "never rotate by size".
  auto rotator = log::NewFileRotator(lc.LogPath, log::SizeLimit(*size), lc.MaxAge);
  // Asked for, every entry of the file also goes to standard error, in the
  // file's layout, for a journal to keep.
  log::SetCopyToStandardError(extensions_.LogToStderr);
  log::Init(rotator, lc.Level);
  return {};
}

Status Server::ListenAndServe() {
  // The signals are caught before the watcher thread starts and before
  // anything listens, so that a stop asked for once the port is open is
  // always a graceful one.
  std::function<void()> hangup;
  if (reload_) hangup = [this] { (void)reload_->Reload(); };
  CatchSignals(static_cast<bool>(hangup));
  threads_->CreateThread("signals", [this, hangup] { HandleSignals([this] { Exit(); }, hangup); }).Detach();
  // Both texts as the contract spells them ("sucessfully", "Runing" and its
  // two blanks): users' log filters match them. Do not mend.
  log::Infof("%s sucessfully setup. SetUp running.", name_);
  log::Infof("Runing  %s", name_);
  // The service manager hears of readiness once the port accepts.
  auto st = server_->Listen();
  if (st) {
    NotifyReady();
    st = server_->Serve();
  }
  // The server was shut down: the normal end of serving.
  if (st || st.error() == http::ErrServerClosed()) return {};
  log::Errorf("ListenAndServe Error: %s\n", st.error());
  return st;
}

void Server::StartServerTask() {
  // Listen and serve, record a failure, then request the stop either way.
  threads_
      ->CreateThread("serve",
                     [this] {
                       auto st = ListenAndServe();
                       if (!st) {
                         log::Errorf("Run error: %v", st.error());
                         error_ = st.error();
                       }
                       Exit();
                     })
      .Detach();
}

void Server::Stop(std::chrono::nanoseconds deadlineAfter) {
  NotifyStopping();
  log::Log(log::Level::Info, "Stopping Server");
  log::LogOutput("Shutting down server...");
  const int64_t deadline = clock_->SteadyNs() + deadlineAfter.count();
  if (!server_) {
    log::Log(log::Level::Info, "Server gracefully stopped");
    return;
  }
  // The wait for the connections is the kernel's, on the steady clock's
  // scale (which the system clock's steady reading is): the clock gives the
  // deadline and decides whether it passed, the wait itself stays real.
  auto st = server_->Shutdown(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  if (st) {
    log::Log(log::Level::Info, "Server gracefully stopped");
  } else if (clock_->SteadyNs() >= deadline) {
    log::Log(log::Level::Warn, "Server shutdown timed out");
  } else {
    log::Errorf("Server Shutdown Error: %s", st.error());
  }
}

namespace {

// A failure that ends the service, on a line of its own on standard error;
// the exit status is then 1.
int failed(const Error& error) {
  // A closed or broken stream loses the line; the status stands.
  (void)WriteAll(STDERR_FILENO, error.What() + "\n");
  return 1;
}

// Says what is left to say of a start that ends before serving; returns the
// status to exit with.
int endOfStart(const EarlyEnd& end) {
  switch (end.kind) {
    case EarlyEnd::Kind::Told: return end.status;
    case EarlyEnd::Kind::Fatal: WriteFatalLine(end.error.What()); return 1;
    case EarlyEnd::Kind::Failed:
      // The contract logs a failed set-up twice: once where it failed, once
      // here. Keep both.
      log::Errorf("SetUp error: %v", end.error);
      return failed(end.error);
  }
  return 1;
}

}  // namespace

int Run(const std::string& name, const std::string& version, CommandLine& commandLine, Collectors collectors) {
  log::InitDefaultLog();
  // Never destroyed: a scrape cut off by the stop deadline may still be
  // gathering through the server object, its registry and the collectors
  // when the entry routine returns, so all that it can reach lives until the
  // process ends.
  // The one factory that starts every thread of the service.
  const std::shared_ptr<ThreadFactory> threads = SystemThreads();
  auto* s = new Server(name, version.empty() ? std::string(kVersion) : version, std::make_shared<expo::Gatherer>(),
                       std::move(collectors), std::make_shared<ShutdownSignal>(), threads);
  s->PrintVersion();
  if (auto st = s->SetUp(commandLine); !st) return endOfStart(st.error());
  // Reading the configuration (a large one above all) leaves much freed
  // memory in the heap, and start-up code is not run again; give both back
  // to the system before serving.
  ReleaseStartupMemory();
  // The thread that gives memory back once large scrapes pause; once the
  // service has started serving, it also gives back what starting touched.
  MemoryTrimmer::Process().Start(*threads, ReleaseStartupMemory, kSettleAfterStart);

  s->StartServerTask();
  s->WaitForExit();
  s->Stop();
  log::Log(log::Level::Info, "Exit exporter server completed");
  if (Status failure = s->Failure(); !failure) return failed(failure.error());
  return 0;
}

}  // namespace quill::app
