#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qorsrv {

using Json = nlohmann::ordered_json;

// A refusal of a request: the HTTP status and the text the client shows to
// the user under "detail".
struct ApiError : std::runtime_error {
    ApiError(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
    int status;
    // For 429: sent as Retry-After.
    std::int64_t retryAfterSeconds = 0;
};

std::string trim(std::string_view text);
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string digitsOnly(std::string_view text);
bool isDigits(std::string_view text);
bool hasControlCharacter(std::string_view text);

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

// The calendar fields of a time in the local zone and in UTC, and back from
// UTC fields.
std::tm localTime(std::time_t time);
std::tm utcTime(std::time_t time);
std::time_t fromUtc(std::tm& fields);

// Wall clock in milliseconds since the epoch.
std::int64_t nowMs();
// A 14-digit change stamp YYYYMMDDHHMMSS of the local time.
std::string stampNow();
// "2025-01-15T10:22:33Z".
std::string isoUtc(std::int64_t epochSeconds);
// Accepts "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" (or a blank instead of "T"),
// an optional fraction and an optional "Z" or "+HH:MM" zone; without a zone
// the time is taken as UTC.
std::optional<std::int64_t> parseIsoTime(std::string_view text);
// "12h", "10m", "30s", "250ms" or plain seconds.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// The members of a JSON object text as (key text with its quotes, value
// text), or the items of an array text, found without parsing the values:
// a large body is split into pieces that are parsed one at a time. Nothing
// when the text is not an object (an array) at its top level; the pieces
// themselves are checked by whoever parses them.
using JsonMember = std::pair<std::string_view, std::string_view>;
std::optional<std::vector<JsonMember>> objectMembers(std::string_view text);
std::optional<std::vector<std::string_view>> arrayItems(std::string_view text);

// "512K", "64M", "1G" (binary units) or plain bytes.
std::optional<size_t> parseSize(std::string_view text);

// Reads a whole file; throws std::runtime_error when it cannot.
std::string readFile(const std::string& path);

} // namespace qorsrv
