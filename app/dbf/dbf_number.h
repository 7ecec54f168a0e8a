#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::dbfnum {

// A number written in decimal: optional sign, digits with an optional
// fraction (".5" and "5." count), optional exponent. No spaces, no
// thousands separators, no hexadecimal, infinity or NaN.
struct Scanned {
    bool negative = false;
    std::string_view whole;    // digits before the point
    std::string_view fraction; // digits after it
    bool hasPoint = false;
    bool hasExponent = false;
    // Saturated far beyond any width a field can have.
    std::int64_t exponent = 0;

    bool isInteger() const { return !hasPoint && !hasExponent; }
};

std::optional<Scanned> scan(std::string_view text);

// The number of a text the reader accepts: an integer when the syntax is
// one and it fits 64 bits, otherwise a finite double (values too small for
// a double become zero). nullopt when the text is no number or too large.
std::optional<std::int64_t> parseInteger(std::string_view text);
std::optional<double> parseDouble(std::string_view text);
// The same for a text already scanned.
std::optional<std::int64_t> integerOf(const Scanned& number);
std::optional<double> doubleOf(std::string_view text, const Scanned& number);

// The number rounded to `decimals` digits after the point, halves away
// from zero, in plain decimal ("-12.50", "3"), written to out. The digits
// of the text are used as written, so long integers keep every digit.
// Returns the length, or 0 when the result would be longer than
// maxLength (at most kMaxFixed).
constexpr std::size_t kMaxFixed = 255;
std::size_t fixedText(const Scanned& number, int decimals, char* out, std::size_t maxLength);

// The number truncated toward zero, modulo 2^32.
std::uint32_t low32Bits(const Scanned& number);

} // namespace qor::dbfnum
