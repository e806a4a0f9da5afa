/*
 * Renders a small HTML page from a configuration into one string and then answers requests from
 * that string. NewLandingPage does the work once, appending markup, style sheet, name, links and
 * version in page order; Serve compares the path and returns either the stored page or an error
 * reply. Nothing is rendered per request, so a later change to the configuration shows only after
 * a new handler is built.
 */
#include "http/landing.h"

namespace quill::http {

namespace {

// Everything between the delimiters goes to the browser, the CSS comments included. Sizes in em
// multiply through nesting: with 18px on the body, a list item at 1.6em has 28.8px text and the
// link inside it, at 1.5em, 43.2px. The two gradient properties are named in the registration, the
// body rule and the keyframes, so a rename must reach all three. The colours swap in 8 seconds
// and, alternating, swap back in the next 8.
constexpr std::string_view kDefaultStyleSheet = R"css(
        /* The two gradient colours are registered properties so that the
           background can move smoothly between them. */
        @property --gradient-from {
            syntax: '<color>';
            inherits: false;
            initial-value: #6e7dff;
        }

        @property --gradient-to {
            syntax: '<color>';
            inherits: false;
            initial-value: #00b5e2;
        }

        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            text-align: center;
            margin: 0;
            padding: 0;
            min-height: 100vh;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
            --gradient-from: #6e7dff;
            --gradient-to: #00b5e2;
            background: linear-gradient(45deg, var(--gradient-from), var(--gradient-to));
            animation: gradientShift 8s ease-in-out infinite alternate;
        }

        @keyframes gradientShift {
            0% {
                --gradient-from: #6e7dff;
                --gradient-to: #00b5e2;
            }
            100% {
                --gradient-from: #00b5e2;
                --gradient-to: #6e7dff;
            }
        }

        h1 {
            font-size: 4.5em;
            font-weight: bold;
            color: #ffffff;
            margin: 20px 0;
            text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
            animation: bounce 3s ease-in-out infinite;
        }

        @keyframes bounce {
            0%, 100% {
                transform: translateY(0);
            }
            50% {
                transform: translateY(-10px);
            }
        }

        h2 {
            font-size: 2.5em;
            font-weight: bold;
            color: #ffffff;
            margin: 20px 0;
            text-shadow: 2px 2px 10px rgba(0, 0, 0, 0.3);
            animation: bounce 3s ease-in-out infinite;
        }

        ul {
            list-style: none;
            padding: 0;
            margin: 50px 0;
            width: 100%;
            display: flex;
            flex-direction: column;
            align-items: center;
        }

        /* Items float with the translate property and react to the pointer
           with transform, so the two movements add up instead of the
           animation overriding the hover state. */
        li {
            width: 80%;
            max-width: 600px;
            background: rgba(255, 255, 255, 0.15);
            border-radius: 20px;
            margin: 15px 0;
            padding: 25px;
            box-sizing: border-box;
            font-size: 1.6em;
            backdrop-filter: blur(10px);
            -webkit-backdrop-filter: blur(10px);
            cursor: pointer;
            transition: transform 0.4s ease, box-shadow 0.4s ease;
            animation: float 5s ease-in-out infinite alternate;
        }

        li:hover {
            transform: translateY(-5px) scale(1.05);
            box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
        }

        @keyframes float {
            0% {
                translate: 0 0;
            }
            100% {
                translate: 0 -10px;
            }
        }

        /* Links pulse with transform and grow on hover with scale. */
        a {
            color: #ffffff;
            font-weight: bold;
            font-size: 1.5em;
            text-decoration: none;
            padding: 12px 25px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.15);
            display: inline-block;
            transition: background 0.3s ease, scale 0.3s ease;
            animation: pulse 3s ease-in-out infinite;
        }

        a:hover {
            background: rgba(255, 255, 255, 0.25);
            scale: 1.1;
        }

        @keyframes pulse {
            0%, 100% {
                transform: scale(1);
            }
            50% {
                transform: scale(1.05);
            }
        }

        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
            margin: 20px auto 0;
            text-align: center;
        }

        .version {
            font-size: 1.3em;
            color: #f0f0f0;
            margin-top: 50px;
        }

        button {
            font-family: Arial, sans-serif;
            font-size: 1.2em;
            font-weight: bold;
            color: #ffffff;
            padding: 12px 25px;
            margin: 15px;
            border: none;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.15);
            backdrop-filter: blur(10px);
            -webkit-backdrop-filter: blur(10px);
            cursor: pointer;
            transition: background 0.3s ease, transform 0.3s ease, box-shadow 0.3s ease;
        }

        button:hover {
            background: rgba(255, 255, 255, 0.25);
            transform: scale(1.1);
            box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
        }

        @media (max-width: 768px) {
            h1 {
                font-size: 3.5em;
            }

            h2 {
                font-size: 2em;
            }

            li {
                width: 90%;
                font-size: 1.4em;
            }
        }
)css";

}  // namespace

// The view points at a constant that lives as long as the program, so callers may keep it.
std::string_view DefaultStyleSheet() { return kDefaultStyleSheet; }

LandingPageHandler NewLandingPage(const LandingPageConfig& cfg) {
  // A custom sheet replaces the built-in one entirely; the two are not merged. The view borrows
  // from cfg, which is enough because the text is copied into the page before this function
  // returns.
  const std::string_view css = cfg.CSS.empty() ? kDefaultStyleSheet : std::string_view(cfg.CSS);
  LandingPageHandler h;
  std::string& out = h.landingPage_;
  // The fixed markup is well under 1024 bytes, which leaves room for the name, the version and a
  // few links; a longer page only makes the string grow.
  out.reserve(css.size() + 1024);
  // The icon link makes browsers ask for /favicon.ico, which Serve would answer with 404, so that
  // path needs a handler of its own.
  out +=
      "\n<!DOCTYPE html>\n<html>\n<head>\n"
      "    <meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
      "    <title>";
  // The name appears twice, as the page's title here and as the heading below.
  out += cfg.Name;
  out += "</title>\n    <style>";
  out += css;
  out += "    </style>\n</head>\n<body>\n    <h1>";
  out += cfg.Name;
  out += "</h1>\n    <ul>\n        ";
  // Links keep the order of the configuration, duplicates included. Address /metrics with Text
  // Metrics gives one list item that shows Metrics and leads to /metrics; with no links the list
  // is there but empty.
  for (const LandingPageLinks& link : cfg.Links) {
    out += "<li><a href=\"";
    out += link.Address;
    out += "\">";
    out += link.Text;
    out += "</a></li>\n        ";
  }
  out += "\n    </ul>\n    <p class=\"version\">Version: ";
  out += cfg.Version;
  out += "</p>\n</body>\n</html>\n";
  return h;
}

SimpleReply LandingPageHandler::Serve(std::string_view path) const {
  // The match is byte for byte: an empty path, /index.html and /?a=1 all get the 404, so the
  // caller must strip the query first.
  if (path != "/") return StandardErrorReply(404, "404 page not found");
  return SimpleReply{200, std::string(kLandingPageContentType), false, landingPage_};
}

}  // namespace quill::http
