/*
 * Turns one status report into text for a client, either an HTML page for people or a JSON array
 * for programs. Both renderers walk the report's rows and append to a single string that they
 * return; they share no state and leave the report unchanged. Text from the report passes through
 * an escaper on its way out, while the fixed markup is appended raw. Times arrive as nanosecond
 * counts and are split into whole seconds and a remainder before either format writes them. The
 * page puts failed rows first, whereas the JSON keeps the order of the report.
 */
#include "http/status_page.h"

#include <charconv>

#include "base/duration.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "http/health.h"
#include "http/landing.h"

namespace quill::http {

namespace {

// Rules of the status page on top of the landing page's style sheet: the
// same gradient and translucent panels, a table that fits any width (on a
// narrow screen each row becomes a panel of its own, its cells named by
// their column).
constexpr std::string_view kStatusStyleSheet = R"css(
        body.status {
            justify-content: flex-start;
            padding: 20px 0;
            box-sizing: border-box;
        }

        body.status h1 {
            font-size: 3em;
            margin: 10px 0;
        }

        body.status p {
            font-size: 1.1em;
            margin: 0 auto 15px;
            padding: 0 10px;
        }

        body.status p a {
            font-size: 0.9em;
            padding: 4px 18px;
            margin: 0 6px;
        }

        .panel {
            width: 95%;
            max-width: 1400px;
            background: rgba(255, 255, 255, 0.15);
            border-radius: 20px;
            padding: 15px;
            box-sizing: border-box;
            backdrop-filter: blur(10px);
            -webkit-backdrop-filter: blur(10px);
        }

        table {
            width: 100%;
            border-collapse: collapse;
            font-size: 0.9em;
            line-height: 1.4;
            text-align: left;
        }

        th, td {
            padding: 8px 10px;
            vertical-align: top;
            overflow-wrap: anywhere;
        }

        th {
            border-bottom: 2px solid rgba(255, 255, 255, 0.5);
            white-space: nowrap;
        }

        tbody tr + tr td {
            border-top: 1px solid rgba(255, 255, 255, 0.25);
        }

        td.name, td.file, td.labels, td.value {
            font-family: monospace;
        }

        td.value {
            font-weight: bold;
            font-size: 1.2em;
        }

        /* Short texts keep their line; a name breaks only when long. */
        td.read, td.modified {
            white-space: nowrap;
        }

        td.name {
            min-width: 14ch;
        }

        /* A path keeps a readable line; it breaks after its slashes. */
        td.file {
            min-width: 24ch;
        }

        .pattern {
            display: block;
            font-family: Arial, sans-serif;
            font-size: 0.85em;
            opacity: 0.8;
        }

        tr.failed {
            background: rgba(160, 0, 40, 0.35);
        }

        .mark {
            display: inline-block;
            background: #c62828;
            color: #ffffff;
            font-weight: bold;
            border-radius: 6px;
            padding: 0 8px;
            margin-right: 8px;
        }

        @media (max-width: 1000px) {
            body.status h1 {
                font-size: 2.2em;
            }

            table, tbody, tr, td {
                display: block;
            }

            thead {
                display: none;
            }

            tbody tr {
                border-radius: 12px;
                padding: 6px 0;
                margin-bottom: 12px;
                background: rgba(255, 255, 255, 0.1);
            }

            tbody tr + tr td {
                border-top: none;
            }

            td {
                padding: 3px 10px;
            }

            td.read, td.modified {
                white-space: normal;
            }

            td::before {
                content: attr(data-label) ": ";
                font-family: Arial, sans-serif;
                font-weight: bold;
                font-size: 0.9rem;
            }
        }
)css";

// Text as HTML character data or attribute value, with control characters
// and bytes of invalid UTF-8 made visible, so that the page stays valid
// UTF-8 whatever a path holds.
void appendHTML(std::string& out, std::string_view s) { AppendHTMLEscaped(out, s, HtmlBytes::Visible); }

// A label value as the text exposition writes it between its quotes.
std::string labelValueText(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // One pass over the input, so a backslash added here is never escaped again. A value of a"b
  // becomes a\"b; the HTML escaping comes later, in cell().
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// name="value", name="value"
std::string labelsText(const StatusRow& row) {
  std::string out;
  for (const auto& [name, value] : row.labels) {
    // Non-empty output means a pair has been written, since even an empty name and value leave =""
    // behind.
    if (!out.empty()) out += ", ";
    out += name;
    out += "=\"";
    out += labelValueText(value);
    out += '"';
  }
  return out;
}

// Splits a nanosecond count into seconds and a remainder that is never negative. C++ division
// rounds toward zero, so a negative remainder borrows one second: -250000000 gives 0 and
// -250000000 at first, then -1 and 750000000.
WallTime wallTime(int64_t nanos) {
  int64_t sec = nanos / kSecond;
  int64_t nsec = nanos % kSecond;
  if (nsec < 0) {
    nsec += kSecond;
    --sec;
  }
  return WallTime{sec, static_cast<int32_t>(nsec)};
}

// Local time to the second, RFC 3339.
std::string timeText(int64_t nanos) {
  WallTime t = wallTime(nanos);
  // The seconds are already rounded down, so dropping the fraction never moves a time forward,
  // even before 1970.
  t.nsec = 0;
  return FormatRFC3339Nano(t);
}

// A number of seconds in JSON: the shortest digits that read back exactly.
// Whole seconds and the fraction are converted apart, so that a time stamp
// keeps its fraction (1700000000.25, not 1700000000.2499998).
void appendSeconds(std::string& out, int64_t nanos) {
  const WallTime t = wallTime(nanos);
  // The sum also holds for negative counts: -250000000 arrives as -1 and 750000000 and gives
  // -0.25.
  const double seconds = static_cast<double>(t.sec) + static_cast<double>(t.nsec) / 1e9;
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and its error code needs no check. It may pick an exponent, as in 1.7e+09 for 1700000000,
  // which JSON allows. No terminating zero is written, hence the append up to res.ptr.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, seconds);
  out.append(buf, res.ptr);
}

// A path as appendHTML writes it, with a line break allowed after each
// slash but the last, so that a narrow column breaks it between its parts.
// A slash is never part of a longer UTF-8 sequence, so each part escapes
// as it would within the whole.
void appendPath(std::string& out, std::string_view s) {
  // For "/a/b" the loop writes "/" and "a/", each followed by a break, and leaves "b" for the call
  // after it. A slash at the very end stops the loop, so "a/" gets no break. The break itself is
  // appended raw, because appendHTML would turn it into visible text.
  for (size_t slash = s.find('/'); slash != std::string_view::npos && slash + 1 < s.size(); slash = s.find('/')) {
    appendHTML(out, s.substr(0, slash + 1));
    out += "<wbr>";
    s.remove_prefix(slash + 1);
  }
  appendHTML(out, s);
}

// Only text is escaped; cls and label go into the attributes as they are, so callers must pass
// plain literals. On narrow screens the style sheet hides the table head and shows label before
// the cell's content, so label should match its column heading.
void cell(std::string& out, std::string_view cls, std::string_view label, std::string_view text) {
  out += "<td class=\"";
  out += cls;
  out += "\" data-label=\"";
  out += label;
  out += "\">";
  appendHTML(out, text);
  out += "</td>";
}

}  // namespace

std::string RenderStatusPage(const StatusReport& report) {
  size_t failed = 0;
  // Each row counts as either failed or read, so the two numbers in the summary add up to the row
  // count.
  for (const StatusRow& row : report.rows) failed += row.ok ? 0 : 1;
  const size_t read = report.rows.size() - failed;

  std::string out;
  // Only an estimate to save reallocations; the string still grows when rows are longer.
  out.reserve(DefaultStyleSheet().size() + kStatusStyleSheet.size() + 2048 + report.rows.size() * 512);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
  out += "    <meta charset=\"UTF-8\">\n";
  out += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n";
  out += "    <title>";
  appendHTML(out, report.service);
  out += " status</title>\n    <style>";
  // The status rules must follow the default ones, since of two equally specific CSS rules the
  // later wins. Neither sheet is escaped, because a style element does not decode character
  // references.
  out += DefaultStyleSheet();
  out += kStatusStyleSheet;
  out += "    </style>\n</head>\n<body class=\"status\">\n    <h1>";
  appendHTML(out, report.service);
  out += "</h1>\n    <p class=\"summary\">";
  out += std::to_string(report.rows.size());
  out += report.rows.size() == 1 ? " file: " : " files: ";
  out += std::to_string(read);
  out += " read, ";
  out += std::to_string(failed);
  out += " failed. Page made ";
  // The time comes from the report, not from a clock read during rendering.
  out += timeText(report.madeNanos);
  out += ".</p>\n";
  out += "    <p class=\"links\"><a href=\"/\">Home</a><a href=\"/status.json\">JSON</a></p>\n";
  out += "    <div class=\"panel\">\n    <table>\n";
  out +=
      "        <thead><tr><th>Metric</th><th>File</th><th>Labels</th><th>Value</th><th>Read time</th>"
      "<th>Modified</th></tr></thead>\n        <tbody>\n";
  // The failed rows first, then the ones read, each group in the order
  // given.
  std::vector<const StatusRow*> order;
  // Two passes over pointers reorder the rows without copying them: A read, B failed, C read, D
  // failed comes out as B, D, A, C. The pointers stay valid because the report is not modified
  // here.
  order.reserve(report.rows.size());
  for (const StatusRow& row : report.rows) {
    if (!row.ok) order.push_back(&row);
  }
  for (const StatusRow& row : report.rows) {
    if (row.ok) order.push_back(&row);
  }
  for (const StatusRow* shown : order) {
    const StatusRow& row = *shown;
    out += row.ok ? "        <tr class=\"ok\">" : "        <tr class=\"failed\">";
    cell(out, "name", "Metric", row.name);
    // Written without cell(), which would escape the line breaks and the pattern's span.
    out += "<td class=\"file\" data-label=\"File\">";
    appendPath(out, row.file);
    if (!row.pattern.empty()) {
      out += "<span class=\"pattern\">matched by ";
      appendPath(out, row.pattern);
      out += "</span>";
    }
    out += "</td>";
    cell(out, "labels", "Labels", labelsText(row));
    // A failed row puts its error in the Value column, so every row keeps six cells and stays
    // aligned with the head.
    if (row.ok) {
      cell(out, "value", "Value", row.value);
    } else {
      out += "<td class=\"error\" data-label=\"Value\"><span class=\"mark\">error</span>";
      appendHTML(out, row.error);
      out += "</td>";
    }
    cell(out, "read", "Read time", FormatDuration(Duration{row.readNanos}));
    // What is tested is whether a time is present, not its value, so a stored 0 is shown as a date
    // and only a missing one as "unknown".
    cell(out, "modified", "Modified", row.modifiedNanos ? timeText(*row.modifiedNanos) : std::string("unknown"));
    out += "</tr>\n";
  }
  out += "        </tbody>\n    </table>\n    </div>\n";
  out += "    <p class=\"version\">Version: ";
  appendHTML(out, report.version);
  out += "</p>\n</body>\n</html>\n";
  return out;
}

// Every object carries the same keys, with null where a row has nothing to give, so a reader need
// not test for missing ones. A report without rows yields "[]" and a newline.
std::string RenderStatusJson(const StatusReport& report) {
  std::string out;
  out.reserve(2 + report.rows.size() * 256);
  out += '[';
  bool first = true;
  for (const StatusRow& row : report.rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    AppendJsonString(out, row.name);
    out += ",\"file\":";
    AppendJsonString(out, row.file);
    out += ",\"pattern\":";
    if (row.pattern.empty()) {
      out += "null";
    } else {
      AppendJsonString(out, row.pattern);
    }
    out += ",\"labels\":{";
    bool firstLabel = true;
    for (const auto& [name, value] : row.labels) {
      if (!firstLabel) out += ',';
      firstLabel = false;
      AppendJsonString(out, name);
      out += ':';
      // The raw value goes in here, not the form from labelValueText: AppendJsonString does its
      // own escaping, and both together would leave extra backslashes in the decoded value.
      AppendJsonString(out, value);
    }
    out += "},\"ok\":";
    out += row.ok ? "true" : "false";
    out += ",\"value\":";
    // The value is written as a string, not a number, so text such as NaN, which JSON has no
    // number for, still gives valid output. Exactly one of value and error is null, depending on
    // ok.
    if (row.ok) {
      AppendJsonString(out, row.value);
    } else {
      out += "null";
    }
    out += ",\"error\":";
    if (row.ok) {
      out += "null";
    } else {
      AppendJsonString(out, row.error);
    }
    out += ",\"read_seconds\":";
    // A plain number of seconds, where the page shows a formatted duration: 1500000000 becomes
    // 1.5.
    appendSeconds(out, row.readNanos);
    out += ",\"modified_seconds\":";
    if (row.modifiedNanos) {
      appendSeconds(out, *row.modifiedNanos);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]\n";
  return out;
}

}  // namespace quill::http
