// The exposition reply of one scrape: gather, negotiate the format and the
// compression from the request headers, encode and compress a piece at a
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The reply of one scrape, its body produced a piece at a time: the status
// and header fields are known once the gather is done, and the body is
// encoded (and compressed, when asked) as it is taken, so that a large
// reply is never held whole. Holds its gather until it is destroyed.
class ScrapeReply {
 public:
  // About how many bytes of encoded text one piece holds (a family of the
  // protocol-buffer forms is never split, so its piece may be larger).
  static constexpr size_t kPiece = 64 * 1024;

  // Gathers from the registry: 500 with "An error has occurred while
  // serving metrics:\n\n" + error + "\n" when the gather recorded an error,
  // else 200 with the encoded families. The collectors stop waiting at
  // deadline. With dropBad, the series that fail the gather's checks are
  // left out (Dropped says why) and the rest is answered. Concurrent
  // scrapes share their reads (Gatherer::GatherShared); each encodes and
  // compresses its own reply.
  ScrapeReply(const Gatherer& reg, std::string_view accept, std::string_view acceptEncoding,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
              bool dropBad = false);
  ~ScrapeReply();
  ScrapeReply(const ScrapeReply&) = delete;
  ScrapeReply& operator=(const ScrapeReply&) = delete;

  int Status() const { return status_; }
  const std::string& ContentType() const { return contentType_; }
  // "gzip" or empty.
  const std::string& ContentEncoding() const { return contentEncoding_; }
  bool Nosniff() const { return nosniff_; }
  // Why each series left out was (with dropBad only), in the order met.
  const std::vector<Error>& Dropped() const;

  // Appends the next piece of the body to out: at least one byte, unless
  // the body is complete. Returns false once it is (nothing follows).
  bool Next(std::string& out);

 private:
  struct Body;
  int status_ = 200;
  std::string contentType_;
  std::string contentEncoding_;
  bool nosniff_ = false;
  std::unique_ptr<Body> body_;
};

// The whole reply at once.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "gzip" or empty
  bool nosniff = false;
  std::string body;
};

// A ScrapeReply with its body collected.
Reply ServeScrape(const Gatherer& reg, std::string_view accept, std::string_view acceptEncoding,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace quill::expo
