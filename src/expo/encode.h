// Encoders of gathered families, each appending to one output buffer.
#pragma once

#include <string>
#include <vector>

#include "expo/escape.h"
#include "expo/model.h"

namespace quill::expo {

// The text exposition format 0.0.4.
void EncodeText(const std::vector<Family>& families, Escaping esc, std::string& out);

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// The protocol-buffer forms (delimited, text, compact text).
void EncodeProto(const std::vector<Family>& families, Format fmt, Escaping esc, std::string& out);

// Number text of a sample value in the text format: 1, 0, -1, NaN, +Inf,
// -Inf, else the shortest round-trip digits (1e+06, 0.5, 1.5e-05).
void AppendSampleValue(std::string& out, double v);

}  // namespace quill::expo
