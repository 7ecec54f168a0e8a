/*
 * Splits decimal text into its parts and turns those parts into a 64-bit integer, a double, a
 * fixed-point text or the low 32 bits of the value. Fixed-point text and the 32-bit remainder come
 * straight from the written digits, not from a rounded double. The scanned parts are views into
 * the text, which must stay in place until the last conversion is done. Input that cannot be
 * converted gives an empty result or a zero length.
 */
#include "dbf/dbf_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace qor::dbfnum {

namespace {

// Exponents are clamped to this after each digit. One step from the limit gives at most
// 10,000,009, so the sum cannot overflow however long the exponent is.
constexpr std::int64_t kExponentLimit = 1'000'000;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view digitRun(std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
    }
    return text.substr(start, i - start);
}

// Significant digits and the count of them before the point.
struct Digits {
    std::string digits;
    std::int64_t point = 0;
};

// Drops leading zeros and moves the point to match, so the value is 0.digits times ten to the
// power of point. "0.05" gives "5" with point 1 - 2 = -1; "12.5e1" gives "125" with point 2 + 1 =
// 3.
Digits significant(const Scanned& n) {
    Digits d;
    d.digits.reserve(n.whole.size() + n.fraction.size());
    d.digits.append(n.whole);
    d.digits.append(n.fraction);
    std::size_t lead = 0;
    while (lead < d.digits.size() && d.digits[lead] == '0') {
        ++lead;
    }
    d.digits.erase(0, lead);
    d.point = std::int64_t(n.whole.size()) - std::int64_t(lead) + n.exponent;
    return d;
}

} // namespace

std::optional<Scanned> scan(std::string_view text) {
    Scanned n;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        n.negative = text[i] == '-';
        ++i;
    }
    n.whole = digitRun(text, i);
    if (i < text.size() && text[i] == '.') {
        n.hasPoint = true;
        ++i;
        n.fraction = digitRun(text, i);
    }
    // One side of the point may be empty, but not both: "-", "." and "e5" end here.
    if (n.whole.empty() && n.fraction.empty()) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        n.hasExponent = true;
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        const std::string_view digits = digitRun(text, i);
        if (digits.empty()) {
            return std::nullopt;
        }
        std::int64_t e = 0;
        for (char c : digits) {
            e = std::min<std::int64_t>(e * 10 + (c - '0'), kExponentLimit);
        }
        n.exponent = negative ? -e : e;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return n;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    const auto n = scan(text);
    return n ? integerOf(*n) : std::nullopt;
}

std::optional<double> parseDouble(std::string_view text) {
    const auto n = scan(text);
    return n ? doubleOf(text, *n) : std::nullopt;
}

std::optional<std::int64_t> integerOf(const Scanned& number) {
    if (!number.isInteger()) {
        return std::nullopt;
    }
    std::string_view digits = number.whole;
    std::uint64_t magnitude = 0;
    // The sign is not part of whole, so the magnitude is read unsigned. That leaves room for 2^63,
    // which the smallest int64 needs and a signed parse would reject.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (number.negative) {
        if (magnitude > kMax + 1) {
            return std::nullopt;
        }
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
    }
    if (magnitude > kMax) {
        return std::nullopt;
    }
    return std::int64_t(magnitude);
}

// text must be the one number was scanned from: short numbers use the scanned digits, the others
// parse the text again.
std::optional<double> doubleOf(std::string_view text, const Scanned& number) {
    // Up to 15 digits and no exponent: the digits are an exact double and
    // so is the power of ten, and one division rounds correctly, as
    // from_chars would.
    if (!number.hasExponent && number.whole.size() + number.fraction.size() <= 15) {
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        // For "12.50" this gathers 1250 and divides by 10^2, giving 12.5. Fifteen digits stay
        // below 2^53.
        std::uint64_t digits = 0;
        for (char c : number.whole) {
            digits = digits * 10 + std::uint64_t(c - '0');
        }
        for (char c : number.fraction) {
            digits = digits * 10 + std::uint64_t(c - '0');
        }
        const double value = double(digits) / kPow10[number.fraction.size()];
        return number.negative ? -value : value;
    }
    // from_chars takes no leading "+".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too small for a double reads as zero; too large is no number.
        if (significant(number).point > 0) {
            return std::nullopt;
        }
        return number.negative ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::size_t fixedText(const Scanned& number, int decimals, char* out, std::size_t maxLength) {
    maxLength = std::min(maxLength, kMaxFixed);
    const std::int64_t t = std::max(decimals, 0);
    // The significant digits: whole and fraction without leading zeros,
    // read in place.
    const std::string_view whole = number.whole;
    const std::string_view fraction = number.fraction;
    const std::int64_t total = std::int64_t(whole.size() + fraction.size());
    auto rawDigit = [&](std::int64_t i) {
        return i < std::int64_t(whole.size()) ? whole[std::size_t(i)]
                                              : fraction[std::size_t(i) - whole.size()];
    };
    std::int64_t lead = 0;
    while (lead < total && rawDigit(lead) == '0') {
        ++lead;
    }
    const std::int64_t count = total - lead;
    // "12.345" has count 5 and point 2. With two decimals the first four digits are kept and the 5
    // rounds them up to "12.35".
    std::int64_t point = std::int64_t(whole.size()) - lead + number.exponent;

    // The digits down to the t-th after the point, rounded there. More
    // than fit the longest field are never needed.
    const std::int64_t keep = point + t;
    // Keeps the digit count at or below kMaxFixed, so the buffer has room for the digits and one
    // more from a carry. The sign is not counted yet, because rounding to zero drops it.
    if (std::max<std::int64_t>(point, 1) + t > std::int64_t(maxLength)) {
        return 0;
    }
    char digits[kMaxFixed + 2];
    std::int64_t n = 0;
    if (keep > 0) {
        n = std::min(keep, count);
        for (std::int64_t i = 0; i < n; ++i) {
            digits[i] = rawDigit(lead + i);
        }
        // The carry runs left through nines. For 9.99 with one decimal the kept "99" turns to
        // "00", a 1 goes in front and point moves from 1 to 2, giving "10.0".
        if (keep < count && rawDigit(lead + keep) >= '5') {
            std::int64_t i = n;
            while (i > 0 && digits[i - 1] == '9') {
                digits[--i] = '0';
            }
            if (i == 0) {
                std::memmove(digits + 1, digits, std::size_t(n));
                digits[0] = '1';
                ++n;
                ++point;
            } else {
                ++digits[i - 1];
            }
        }
    } else if (keep == 0 && count > 0 && rawDigit(lead) >= '5') {
        // Rounds up to one unit of the last kept place.
        digits[0] = '1';
        // 0.05 with one decimal comes here with point -1; the 1 and the moved point print as
        // "0.1".
        n = 1;
        ++point;
    }
    // Digit k counts from the first significant one; outside them it is 0.
    auto digitAt = [&](std::int64_t k) {
        return k >= 0 && k < n ? digits[k] : '0';
    };
    // A negative number that rounds away loses its sign: -0.004 with two decimals gives "0.00".
    const bool zero = std::find_if(digits, digits + n, [](char c) { return c != '0'; }) == digits + n;
    const bool minus = number.negative && !zero;
    const std::int64_t wholeLength = std::max<std::int64_t>(point, 1);
    const std::int64_t length = (minus ? 1 : 0) + wholeLength + (t > 0 ? t + 1 : 0);
    // Tested again now that carry and sign are known: 99.5 with no decimals and maxLength 2 passes
    // the first test but rounds to "100".
    if (length > std::int64_t(maxLength)) {
        return 0;
    }
    char* d = out;
    if (minus) {
        *d++ = '-';
    }
    if (point <= 0) {
        *d++ = '0';
    } else {
        for (std::int64_t k = 0; k < point; ++k) {
            *d++ = digitAt(k);
        }
    }
    if (t > 0) {
        *d++ = '.';
        for (std::int64_t k = point; k < point + t; ++k) {
            *d++ = digitAt(k);
        }
    }
    return std::size_t(d - out);
}

// Using just the digits before the point truncates: 3.9 gives 3. "12e1" gives 12 from its digits
// and 120 after one more zero. With point at or below 0 neither loop runs.
std::uint32_t low32Bits(const Scanned& number) {
    const Digits d = significant(number);
    // Only the last 32 binary digits matter, so the whole part is taken
    // modulo 2^32 digit by digit. Zeros past the written digits count too,
    // but 10^32 is a multiple of 2^32: after 32 of them nothing is left.
    std::uint64_t value = 0;
    const std::int64_t written = std::min<std::int64_t>(d.point, std::int64_t(d.digits.size()));
    for (std::int64_t k = 0; k < written; ++k) {
        value = (value * 10 + std::uint64_t(d.digits[std::size_t(k)] - '0')) & 0xFFFFFFFFu;
    }
    const std::int64_t zeros = std::min<std::int64_t>(d.point - written, 32);
    for (std::int64_t k = 0; k < zeros; ++k) {
        value = (value * 10) & 0xFFFFFFFFu;
    }
    const auto low = std::uint32_t(value);
    // Unsigned subtraction wraps to the two's complement form: -1 gives 0xFFFFFFFF.
    return number.negative ? std::uint32_t(0u - low) : low;
}

} // namespace qor::dbfnum
