// The service object and its lifecycle: set-up, serving, the graceful stop
// and the exit status. The entry routine `Run` drives it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/signals.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/extensions.h"
#include "config/service_config.h"
#include "expo/model.h"
#include "http/request.h"
#include "http/server.h"

namespace quill::cli {
class App;
}
namespace quill::collect {
class Registry;
}

namespace quill::app {

// The option cells the service reads after the command line is parsed.
struct Options {
  std::string configPath = "/etc/talvo-exporter/quillstat.yaml";
  std::string scrapeUri;
  bool insecure = false;
  Duration rateLimitInterval{kSecond};
  int64_t rateLimitSize = 100;
  bool useRatelimit = false;
};

// Runs the parse of the command line (it ends the process itself on help
// or a bad command line).
using ParseFn = std::function<void()>;

class Server {
 public:
  std::string Name;
  std::string Version;
  config::ServiceConfig CommonConfig;
  std::shared_ptr<expo::Registry> promReg;
  std::vector<http::HandlerFunc> handlers;
  std::shared_ptr<ShutdownSignal> ExitSignal;
  std::optional<::quill::Error> Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  // The opt-in features of the config file's extensions section.
  config::Extensions ExtConfig;
  std::unique_ptr<http::HttpServer> server;

  // What set-up needs from the start-up sequence.
  ParseFn parse;
  const Options* options = nullptr;
  std::shared_ptr<collect::Registry> collectors;

  [[nodiscard]] Status SetUp();
  [[nodiscard]] Status Run();
  void Stop();
  void Exit();
  void PrintVersion();
  void Use(std::vector<http::HandlerFunc> fns);

  // The handler of the metrics path.
  void ServeHTTP(http::ResponseWriter& w, const http::HttpRequest& r);

 private:
  Status loadConfig();
  Status setupLog();
  Status setupHttpServer();
  void healthzHandler(http::ResponseWriter& w, const http::HttpRequest& r);
};

// The entry routine: returns absent after a stop on request, the failure of
// set-up or of the server task otherwise.
[[nodiscard]] Status Run(const std::string& name, const std::string& version, ParseFn parse, const Options& options,
                         std::shared_ptr<collect::Registry> collectors);

}  // namespace quill::app
