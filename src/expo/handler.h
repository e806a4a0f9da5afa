// The exposition reply of one scrape: gather, negotiate the format and the
// compression from the request headers, encode.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "expo/encode.h"
#include "expo/model.h"

namespace quill::expo {

struct Negotiated {
  Format format = Format::Text;
  Escaping escaping = Escaping::Underscores;
  // The format's content type followed by "; escaping=" and the scheme.
  std::string contentType;
};

// Chooses the format and escaping from an "Accept" header (empty: none).
Negotiated NegotiateFormat(std::string_view accept);

// True when "gzip" wins the "Accept-Encoding" negotiation.
bool NegotiateGzip(std::string_view acceptEncoding);

// Gzip at the default level; an empty input gives a valid empty stream.
std::string Gzip(std::string_view data);

struct Reply {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "gzip" or empty
  bool nosniff = false;
  std::string body;
};

// Gathers from the registry and builds the whole reply: 500 with
// "An error has occurred while serving metrics:\n\n" + error + "\n" when the
// gather recorded an error, else 200 with the encoded families. The
// collectors stop waiting at deadline.
Reply ServeScrape(const Registry& reg, std::string_view accept, std::string_view acceptEncoding,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace quill::expo
