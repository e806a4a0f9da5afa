// The page's icon at "/favicon.ico": a 32x32 Windows icon with one 32-bit
// image, a solid blue "q" with soft edges on a transparent background. The
// bytes are drawn from a small shape description on first use and kept.
#pragma once

#include <string>
#include <string_view>

#include "http/pages.h"

namespace quill::http {

inline constexpr std::string_view kFaviconContentType = "image/x-icon";

// The icon file (4,286 bytes). Built once, thread-safely, on the first call;
// set-up calls it early so that no request pays for the drawing.
const std::string& FaviconBytes();

// The reply for "/favicon.ico": 200, "image/x-icon", the icon bytes.
SimpleReply FaviconReply();

}  // namespace quill::http
