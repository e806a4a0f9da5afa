// Golden texts kept once under tests/testdata/, read by the unit tests here
// and by the end-to-end tests (from the same files).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quill::testsupport {

// The whole content of tests/testdata/<name>; a missing file ends the test
// program with a message naming it.
inline std::string Testdata(const std::string& name) {
  const std::string path = std::string(QUILL_TESTDATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing golden text %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quill::testsupport
