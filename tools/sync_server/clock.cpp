#include "clock.h"

#include "text.h"

#include <chrono>
#include <ctime>

namespace qorsrv {

std::tm localTime(std::time_t time) {
    std::tm fields{};
#ifdef _WIN32
    localtime_s(&fields, &time);
#else
    localtime_r(&time, &fields);
#endif
    return fields;
}

std::tm utcTime(std::time_t time) {
    std::tm fields{};
#ifdef _WIN32
    gmtime_s(&fields, &time);
#else
    gmtime_r(&time, &fields);
#endif
    return fields;
}

std::time_t fromUtc(std::tm& fields) {
#ifdef _WIN32
    return _mkgmtime(&fields);
#else
    return timegm(&fields);
#endif
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string stampNow() {
    const std::time_t now = std::time(nullptr);
    const std::tm local = localTime(now);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return buf;
}

std::string isoUtc(std::int64_t epochSeconds) {
    const auto t = static_cast<std::time_t>(epochSeconds);
    const std::tm utc = utcTime(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

namespace {

bool readNumber(std::string_view text, size_t& at, size_t width, int& out) {
    if (at + width > text.size()) {
        return false;
    }
    const auto piece = text.substr(at, width);
    if (!isDigits(piece)) {
        return false;
    }
    out = std::stoi(std::string(piece));
    at += width;
    return true;
}

bool expect(std::string_view text, size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

} // namespace

std::optional<std::int64_t> parseIsoTime(std::string_view input) {
    const std::string owned = trim(input);
    const std::string_view text = owned;
    size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readNumber(text, at, 4, year) || !expect(text, at, '-') || !readNumber(text, at, 2, month) ||
        !expect(text, at, '-') || !readNumber(text, at, 2, day)) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != ' ') {
            return std::nullopt;
        }
        ++at;
        if (!readNumber(text, at, 2, hour) || !expect(text, at, ':') || !readNumber(text, at, 2, minute)) {
            return std::nullopt;
        }
        if (expect(text, at, ':') && !readNumber(text, at, 2, second)) {
            return std::nullopt;
        }
        if (expect(text, at, '.')) {
            const size_t start = at;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
                ++at;
            }
            if (at == start) {
                return std::nullopt;
            }
        }
        if (at < text.size()) {
            if (text[at] == 'Z') {
                ++at;
            } else if (text[at] == '+' || text[at] == '-') {
                const int sign = text[at] == '-' ? -1 : 1;
                ++at;
                int oh = 0, om = 0;
                if (!readNumber(text, at, 2, oh)) {
                    return std::nullopt;
                }
                expect(text, at, ':');
                if (at < text.size() && !readNumber(text, at, 2, om)) {
                    return std::nullopt;
                }
                offsetSeconds = sign * (oh * 3600 + om * 60);
            }
        }
        if (at != text.size()) {
            return std::nullopt;
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(fromUtc(tm)) - offsetSeconds;
}

} // namespace qorsrv
