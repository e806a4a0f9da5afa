// The encoder of the protocol-buffer forms, made by NewEncoder.
#pragma once

#include <memory>
#include <span>

#include "expo/encode.h"

namespace quill::expo {

// Delimited, text or compact text; one family per unit.
std::unique_ptr<Encoder> NewProtoEncoder(std::span<const Family> families, std::span<const double> values, Format fmt,
                                         Escaping esc);

}  // namespace quill::expo
