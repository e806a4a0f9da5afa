// The reply of one scrape: gather, then encode in the negotiated format and
// compress when the client asked for gzip.
#include "expo/handler.h"

namespace quill::expo {
namespace {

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

}  // namespace

Reply ServeScrape(const Registry& reg, std::string_view accept, std::string_view acceptEncoding) {
  Reply reply;
  GatherResult gathered = reg.Gather();
  if (gathered.error) {
    constexpr std::string_view kPrefix = "An error has occurred while serving metrics:\n\n";
    reply.status = 500;
    reply.contentType = "text/plain; charset=utf-8";
    reply.nosniff = true;
    const std::string& text = gathered.error->What();
    reply.body.reserve(kPrefix.size() + text.size() + 1);
    reply.body.append(kPrefix).append(text).push_back('\n');
    return reply;
  }

  Negotiated neg = NegotiateFormat(accept);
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
  return reply;
}

}  // namespace quill::expo
