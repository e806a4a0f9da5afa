// The rate-limit middleware of the metrics path.
#pragma once

#include <memory>

#include "base/duration.h"
#include "http/request.h"
#include "ratelimit/ratelimit.h"

namespace quill::app {

// Logs "ratelimit middleware init" and its settings, and returns the
// middleware over the limiter. Without a limiter (it could not be made) the
// middleware lets every request pass: the error was logged at set-up.
http::Middleware Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, Duration interval, int64_t size);

}  // namespace quill::app
