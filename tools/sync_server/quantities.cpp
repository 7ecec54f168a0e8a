/*
 * Turns option texts such as "10m" or "64M" into milliseconds or bytes. Both parsers share one
 * split into digits and unit, and give nothing for a text they can't read.
 */
#include "quantities.h"

#include "text.h"

#include <cctype>

namespace qorsrv {

namespace {

// "250ms" as 250 and "ms": at most 12 digits, then the unit.
std::optional<std::pair<long long, std::string>> amountAndUnit(std::string_view input) {
    const std::string text = trim(input);
    size_t unitAt = 0;
    while (unitAt < text.size() && std::isdigit(static_cast<unsigned char>(text[unitAt]))) {
        ++unitAt;
    }
    // Twelve digits fit a long long, so std::stoll can't overflow. A sign or a missing number
    // stops at 0. "1.5h" passes with the unit ".5h", which the callers refuse.
    if (unitAt == 0 || unitAt > 12) {
        return std::nullopt;
    }
    return std::pair(std::stoll(text.substr(0, unitAt)), text.substr(unitAt));
}

} // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view input) {
    const auto parsed = amountAndUnit(input);
    if (!parsed) {
        return std::nullopt;
    }
    const auto& [amount, unit] = *parsed;
    using namespace std::chrono;
    if (unit.empty() || unit == "s") {
        return duration_cast<milliseconds>(seconds(amount));
    }
    if (unit == "ms") {
        return milliseconds(amount);
    }
    if (unit == "m") {
        return duration_cast<milliseconds>(minutes(amount));
    }
    if (unit == "h") {
        return duration_cast<milliseconds>(hours(amount));
    }
    return std::nullopt;
}

std::optional<size_t> parseSize(std::string_view input) {
    const auto parsed = amountAndUnit(input);
    if (!parsed) {
        return std::nullopt;
    }
    const auto amount = static_cast<size_t>(parsed->first);
    const std::string unit = upper(parsed->second);
    if (unit.empty()) {
        return amount;
    }
    if (unit == "K") {
        return amount << 10;
    }
    if (unit == "M") {
        return amount << 20;
    }
    // Shifting by 30 could push a 12-digit amount out of 64 bits, so G has its own limit; K and M
    // shift by 20 at most and stay below 2^60.
    if (unit == "G" && amount <= 64) {
        return amount << 30;
    }
    return std::nullopt;
}

} // namespace qorsrv
