// Name escaping schemes for exposition: names that fit the classic set
// [a-zA-Z_:][a-zA-Z0-9_:]* are never changed.
#pragma once

#include <string>
#include <string_view>

namespace quill::expo {

enum class Escaping { Underscores, Dots, Values, AllowUtf8 };

// "underscores", "dots", "values", "allow-utf-8".
std::string_view EscapingName(Escaping e);

bool IsClassicName(std::string_view name);

// Escapes a metric or label name by the scheme (AllowUtf8 returns it as is).
std::string EscapeName(std::string_view name, Escaping e);
void AppendEscapedName(std::string& out, std::string_view name, Escaping e);

}  // namespace quill::expo
