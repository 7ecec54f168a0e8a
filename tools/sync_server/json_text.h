#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorsrv {

using Json = nlohmann::ordered_json;

// The text form the client uses for loosely typed values: strings unquoted,
// integers in decimal, other numbers in their shortest form, arrays and
// objects as "[a, b]" and "{k: v}", null as "null".
std::string textForm(const Json& value);

// The deepest nesting of arrays and objects a received JSON text may have.
// Every part of the server that walks a value recurses (copy, dump), so the
// limit is checked on the text before it is parsed.
constexpr int kMaxJsonDepth = 64;
// The end (one past the closing quote) of the JSON string that begins at
// `at`, or npos when it does not end.
size_t stringEnd(std::string_view text, size_t at);
// True when the text's arrays and objects nest at most `limit` deep (brackets
// inside strings do not count). A linear scan, no recursion.
bool nestingWithin(std::string_view text, int limit = kMaxJsonDepth);
// Parses outside JSON; a discarded value when it is not valid or nests
// deeper than kMaxJsonDepth.
Json parseReceived(std::string_view text, const Json::parser_callback_t& callback = nullptr);

// The members of a JSON object text as (key text with its quotes, value
// text), or the items of an array text, found without parsing the values:
// a large body is split into pieces that are parsed one at a time. Nothing
// when the text is not an object (an array) at its top level; the pieces
// themselves are checked by whoever parses them.
using JsonMember = std::pair<std::string_view, std::string_view>;
std::optional<std::vector<JsonMember>> objectMembers(std::string_view text);
std::optional<std::vector<std::string_view>> arrayItems(std::string_view text);

} // namespace qorsrv
