// The landing page at "/": the service name, its links and its version,
// put together once at set-up and served as the stored bytes afterwards.
// Names, links and version go in exactly as they are, without HTML escaping.
// Every other path that reaches it gets 404.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/pages.h"

namespace quill::http {

struct LandingPageLinks {
  std::string Address;  // the href, unchanged
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;  // empty: the built-in style sheet
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

inline constexpr std::string_view kLandingPageContentType = "text/html; charset=UTF-8";

class LandingPageHandler {
 public:
  // Answers one request for `path` (the path only, without the query):
  // the page for exactly "/", the standard 404 reply for anything else.
  SimpleReply Serve(std::string_view path) const;

  // The rendered page, for writers that avoid a copy per request.
  const std::string& Page() const { return landingPage_; }

 private:
  friend LandingPageHandler NewLandingPage(const LandingPageConfig& cfg);
  std::string landingPage_;
};

// Builds the page once.
[[nodiscard]] LandingPageHandler NewLandingPage(const LandingPageConfig& cfg);

// The style sheet used when LandingPageConfig::CSS is empty.
std::string_view DefaultStyleSheet();

}  // namespace quill::http
