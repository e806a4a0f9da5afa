/*
 * Each request asks the shared limiter once, and a refusal becomes a 429.
 */
#include "app/middleware.h"

#include "log/log.h"

namespace quill::app {

http::Middleware Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, Duration interval, int64_t size) {
  log::Log(log::Level::Info, "ratelimit middleware init");
  log::Debugf("ratelimit middleware init rateLimitInterval: %v, rateLimitSize: %v\n", interval, size);
  return [limiter = std::move(limiter)](http::MiddlewareContext& ctx) {
    if (!limiter) return;
    if (auto st = limiter->Get(); !st) {
      // Server::ServeHTTP stops its chain once this is set, so a refused request gathers no
      // metrics.
      ctx.error = st.error();
      ctx.Fail(429);
    }
  };
}

}  // namespace quill::app
