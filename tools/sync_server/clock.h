#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qorsrv {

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

} // namespace qorsrv
