#pragma once

#include "core/text_form.h"

#include <optional>
#include <string_view>

namespace qor {

// How deep arrays and objects of a JSON text from outside may nest. The
// service's answers need a handful of levels; the limit keeps a hostile
// answer from costing stack or time in the code that copies or prints it.
inline constexpr int kJsonNestingLimit = 64;

// The JSON value of a text, or nullopt when the text is not valid JSON or
// nests arrays and objects deeper than maxDepth. Parsing stops at the first
// level too deep.
std::optional<Json> parseJsonLimited(std::string_view text, int maxDepth = kJsonNestingLimit);

} // namespace qor
