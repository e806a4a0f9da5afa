// Encoders of gathered families, each appending to one output buffer, all
// at once or a piece at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "expo/escape.h"
#include "expo/model.h"

namespace quill::expo {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// Writes families in one format a piece at a time: each call goes on where
// the last one stopped. values holds the value of each series of the
// families, family after family (a gather result's values). The families,
// the values and what they refer to must outlive the encoder. Pieces end between whole units (a family's head or one
// series in the text format, one family in the protocol-buffer forms), so the pieces together are exactly what one call
// for everything would write.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends to out until it has grown by at least `piece` bytes (one unit
  // at least), or until everything is written; returns true once it is.
  virtual bool Write(std::string& out, size_t piece) = 0;
};

std::unique_ptr<Encoder> NewEncoder(std::span<const Family> families, std::span<const double> values, Format fmt,
                                    Escaping esc);

// The text exposition format 0.0.4.
void EncodeText(std::span<const Family> families, std::span<const double> values, Escaping esc, std::string& out);

// The protocol-buffer forms (delimited, text, compact text).
void EncodeProto(std::span<const Family> families, std::span<const double> values, Format fmt, Escaping esc,
                 std::string& out);

// Number text of a sample value in the text format: 1, 0, -1, NaN, +Inf,
// -Inf, else the shortest round-trip digits (1e+06, 0.5, 1.5e-05).
void AppendSampleValue(std::string& out, double v);

}  // namespace quill::expo
