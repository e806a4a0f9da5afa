// Gzip compression of a scrape body with zlib, in one go or as a stream.
#include "expo/gzip.h"

#include <algorithm>
#include <climits>

#include "expo/handler.h"

namespace quill::expo {
namespace {
// The least output room offered to zlib in one round.
constexpr size_t kMinRoom = 16 * 1024;
}  // namespace

GzipStream::GzipStream() {
  // windowBits 15 + 16 asks zlib for the gzip wrapper instead of zlib's own.
  ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipStream::~GzipStream() {
  if (ok_) deflateEnd(&zs_);
}

void GzipStream::Write(std::string_view in, bool finish, std::string& out) {
  if (!ok_ || finished_) return;
  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t inLeft = in.size();
  for (;;) {
    if (zs_.avail_in == 0 && inLeft > 0) {
      const auto chunk = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
      zs_.avail_in = chunk;
      inLeft -= chunk;
    }
    // deflateBound covers what this input brings out, so the output of a
    // whole body is normally written into one allocation; what zlib still
    // holds from earlier input takes further rounds.
    const size_t at = out.size();
    const size_t room = std::clamp<size_t>(deflateBound(&zs_, zs_.avail_in), kMinRoom, UINT_MAX);
    out.resize(at + room);
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs_, inLeft == 0 ? flush : Z_NO_FLUSH);
    out.resize(at + room - zs_.avail_out);
    if (rc == Z_STREAM_END) {
      finished_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // All input taken and all output out: done until the next piece.
    if (zs_.avail_out > 0 && zs_.avail_in == 0 && inLeft == 0 && !finish) break;
  }
  zs_.next_in = nullptr;
}

std::string Gzip(std::string_view data) {
  std::string out;
  GzipStream gz;
  gz.Write(data, true, out);
  return out;
}

}  // namespace quill::expo
