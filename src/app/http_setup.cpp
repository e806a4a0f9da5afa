// The HTTP side of the service: routes, middleware, the metrics endpoint,
// the health endpoint and the listener record.
#include <unistd.h>

#include "app/dropped_series.h"
#include "app/middleware.h"
#include "app/scrape_deadline.h"
#include "app/server.h"
#include "app/status_reads.h"
#include "app/systemd.h"
#include "app/web_protection.h"
#include "base/fdio.h"
#include "base/format.h"
#include "collect/process_metrics.h"
#include "collect/registry.h"
#include "collect/status_metrics.h"
#include "expo/handler.h"
#include "http/health.h"
#include "http/icon.h"
#include "http/landing.h"
#include "http/router.h"
#include "http/server.h"
#include "http/status_page.h"
#include "http/workers.h"
#include "log/log.h"
#include "ratelimit/ratelimit.h"

namespace quill::app {
namespace {

// Routes /status and /status.json. Every request reads every watched file
// afresh; like the landing page, the pages take no token of the rate
// limiter.
void routeStatusPage(http::Router& router, std::shared_ptr<const collect::Registry> registry, std::string name,
                     std::string version) {
  auto serve = [registry = std::move(registry), name = std::move(name), version = std::move(version)](
                   http::ResponseWriter& w, bool json) {
    const http::StatusReport report = ReadStatus(*registry, name, version);
    w.Header().Set("Content-Type", json ? http::kStatusJsonContentType : http::kLandingPageContentType);
    w.Header().Set("Content-Security-Policy", http::kStatusPagePolicy);
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    w.Write(json ? http::RenderStatusJson(report) : http::RenderStatusPage(report));
  };
  (void)router.Handle(http::kStatusPagePath,
                      [serve](http::ResponseWriter& w, const http::Request&) { serve(w, false); });
  (void)router.Handle(http::kStatusJsonPath,
                      [serve](http::ResponseWriter& w, const http::Request&) { serve(w, true); });
}

// A set-up step that failed, with its text.
tl::unexpected<EarlyEnd> failedStep(std::string text) {
  return EndStart(EarlyEnd::Kind::Failed, Error(std::move(text)));
}

}  // namespace

SetUpResult Server::setupHttpServer() {
  // A metrics path must be a path of its own: it cannot take over the
  // landing page, the health endpoint or the icon.
  const std::string& mp = commonConfig_.MetricsPath;
  if (mp.empty() || mp[0] != '/' || mp == "/" || mp == "/healthz" || mp == "/favicon.ico") {
    return failedStep(Sprintf(
        "invalid metrics path %q: it must begin with \"/\" and must not be \"/\", \"/healthz\" or \"/favicon.ico\"",
        mp));
  }
  // With the status page on, its two paths are taken as well.
  if (extensions_.StatusPage && (mp == http::kStatusPagePath || mp == http::kStatusJsonPath)) {
    return failedStep(Sprintf(
        "invalid metrics path %q: it must begin with \"/\" and must not be \"/\", \"/healthz\", \"/favicon.ico\", "
        "\"/status\" or \"/status.json\"",
        mp));
  }
  // The status families, sent after the gauges, when asked for.
  if (extensions_.StatusMetrics) {
    collectors_.registry->Register(collect::NewStatusMetrics(collectors_.registry, collect::ThisBuild(version_)));
  }
  if (extensions_.DropBadSeries) {
    droppedLog_ = std::make_unique<DroppedSeriesLog>(extensions_.LogReadErrorsOnChange);
  }
  // The process families, when asked for.
  if (extensions_.ProcessMetrics) collectors_.registry->Register(collect::NewProcessMetrics());
  // The exposition registry takes any collector that declares nothing; a
  // refusal would be a fault of this program, and is fatal to the start.
  if (auto st = collect::RegisterPrometheus(*promReg_, collectors_.registry); !st) {
    return EndStart(EarlyEnd::Kind::Fatal, st.error());
  }

  auto router = std::make_shared<http::Router>();
  (void)router->Handle("/healthz", [this](http::ResponseWriter& w, const http::Request& r) { healthzHandler(w, r); });
  if (auto st = router->Handle(commonConfig_.MetricsPath,
                               [this](http::ResponseWriter& w, const http::Request& r) { ServeHTTP(w, r); });
      !st) {
    return EndStart(EarlyEnd::Kind::Failed, st.error());
  }

  if (options_.useRatelimit) {
    auto limiter = ratelimit::NewRateLimiter(options_.rateLimitInterval, options_.rateLimitSize);
    std::shared_ptr<ratelimit::RateLimiter> lim;
    if (!limiter) {
      log::Errorf("ratelimit middleware init error: %v", limiter.error());
    } else {
      lim = *limiter;
    }
    Use({Ratelimit(lim, options_.rateLimitInterval, options_.rateLimitSize)});
  }

  // A socket passed by the service manager takes the place of the
  // configured address, and the lines below name the address it is bound to.
  auto activated = TakeActivatedSocket();
  if (!activated) return EndStart(EarlyEnd::Kind::Failed, activated.error());
  std::string addr = *activated ? (*activated)->addr : Sprintf("%s:%d", commonConfig_.Address, commonConfig_.Port);
  (void)WriteAll(STDOUT_FILENO,
                 Sprintf("Listening and serving %s on [%s://%s]\n", name_, tls_ ? "https" : "http", addr));
  // Scrapes run on a bounded pool of workers (a slow file holds only its own
  // scrape); every other route answers a constant page on the network
  // threads, however busy the workers are.
  http::Server::Options httpOptions;
  httpOptions.workers = std::make_shared<http::WorkerPool>(http::WorkerPool::Limits{}, threads_, "http-worker");
  httpOptions.threads = threads_;
  httpOptions.clock = clock_;
  // The status page reads the files as a scrape does, so it runs on the
  // workers too. Behind basic authentication, a request without credentials
  // gets its 401 at once on the network thread: a flood of such requests
  // then never fills the workers' queue ahead of the scrapes of clients that
  // have credentials.
  httpOptions.onWorker = [metricsPath = commonConfig_.MetricsPath, statusPage = extensions_.StatusPage,
                          refusedAtOnce = auth_ != nullptr](const http::Request& r) {
    if (refusedAtOnce && !r.HasHeader("Authorization")) return false;
    return r.Path().starts_with(metricsPath) ||
           (statusPage && (r.Path() == http::kStatusPagePath || r.Path() == http::kStatusJsonPath));
  };
  http::Handler routes = [router](http::ResponseWriter& w, const http::Request& r) { router->ServeHTTP(w, r); };
  // Checking a password that is not known good yet runs bcrypt: on a lane
  // of its own, so that wrong passwords never hold up the scrapes and pages
  // of clients whose credentials are known.
  if (auth_) {
    auto checkers = std::make_shared<http::WorkerPool>(
        http::WorkerPool::Limits{http::kAuthCheckers, http::kAuthCheckQueue, http::kWorkerIdle}, threads_,
        "auth-check");
    httpOptions.checkLane = CredentialLane(auth_, routes, std::move(checkers));
  }
  httpOptions.tls = tls_;
  auto srv = std::make_unique<http::Server>(addr, Protect(routes, auth_), std::move(httpOptions));
  if (*activated) srv->UseListener((*activated)->listener);

  http::LandingPageConfig lp;
  lp.Name = name_;
  lp.Version = version_;
  lp.Links = {{commonConfig_.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}};
  if (extensions_.StatusPage) lp.Links.push_back({std::string(http::kStatusPagePath), "Status"});
  auto landing = std::make_shared<http::LandingPageHandler>(http::NewLandingPage(lp));
  (void)router->Handle("/", [landing](http::ResponseWriter& w, const http::Request& r) {
    http::WriteSimpleReply(w, landing->Serve(r.Path()));
  });
  (void)http::FaviconBytes();  // drawn now, so that no request pays for it
  (void)router->Handle("/favicon.ico", [](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", http::kFaviconContentType);
    w.WriteHeader(200);
    w.Write(http::FaviconBytes());
  });

  if (extensions_.StatusPage) routeStatusPage(*router, collectors_.registry, name_, version_);

  server_ = std::move(srv);
  log::Infof("Server is running on %s", addr);
  return {};
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  http::MiddlewareContext ctx;
  ctx.request = &r;
  ctx.writer = &w;
  ctx.chain = middleware_;
  if (!ctx.chain.Run(ctx)) return;
  // With honor_scrape_timeout, the reads stop at the time the scraper
  // announced, less the margin, and the reply holds what was read by then.
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (extensions_.HonorScrapeTimeout) {
    // On the steady clock's scale, as the reads' deadline is kept there.
    const auto start = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_->SteadyNs()));
    deadline =
        ScrapeDeadline(r.Header(kScrapeTimeoutHeader), extensions_.ScrapeTimeoutMargin, start).value_or(deadline);
  }
  // The gather is done here, so that its error is the status; the body is
  // encoded (and compressed) a piece at a time as the connection takes it.
  auto reply = std::make_shared<expo::ScrapeReply>(*promReg_, r.Header("Accept"), r.Header("Accept-Encoding"), deadline,
                                                   droppedLog_ != nullptr);
  // With drop_bad_series, the series the gather left out are logged.
  if (droppedLog_) droppedLog_->Scraped(reply->Dropped());
  w.Header().Set("Content-Type", reply->ContentType());
  if (reply->Nosniff()) w.Header().Set("X-Content-Type-Options", "nosniff");
  if (!reply->ContentEncoding().empty()) w.Header().Set("Content-Encoding", reply->ContentEncoding());
  w.WriteHeader(reply->Status());
  // A client that has gone stops the reply; nothing is logged.
  w.Stream([reply = std::move(reply)](std::string& out) { return reply->Next(out); });
}

void Server::healthzHandler(http::ResponseWriter& w, const http::Request&) {
  w.Header().Set("Content-Type", http::kHealthzContentType);
  w.WriteHeader(200);
  // The reply is buffered and sent when the handler returns: a client that
  // has gone by then loses only its own connection.
  w.Write(http::HealthzBody(name_));
}

}  // namespace quill::app
