// Inflates one complete gzip stream with zlib: for the tests and fuzz
// targets that check what the gzip encoder wrote.
#pragma once

#include <zlib.h>

#include <string>

namespace quill::testsupport {

// Appends the inflated bytes to out. False on any error, on a stream that
// ends early, or on bytes after the stream's end.
inline bool Gunzip(const std::string& gz, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

}  // namespace quill::testsupport
