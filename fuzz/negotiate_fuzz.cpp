// Content negotiation: "Accept" (format and escaping) and "Accept-Encoding"
// (gzip or not), and the gzip stream itself. The input is the Accept header,
// a line feed, and the Accept-Encoding header. Oracles: the content type
// chosen, sent back as an Accept header, chooses the same format and
// escaping; gzip output inflates to its input.
#include <string>
#include <string_view>

#include "expo/handler.h"
#include "fuzz/support.h"
#include "support/gunzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quill;
  const std::string_view in = fuzz::AsText(data, size);
  const size_t nl = in.find('\n');
  const std::string_view accept = in.substr(0, nl);
  const std::string_view encoding = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const expo::Negotiated n = expo::NegotiateFormat(accept);
  const expo::Negotiated again = expo::NegotiateFormat(n.contentType);
  FUZZ_CHECK(again.format == n.format && again.escaping == n.escaping, "a content type does not choose itself");
  FUZZ_CHECK(again.contentType == n.contentType, "a content type does not choose itself");

  (void)expo::NegotiateGzip(encoding);

  std::string out;
  FUZZ_CHECK(testsupport::Gunzip(expo::Gzip(in), out) && out == in, "gzip does not inflate to its input");
  return 0;
}
