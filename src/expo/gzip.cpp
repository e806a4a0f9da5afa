// Gzip compression of a scrape body with zlib, in one pass into one buffer.
#include <zlib.h>

#include <climits>

#include "expo/handler.h"

namespace quill::expo {

std::string Gzip(std::string_view data) {
  std::string out;
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper instead of zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return out;
  }
  // deflateBound covers the whole result for input handed over in one go;
  // the loop below still copes if it were ever short.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t inLeft = data.size();
  size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && inLeft > 0) {
      const auto chunk = static_cast<uInt>(inLeft > UINT_MAX ? UINT_MAX : inLeft);
      zs.avail_in = chunk;
      inLeft -= chunk;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    const size_t room = out.size() - produced;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room > UINT_MAX ? UINT_MAX : room);
    const uInt before = zs.avail_out;
    rc = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
  }
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

}  // namespace quill::expo
