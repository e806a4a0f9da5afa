// The reply of one scrape: gather, then encode in the negotiated format and
// compress when the client asked for gzip.
#include "expo/handler.h"

#include <algorithm>

#include "base/trimmer.h"

namespace quill::expo {
namespace {

// Scrapes of at least this many series give their freed memory back.
constexpr size_t kTrimAfterSeries = 1000;

// A close upper guess of the encoded size, so that the body is written
// into one allocation.
size_t estimateSize(const std::vector<Family>& families) {
  size_t n = 0;
  for (const Family& f : families) {
    n += 2 * f.name.size() + f.help.size() + 32;
    for (const Series& s : f.series) {
      n += f.name.size() + 32;
      for (const LabelPair& l : s.labels) n += l.name.size() + l.value.size() + 8;
    }
  }
  return n;
}

// Fills the reply; returns the number of series gathered.
size_t buildReply(const Registry& reg, std::string_view accept, std::string_view acceptEncoding,
                  std::chrono::steady_clock::time_point deadline, Reply& reply) {
  // Names are checked as the negotiated scheme writes them.
  Negotiated neg = NegotiateFormat(accept);
  GatherResult gathered = reg.Gather(neg.escaping, deadline);
  if (gathered.error) {
    constexpr std::string_view kPrefix = "An error has occurred while serving metrics:\n\n";
    reply.status = 500;
    reply.contentType = "text/plain; charset=utf-8";
    reply.nosniff = true;
    const std::string& text = gathered.error->What();
    reply.body.reserve(kPrefix.size() + text.size() + 1);
    reply.body.append(kPrefix).append(text).push_back('\n');
    return 0;
  }

  size_t series = 0;
  for (const Family& f : gathered.families) series += f.series.size();
  reply.contentType = std::move(neg.contentType);
  reply.body.reserve(estimateSize(gathered.families));
  if (neg.format == Format::Text) {
    EncodeText(gathered.families, neg.escaping, reply.body);
  } else {
    EncodeProto(gathered.families, neg.format, neg.escaping, reply.body);
  }
  if (NegotiateGzip(acceptEncoding)) {
    reply.contentEncoding = "gzip";
    reply.body = Gzip(reply.body);
  }
  return series;
}

}  // namespace

Reply ServeScrape(const Registry& reg, std::string_view accept, std::string_view acceptEncoding,
                  std::chrono::steady_clock::time_point deadline) {
  Reply reply;
  // A large scrape frees megabytes at once when its families go; they go
  // back to the system once no scrape is in flight, so that an idle
  // exporter stays small.
  struct inFlight {
    MemoryTrimmer& t = MemoryTrimmer::Process();
    size_t series = 0;
    inFlight() { t.Begin(); }
    ~inFlight() { t.End(series >= kTrimAfterSeries); }
  } scrape;
  scrape.series = buildReply(reg, accept, acceptEncoding, deadline, reply);
  return reply;
}

}  // namespace quill::expo
