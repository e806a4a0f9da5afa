// The reply of one scrape: gather, then encode in the negotiated format and
// compress when the client asked for gzip, a piece at a time.
#include "expo/handler.h"

#include <optional>

#include "base/trimmer.h"
#include "expo/gzip.h"

namespace quill::expo {
namespace {

// Scrapes of at least this many series give their freed memory back.
constexpr size_t kTrimAfterSeries = 1000;

constexpr std::string_view kErrorPrefix = "An error has occurred while serving metrics:\n\n";

}  // namespace

struct ScrapeReply::Body {
  // A large scrape frees megabytes at once when its families go; they go
  // back to the system once no scrape is in flight, so that an idle
  // exporter stays small. A scrape is in flight until its reply is gone.
  struct InFlightScrape {
    MemoryTrimmer& t = MemoryTrimmer::Process();
    size_t series = 0;
    InFlightScrape() { t.Begin(); }
    ~InFlightScrape() { t.End(series >= kTrimAfterSeries); }
    InFlightScrape(const InFlightScrape&) = delete;
    InFlightScrape& operator=(const InFlightScrape&) = delete;
  };
  // Declared first, so that it ends after everything else has gone.
  InFlightScrape scrape;
  // Shared with the scrapes that joined the same read; what it refers to
  // lives until the last of their replies has gone.
  std::shared_ptr<const GatherResult> gathered;
  std::string error;  // the whole body of a failed scrape
  std::unique_ptr<Encoder> encoder;
  std::optional<GzipStream> gzip;
  std::string plain;  // the text of one piece, before compression
};

ScrapeReply::ScrapeReply(const Gatherer& reg, std::string_view accept, std::string_view acceptEncoding,
                         std::chrono::steady_clock::time_point deadline, bool dropBad)
    : body_(std::make_unique<Body>()) {
  // Names are checked as the negotiated scheme writes them.
  Negotiated neg = NegotiateFormat(accept);
  body_->gathered = reg.GatherShared(neg.escaping, deadline, dropBad);
  const GatherResult& g = *body_->gathered;
  if (g.error) {
    status_ = 500;
    contentType_ = "text/plain; charset=utf-8";
    nosniff_ = true;
    const std::string& text = g.error->What();
    body_->error.reserve(kErrorPrefix.size() + text.size() + 1);
    body_->error.append(kErrorPrefix).append(text).push_back('\n');
    return;
  }
  body_->scrape.series = g.values.size();
  contentType_ = std::move(neg.contentType);
  body_->encoder = NewEncoder(g.families, g.values, neg.format, neg.escaping);
  if (NegotiateGzip(acceptEncoding)) {
    contentEncoding_ = "gzip";
    body_->gzip.emplace();
  }
}

ScrapeReply::~ScrapeReply() = default;

const std::vector<Error>& ScrapeReply::Dropped() const { return body_->gathered->dropped; }

bool ScrapeReply::Next(std::string& out) {
  Body& b = *body_;
  if (!b.encoder) {
    out.append(b.error);
    b.error.clear();
    return false;
  }
  if (!b.gzip) return !b.encoder->Write(out, kPiece);
  // zlib may keep a whole piece to itself: pieces go in until some output
  // comes out, or the stream ends.
  const size_t before = out.size();
  for (;;) {
    b.plain.clear();
    const bool last = b.encoder->Write(b.plain, kPiece);
    b.gzip->Write(b.plain, last, out);
    if (last) {
      // Nothing is left to encode: the text buffer goes now.
      std::string().swap(b.plain);
      return false;
    }
    if (out.size() > before) return true;
  }
}

Reply ServeScrape(const Gatherer& reg, std::string_view accept, std::string_view acceptEncoding,
                  std::chrono::steady_clock::time_point deadline) {
  ScrapeReply s(reg, accept, acceptEncoding, deadline);
  Reply reply;
  reply.status = s.Status();
  reply.contentType = s.ContentType();
  reply.contentEncoding = s.ContentEncoding();
  reply.nosniff = s.Nosniff();
  while (s.Next(reply.body)) {
  }
  return reply;
}

}  // namespace quill::expo
