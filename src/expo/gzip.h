// Gzip compression as a stream: input handed over in pieces, output
// appended as zlib produces it. Feeding the same bytes in any pieces gives
// the same stream as Gzip does for them in one go.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace quill::expo {

class GzipStream {
 public:
  // At the default level. A stream whose set-up failed (no memory) writes
  // nothing.
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Compresses in, appending what zlib produces to out; with finish, ends
  // the stream (nothing may follow).
  void Write(std::string_view in, bool finish, std::string& out);

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool finished_ = false;
};

}  // namespace quill::expo
