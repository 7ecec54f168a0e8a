#include "dbf/dbf_number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qor::dbfnum {

namespace {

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
    if (!n || !n->isInteger()) {
        return std::nullopt;
    }
    std::string_view digits = n->whole;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (n->negative) {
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

std::optional<double> parseDouble(std::string_view text) {
    const auto n = scan(text);
    if (!n) {
        return std::nullopt;
    }
    // from_chars takes no leading "+".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too small for a double reads as zero; too large is no number.
        if (significant(*n).point > 0) {
            return std::nullopt;
        }
        return n->negative ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> fixedText(const Scanned& number, int decimals, std::size_t maxLength) {
    const std::int64_t t = std::max(decimals, 0);
    Digits d = significant(number);
    // Keep the digits down to the t-th after the point and round there.
    const std::int64_t keep = d.point + t;
    if (keep < 0) {
        d.digits.clear();
    } else if (keep < std::int64_t(d.digits.size())) {
        const bool up = d.digits[std::size_t(keep)] >= '5';
        d.digits.resize(std::size_t(keep));
        if (up) {
            std::size_t i = d.digits.size();
            while (i > 0 && d.digits[i - 1] == '9') {
                d.digits[--i] = '0';
            }
            if (i == 0) {
                d.digits.insert(d.digits.begin(), '1');
                ++d.point;
            } else {
                ++d.digits[i - 1];
            }
        }
    }
    const bool zero = d.digits.find_first_not_of('0') == std::string::npos;
    const bool minus = number.negative && !zero;
    const std::int64_t wholeLength = std::max<std::int64_t>(d.point, 1);
    const std::int64_t length = (minus ? 1 : 0) + wholeLength + (t > 0 ? t + 1 : 0);
    if (length > std::int64_t(maxLength)) {
        return std::nullopt;
    }
    // Digit k counts from the first significant one; outside them it is 0.
    auto digitAt = [&](std::int64_t k) {
        return k >= 0 && k < std::int64_t(d.digits.size()) ? d.digits[std::size_t(k)] : '0';
    };
    std::string out;
    out.reserve(std::size_t(length));
    if (minus) {
        out.push_back('-');
    }
    if (d.point <= 0) {
        out.push_back('0');
    } else {
        for (std::int64_t k = 0; k < d.point; ++k) {
            out.push_back(digitAt(k));
        }
    }
    if (t > 0) {
        out.push_back('.');
        for (std::int64_t k = d.point; k < d.point + t; ++k) {
            out.push_back(digitAt(k));
        }
    }
    return out;
}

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
    return number.negative ? std::uint32_t(0u - low) : low;
}

} // namespace qor::dbfnum
