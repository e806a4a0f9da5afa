// The service object and its lifecycle: set-up, serving, the graceful stop
// and the exit status. The entry routine `Run` drives it, and alone decides
// the exit status; nothing below it ends the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dropped_series.h"
#include "app/options.h"
#include "app/reload.h"
#include "app/signals.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/thread_factory.h"
#include "config/extensions.h"
#include "config/service_config.h"
#include "expo/model.h"
#include "http/request.h"
#include "http/server.h"

namespace quill::http {
class BasicAuth;
}  // namespace quill::http

namespace quill::collect {
class FileCollector;
class HelperPool;
}  // namespace quill::collect

namespace quill::app {

// The build's version: the project version that CMake states.
inline constexpr std::string_view kVersion = QUILL_VERSION;

// How long the graceful stop waits for the requests in flight.
inline constexpr std::chrono::nanoseconds kStopDeadline = std::chrono::seconds(1);
// How long after set-up the memory that starting to serve touched is given
// back, if no scrape is in flight then.
inline constexpr std::chrono::milliseconds kSettleAfterStart{200};

// The program's collectors as the start-up sequence made them.
struct Collectors {
  std::shared_ptr<collect::Registry> registry;
  // The file collector in the registry, and the path of the collector
  // configuration it was made from (what a reload reads again).
  std::shared_ptr<collect::FileCollector> files;
  std::string configPath;
};

// Why the start ends without serving: the process is then to exit with
// status, once the entry routine has written what is still to be said.
struct EarlyEnd {
  enum class Kind {
    // The command line wrote what it had to say (the help, its error line).
    Told,
    // The fatal start-up line with error's text is still to be written.
    Fatal,
    // A set-up step failed and logged why; error's text, on a line of its
    // own, is still to be written to standard error.
    Failed,
  };
  Kind kind = Kind::Failed;
  int status = 1;
  Error error;
};

// Set-up went through, or why the start ends.
using SetUpResult = tl::expected<void, EarlyEnd>;

// The failure side of a SetUpResult: `return EndStart(Kind::Fatal, err)`.
inline tl::unexpected<EarlyEnd> EndStart(EarlyEnd::Kind kind, Error error, int status = 1) {
  return tl::unexpected<EarlyEnd>(EarlyEnd{kind, status, std::move(error)});
}

class Server {
 public:
  // name and version as shown in the log and on the landing page; registry
  // is the exposition registry every scrape gathers from (made empty by the
  // caller), collectors the program's collectors that set-up registers into
  // it, exitSignal the one-shot shutdown request. threads starts every
  // thread of the service and clock is read for every decision by time;
  // without them, the system's.
  Server(std::string name, std::string version, std::shared_ptr<expo::Gatherer> registry, Collectors collectors,
         std::shared_ptr<ShutdownSignal> exitSignal, std::shared_ptr<ThreadFactory> threads = nullptr,
         std::shared_ptr<const Clock> clock = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The set-up sequence: the command line, the configuration file, the log
  // file and the HTTP side. Returns what ends the start, when something
  // does: the command line's own end, a fatal start-up error, or the first
  // failure (logged) that aborts it.
  [[nodiscard]] SetUpResult SetUp(CommandLine& commandLine);
  // Starts the signal watcher, then listens and serves until the HTTP server
  // is shut down; returns absent after a shutdown, the listener's error
  // otherwise.
  [[nodiscard]] Status ListenAndServe();
  // The server task: ListenAndServe on a thread of its own; a failure is
  // logged and kept (Failure), and the stop is requested either way.
  void StartServerTask();
  // Graceful shutdown of the HTTP server, waiting for requests in flight at
  // most `deadline`; logs the outcome.
  void Stop(std::chrono::nanoseconds deadline = kStopDeadline);
  // Requests the stop: closes the exit signal once, whoever calls first.
  void Exit();
  // Blocks until the stop is requested.
  void WaitForExit();
  void PrintVersion();
  void Use(std::vector<http::Middleware> fns);

  // The failure of the server task; read after WaitForExit.
  [[nodiscard]] Status Failure() const;
  const ShutdownSignal& ExitSignal() const { return *exitSignal_; }
  // The bound port once listening (0 before); for tests that ask for port 0.
  uint16_t BoundPort() const;

  // The handler of the metrics path.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r);

 private:
  // Reads the service configuration file and its extensions; a failure is
  // fatal to the start.
  Status loadConfig();
  Status setupLog();
  SetUpResult setupHttpServer();
  void healthzHandler(http::ResponseWriter& w, const http::Request& r);

  const std::string name_;
  const std::string version_;
  // Every thread of the service is started by this factory, handed to
  // whatever needs threads; and every decision by time reads this clock.
  const std::shared_ptr<ThreadFactory> threads_;
  const std::shared_ptr<const Clock> clock_;
  Options options_;
  config::ServiceConfig commonConfig_;
  // The opt-in features of the config file's extensions section.
  config::Extensions extensions_;
  const std::shared_ptr<expo::Gatherer> promReg_;
  const Collectors collectors_;
  // The threads that join in the reads of large scrapes, lent to every file
  // collector; started on first need, never ended (a helper may sit in a
  // blocked read when the service stops).
  std::shared_ptr<collect::HelperPool> helpers_;
  // With reload on hang-up: swaps a good collector configuration in.
  std::unique_ptr<CollectorReload> reload_;
  // With drop_bad_series: logs what each scrape left out.
  std::unique_ptr<DroppedSeriesLog> droppedLog_;
  // Built again by each Use; every scrape runs it as it stands, uncopied.
  http::MiddlewareChain middleware_;
  const std::shared_ptr<ShutdownSignal> exitSignal_;
  // Written by the server task before it closes the exit signal, read after
  // the wait: the close orders the two.
  std::optional<Error> error_;
  std::once_flag exitOnce_;
  config::Settings exporterConfig_;
  std::unique_ptr<http::Server> server_;
  // From the web configuration file: TLS on the listener and basic
  // authentication; none without the file.
  std::shared_ptr<http::TlsContexts> tls_;
  std::shared_ptr<http::BasicAuth> auth_;
};

// The entry routine: returns the exit status, 0 after a stop on request.
// What ends the start is written as it asks (the command line's status, the
// fatal start-up line); a failure of set-up or of the server task is written
// on a line of its own to standard error, with status 1. An empty version
// means kVersion.
[[nodiscard]] int Run(const std::string& name, const std::string& version, CommandLine& commandLine,
                      Collectors collectors);

}  // namespace quill::app
