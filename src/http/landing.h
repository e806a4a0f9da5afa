// The landing page at "/": the service name, its links and its version,
// rendered once at set-up from the "landingPage" template and served as the
// stored bytes afterwards. Every other path that reaches it gets 404.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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
  friend Result<LandingPageHandler> NewLandingPage(const LandingPageConfig& cfg);
  std::string landingPage_;
};

// Renders the page once. Fails only with the template engine's error.
[[nodiscard]] Result<LandingPageHandler> NewLandingPage(const LandingPageConfig& cfg);

// The style sheet used when LandingPageConfig::CSS is empty.
std::string_view DefaultStyleSheet();

// The page template's text.
std::string_view LandingPageTemplate();

// Renders a template named `name` with `data`. The language is a small plain
// text one: "{{.Name}}", "{{.CSS}}", "{{.Version}}" insert a field exactly as
// it is (no HTML escaping); "{{range .Links}}...{{end}}" repeats its body for
// each link, inside which "{{.Address}}" and "{{.Text}}" name the link's
// fields. Errors read "template: <name>:<line>: <what went wrong>".
[[nodiscard]] Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                                 const LandingPageConfig& data);

}  // namespace quill::http
