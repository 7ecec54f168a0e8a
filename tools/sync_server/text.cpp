/*
 * String helpers that only read their input and return a new value, so no result points into the
 * caller's buffer. They keep no state and work byte by byte, so a multi-byte UTF-8 character is
 * never treated as one unit. Trimming and case follow the current C locale; the digit and control
 * tests use fixed ranges.
 */
#include "text.h"

#include <algorithm>
#include <cctype>

namespace qorsrv {

std::string trim(std::string_view text) {
    // Taking unsigned char matters: std::isspace is undefined for the negative values a plain char
    // may hold.
    const auto isBlank = [](unsigned char c) {
        return std::isspace(c) != 0;
    };
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        // The rest is added even when empty: "a,,b," split at ',' gives "a", "", "b", "", and an
        // empty text gives one empty part.
        if (at == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

std::string digitsOnly(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            out += c;
        }
    }
    return out;
}

bool isDigits(std::string_view text) {
    // all_of holds for an empty range, so empty text is refused first.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // With a signed char, bytes from 0x80 up would compare below 0x20.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

} // namespace qorsrv
