// Name escaping schemes for exposition: metric names that fit the classic
// set [a-zA-Z_:][a-zA-Z0-9_:]* and label names that fit their own classic
// set [a-zA-Z_][a-zA-Z0-9_]* (a ":" is valid only in metric names) are never
// changed.
#pragma once

#include <string>
#include <string_view>

namespace quill::expo {

enum class Escaping { Underscores, Dots, Values, AllowUtf8 };

// "underscores", "dots", "values", "allow-utf-8".
std::string_view EscapingName(Escaping e);

bool IsClassicName(std::string_view name);
bool IsClassicLabelName(std::string_view name);

// Escapes a metric name by the scheme (AllowUtf8 returns it as is).
std::string EscapeName(std::string_view name, Escaping e);
void AppendEscapedName(std::string& out, std::string_view name, Escaping e);

// Escapes a label name by the scheme, with the label names' classic set.
std::string EscapeLabelName(std::string_view name, Escaping e);
void AppendEscapedLabelName(std::string& out, std::string_view name, Escaping e);

}  // namespace quill::expo
