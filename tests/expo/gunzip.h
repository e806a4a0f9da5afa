// Test helper: inflates one complete gzip stream with zlib.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/gunzip.h"

namespace quill::expo::testutil {

// Fails the calling test on any error or on bytes after the stream's end.
inline std::string Gunzip(const std::string& gz) {
  std::string out;
  EXPECT_TRUE(testsupport::Gunzip(gz, out)) << "not one complete gzip stream";
  return out;
}

}  // namespace quill::expo::testutil
