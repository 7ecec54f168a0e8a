#pragma once

#include "core/text_form.h"

#include <optional>
#include <string_view>

namespace qor {

// How deep arrays and objects of a JSON text from outside may nest. The
// service's answers need a handful of levels; the limit keeps a hostile
// answer from costing stack or time in the code that copies or prints it:
// the text forms and the copies of values recurse, and a few kilobytes of
// brackets would end the program. A deeper text is refused as not valid
// JSON.
inline constexpr int kJsonNestingLimit = 64;

// The JSON value of a text, or nullopt when the text is not valid JSON or
// nests arrays and objects deeper than maxDepth. Parsing stops at the first
// level too deep.
std::optional<Json> parseJsonLimited(std::string_view text, int maxDepth = kJsonNestingLimit);

// Whether a text or a key anywhere in the value holds the character U+0000
// (valid JSON as "\u0000", but no text of the service has it, and in a DBF
// field or a file name it cuts what follows).
bool jsonHasNul(const Json& value);

} // namespace qor
