#include "http/landing.h"

#include <optional>
#include <utility>
#include <variant>

namespace quill::http {

namespace {

// The page, element by element. White space between the elements is free.
constexpr std::string_view kLandingPageTemplate = R"html(
<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="/favicon.ico">
    <title>{{.Name}}</title>
    <style>{{.CSS}}    </style>
</head>
<body>
    <h1>{{.Name}}</h1>
    <ul>
        {{range .Links}}<li><a href="{{.Address}}">{{.Text}}</a></li>
        {{end}}
    </ul>
    <p class="version">Version: {{.Version}}</p>
</body>
</html>
)html";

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

// ---- The template engine ----

// What "." stands for: the page's data, or one link inside a range.
using dot = std::variant<const LandingPageConfig*, const LandingPageLinks*>;

struct fieldValue {
  const std::string* text = nullptr;
  const std::vector<LandingPageLinks>* list = nullptr;
};

std::optional<fieldValue> lookup(const dot& d, std::string_view field) {
  if (const auto* cfg = std::get_if<const LandingPageConfig*>(&d)) {
    const LandingPageConfig& c = **cfg;
    if (field == "CSS") return fieldValue{&c.CSS, nullptr};
    if (field == "Name") return fieldValue{&c.Name, nullptr};
    if (field == "Version") return fieldValue{&c.Version, nullptr};
    if (field == "Links") return fieldValue{nullptr, &c.Links};
    return std::nullopt;
  }
  const LandingPageLinks& l = *std::get<const LandingPageLinks*>(d);
  if (field == "Address") return fieldValue{&l.Address, nullptr};
  if (field == "Text") return fieldValue{&l.Text, nullptr};
  return std::nullopt;
}

std::string_view typeName(const dot& d) {
  return std::holds_alternative<const LandingPageConfig*>(d) ? "LandingPageConfig" : "LandingPageLinks";
}

struct node {
  enum class kind { text, field, range };
  kind k;
  std::string_view s;  // the text, or the field name without its dot
  int line;
  std::vector<node> body;  // a range's body
};

tl::unexpected<Error> templateError(std::string_view name, int line, std::string_view what) {
  std::string s = "template: ";
  s += name;
  s += ':';
  s += std::to_string(line);
  s += ": ";
  s += what;
  return tl::unexpected(Error(std::move(s)));
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// ".Name" -> "Name"; anything else is not a field.
std::optional<std::string_view> fieldName(std::string_view s) {
  if (s.size() < 2 || s[0] != '.') return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 1 && c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return s.substr(1);
}

// Turns the template text into a tree of nodes; all syntax errors are found
// here, before anything is rendered.
class parser {
 public:
  parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  Result<std::vector<node>> Parse() {
    std::vector<node> nodes;
    bool sawEnd = false;
    if (auto st = parseList(nodes, sawEnd); !st) return tl::unexpected(st.error());
    if (sawEnd) return templateError(name_, endLine_, "unexpected {{end}}");
    return nodes;
  }

 private:
  int lineAt(size_t pos) {
    for (; scanned_ < pos; ++scanned_) {
      if (text_[scanned_] == '\n') ++line_;
    }
    return line_;
  }

  // Parses nodes up to the end of the text or up to an {{end}} (sawEnd).
  Status parseList(std::vector<node>& out, bool& sawEnd) {
    sawEnd = false;
    while (pos_ < text_.size()) {
      const size_t open = text_.find("{{", pos_);
      if (open == std::string_view::npos) {
        out.push_back(node{node::kind::text, text_.substr(pos_), lineAt(pos_), {}});
        pos_ = text_.size();
        break;
      }
      if (open > pos_) out.push_back(node{node::kind::text, text_.substr(pos_, open - pos_), lineAt(pos_), {}});
      const int line = lineAt(open);
      const size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return templateError(name_, line, "unclosed action");
      const std::string_view action = trimSpace(text_.substr(open + 2, close - open - 2));
      pos_ = close + 2;
      if (action == "end") {
        sawEnd = true;
        endLine_ = line;
        return {};
      }
      if (action.empty()) return templateError(name_, line, "missing value for command");
      if (action.size() > 5 && action.substr(0, 5) == "range" && (action[5] == ' ' || action[5] == '\t')) {
        const std::string_view arg = trimSpace(action.substr(5));
        const auto f = fieldName(arg);
        if (!f) return templateError(name_, line, "range needs a field, not \"" + std::string(arg) + "\"");
        node r{node::kind::range, *f, line, {}};
        bool closed = false;
        if (auto st = parseList(r.body, closed); !st) return st;
        if (!closed) return templateError(name_, line, "unexpected EOF");
        out.push_back(std::move(r));
        continue;
      }
      const auto f = fieldName(action);
      if (!f) return templateError(name_, line, "unexpected \"" + std::string(action) + "\" in command");
      out.push_back(node{node::kind::field, *f, line, {}});
    }
    return {};
  }

  std::string_view name_;
  std::string_view text_;
  size_t pos_ = 0;
  size_t scanned_ = 0;
  int line_ = 1;
  int endLine_ = 1;
};

// Writes the nodes with `d` as ".". Values go in exactly as they are.
Status execute(std::string_view name, const std::vector<node>& nodes, const dot& d, std::string& out) {
  for (const node& n : nodes) {
    if (n.k == node::kind::text) {
      out += n.s;
      continue;
    }
    const auto v = lookup(d, n.s);
    if (!v) {
      return templateError(name, n.line,
                           "can't evaluate field " + std::string(n.s) + " in type " + std::string(typeName(d)));
    }
    if (n.k == node::kind::field) {
      if (!v->text) return templateError(name, n.line, "can't print field " + std::string(n.s));
      out += *v->text;
      continue;
    }
    if (!v->list) return templateError(name, n.line, "range can't iterate over field " + std::string(n.s));
    for (const LandingPageLinks& link : *v->list) {
      if (auto st = execute(name, n.body, dot{&link}, out); !st) return st;
    }
  }
  return {};
}

}  // namespace

std::string_view DefaultStyleSheet() { return kDefaultStyleSheet; }

std::string_view LandingPageTemplate() { return kLandingPageTemplate; }

Result<std::string> RenderTemplate(std::string_view name, std::string_view text, const LandingPageConfig& data) {
  auto nodes = parser(name, text).Parse();
  if (!nodes) return tl::unexpected(nodes.error());
  std::string out;
  out.reserve(text.size() + data.CSS.size() + 256);
  if (auto st = execute(name, *nodes, dot{&data}, out); !st) return tl::unexpected(st.error());
  return out;
}

Result<LandingPageHandler> NewLandingPage(const LandingPageConfig& cfg) {
  const LandingPageConfig* data = &cfg;
  LandingPageConfig withStyle;
  if (cfg.CSS.empty()) {
    withStyle = cfg;
    withStyle.CSS = std::string(kDefaultStyleSheet);
    data = &withStyle;
  }
  auto page = RenderTemplate("landingPage", kLandingPageTemplate, *data);
  if (!page) return tl::unexpected(page.error());
  LandingPageHandler h;
  h.landingPage_ = std::move(*page);
  return h;
}

SimpleReply LandingPageHandler::Serve(std::string_view path) const {
  if (path != "/") return StandardErrorReply(404, "404 page not found");
  return SimpleReply{200, std::string(kLandingPageContentType), false, landingPage_};
}

}  // namespace quill::http
