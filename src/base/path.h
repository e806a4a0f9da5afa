// Lexical path cleaning, shared by the configuration loader, the log file's
// folder and the router (which keeps a request path's final slash).
#pragma once

#include <string>
#include <string_view>

namespace quill {

// The shortest path equal to `path` by purely lexical processing: repeated
// slashes, "." elements and ".." elements (with what they undo) removed;
// ".." at the root stays at the root; "" and a path that cleans to nothing
// give ".". "a/../b/" gives "b", "/../x" gives "/x".
std::string CleanLexically(std::string_view path);

// All but the last element of a path, cleaned: "/var/log/x.log" gives
// "/var/log", "x.log" gives ".", "/x" gives "/".
std::string DirOf(std::string_view path);

}  // namespace quill
