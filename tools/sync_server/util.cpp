/*
 * Holds the text, JSON, time and file helpers of the server. JSON text is handled in two ways:
 * parseReceived checks the nesting and then parses the whole text, while objectMembers and
 * arrayItems use walkList and valueEnd to cut it into pieces without parsing. Both ways step over
 * strings with stringEnd, so brackets and commas inside quotes do not count as structure. Bad
 * input comes back as an empty optional or a discarded value, whereas readFile throws. Nothing
 * here keeps state of its own between calls.
 */
#include "util.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

namespace qorsrv {

std::string trim(std::string_view text) {
    // isspace is defined only for unsigned char values and EOF, so the byte is taken as unsigned;
    // a UTF-8 byte above 0x7f would be negative where char is signed.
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

// Empty parts are kept and the result has at least one part: "a,,b" gives "a", "", "b", and empty
// text gives a single empty string.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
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

// Empty text, signs and blanks are all refused, which lets readNumber pass an accepted piece
// straight to stoi.
bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, UTF-8 bytes above 0x7f would be negative where char is signed and
        // would pass for control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

namespace {

std::string doubleText(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    char buf[64];
    // to_chars without a format gives the shortest text that reads back as the same double,
    // independent of the locale.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    // A whole number keeps a sign that it is a float: 3.0 comes out of to_chars as "3" and becomes
    // "3.0", while "1e+30" already has its exponent and stays.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

} // namespace

namespace {

std::string scalarText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case because values above the int64 maximum would turn negative
    // there.
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return doubleText(value.get<double>());
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Json::value_t::binary:
        return "[binary]";
    default:
        return "null";
    }
}

} // namespace

// Written with its own stack: a received value may nest deeply.
std::string textForm(const Json& value) {
    // One open array or object: next is the child still to be written, so work on the container
    // can resume after a nested one is finished.
    struct Level {
        const Json* container;
        Json::const_iterator next;
    };
    std::string out;
    std::vector<Level> stack;
    const Json* current = &value;
    // Each round writes one value or one opening bracket, then the inner loop closes finished
    // containers and picks the next child. For [1,{"a":null}] the output grows as "[", "1", ", {",
    // "a: null", "}]".
    while (true) {
        if (current->is_array() || current->is_object()) {
            out += current->is_array() ? '[' : '{';
            stack.push_back(Level{current, current->begin()});
        } else {
            out += scalarText(*current);
        }
        current = nullptr;
        while (!stack.empty()) {
            Level& top = stack.back();
            if (top.next == top.container->end()) {
                out += top.container->is_array() ? ']' : '}';
                stack.pop_back();
                continue;
            }
            if (top.next != top.container->begin()) {
                out += ", ";
            }
            if (top.container->is_object()) {
                out += top.next.key();
                out += ": ";
            }
            current = &*top.next;
            // Advanced before the child is visited, since a container child pushes a new level,
            // which may move the stack and leave top dangling.
            ++top.next;
            break;
        }
        // No next child and an empty stack mean the outermost value is complete; a lone scalar
        // gets here in the first round.
        if (!current) {
            return out;
        }
    }
}

size_t stringEnd(std::string_view text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        // A backslash takes the following character with it, so an escaped quote does not end the
        // string: for "a\"b" starting at 0 the result is 6.
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

bool nestingWithin(std::string_view text, int limit) {
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i);
            if (i == std::string_view::npos) {
                return true; // not JSON; the parser says so
            }
            // stringEnd points past the closing quote and the loop adds one more, so stepping back
            // keeps the next character from being skipped.
            --i;
        } else if (c == '[' || c == '{') {
            // Returns at the first bracket that is too deep: with limit 1, "[[1]]" fails at its
            // second bracket.
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

namespace {

void skipBlanks(std::string_view text, size_t& at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
}

// The end of the value that begins at `at`, or npos.
size_t valueEnd(std::string_view text, size_t at) {
    if (at >= text.size()) {
        return std::string_view::npos;
    }
    // Only the nesting depth is tracked, not whether bracket kinds match; "[1}" passes as a piece
    // and is left for the parser to reject. For [1,"]"],2 the quoted bracket is skipped and the
    // end is 7.
    int depth = 0;
    for (size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i);
            if (i == std::string_view::npos || depth == 0) {
                return i;
            }
            --i;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            // A closing bracket at depth 0 belongs to the enclosing list. It ends a bare value
            // such as the 2 in "[1,2]", but directly at the start it means that the value is
            // absent.
            if (depth == 0) {
                return i == at ? std::string_view::npos : i;
            }
            if (--depth == 0) {
                return i + 1;
            }
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':')) {
            return i == at ? std::string_view::npos : i;
        }
    }
    // A number or literal may run to the end of the text; an array or object still open there has
    // no end.
    return depth == 0 ? text.size() : std::string_view::npos;
}

// Walks "open (item (, item)*)? close"; `item` reads one item at `at`.
template <typename Item>
bool walkList(std::string_view text, char open, char close, Item item) {
    size_t at = 0;
    skipBlanks(text, at);
    if (at >= text.size() || text[at] != open) {
        return false;
    }
    ++at;
    skipBlanks(text, at);
    if (at < text.size() && text[at] == close) {
        ++at;
    } else {
        // After a comma another item must follow, so "[1,]" fails: the item reader meets the
        // closing bracket and finds no value.
        while (true) {
            if (!item(at)) {
                return false;
            }
            skipBlanks(text, at);
            if (at < text.size() && text[at] == ',') {
                ++at;
                skipBlanks(text, at);
                continue;
            }
            if (at < text.size() && text[at] == close) {
                ++at;
                break;
            }
            return false;
        }
    }
    skipBlanks(text, at);
    // Anything but blanks after the closing bracket makes the whole text invalid.
    return at == text.size();
}

} // namespace

std::optional<std::vector<JsonMember>> objectMembers(std::string_view text) {
    // The views point into the given text, so its buffer must outlive the result.
    // {"a":[1,2],"b":3} gives "a" with [1,2] and "b" with 3; escapes in keys stay undecoded and
    // repeated keys are all kept, in order.
    std::vector<JsonMember> members;
    const bool ok = walkList(text, '{', '}', [&](size_t& at) {
        if (text[at] != '"') {
            return false;
        }
        const size_t keyEnd = valueEnd(text, at);
        if (keyEnd == std::string_view::npos) {
            return false;
        }
        const std::string_view key = text.substr(at, keyEnd - at);
        at = keyEnd;
        skipBlanks(text, at);
        if (at >= text.size() || text[at] != ':') {
            return false;
        }
        ++at;
        skipBlanks(text, at);
        const size_t end = valueEnd(text, at);
        if (end == std::string_view::npos) {
            return false;
        }
        members.emplace_back(key, text.substr(at, end - at));
        at = end;
        return true;
    });
    // Members gathered before an error are dropped, so a caller never gets a partial list.
    return ok ? std::optional(std::move(members)) : std::nullopt;
}

// Items are views into the given text, cut only at the top level: [1, [2,3], "x"] gives 1, [2,3]
// and "x".
std::optional<std::vector<std::string_view>> arrayItems(std::string_view text) {
    std::vector<std::string_view> items;
    const bool ok = walkList(text, '[', ']', [&](size_t& at) {
        const size_t end = valueEnd(text, at);
        if (end == std::string_view::npos) {
            return false;
        }
        items.push_back(text.substr(at, end - at));
        at = end;
        return true;
    });
    return ok ? std::optional(std::move(items)) : std::nullopt;
}

Json parseReceived(std::string_view text, const Json::parser_callback_t& callback) {
    // The depth check has to come first, before a deep tree is built. The last argument of parse
    // turns exceptions off, so a syntax error also gives a discarded value and callers have one
    // case to test.
    if (!nestingWithin(text)) {
        return Json(Json::value_t::discarded);
    }
    return Json::parse(text.begin(), text.end(), callback, false);
}

std::tm localTime(std::time_t time) {
    std::tm fields{};
#ifdef _WIN32
    // The Windows function takes its arguments in the opposite order to the POSIX one; both fill
    // the caller's struct instead of a shared static one.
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

// The fields are not const because the conversion also normalises them in place.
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
    // Fourteen digits and the terminating null fit in 16 bytes.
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

// Reads exactly width digits and moves at only on success; the callers ask for 2 or 4, so stoi
// cannot overflow.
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
    // The trimmed copy needs a name because text is only a view; made from the temporary directly,
    // it would dangle.
    const std::string owned = trim(input);
    const std::string_view text = owned;
    size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readNumber(text, at, 4, year) || !expect(text, at, '-') || !readNumber(text, at, 2, month) ||
        !expect(text, at, '-') || !readNumber(text, at, 2, day)) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    // A bare date skips this block and means midnight UTC.
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != ' ') {
            return std::nullopt;
        }
        ++at;
        if (!readNumber(text, at, 2, hour) || !expect(text, at, ':') || !readNumber(text, at, 2, minute)) {
            return std::nullopt;
        }
        // Seconds may be left out, but once the colon is there two digits must follow.
        if (expect(text, at, ':') && !readNumber(text, at, 2, second)) {
            return std::nullopt;
        }
        // The fraction needs at least one digit and is then dropped, as the result is in whole
        // seconds.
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
                // The result is ignored because the colon is optional: "+02:00", "+0200" and "+02"
                // all give 7200 seconds.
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
    // Second 60 is let through for leap seconds; the conversion carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so January 2025 is 125 and 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Local time runs ahead of UTC by a positive offset, so it is subtracted: 10:22:33+02:00
    // becomes 08:22:33 UTC.
    return static_cast<std::int64_t>(fromUtc(tm)) - offsetSeconds;
}

namespace {

// "250ms" as 250 and "ms": at most 12 digits, then the unit.
std::optional<std::pair<long long, std::string>> amountAndUnit(std::string_view input) {
    const std::string text = trim(input);
    size_t unitAt = 0;
    while (unitAt < text.size() && std::isdigit(static_cast<unsigned char>(text[unitAt]))) {
        ++unitAt;
    }
    // No leading digit refuses "", "ms" and "-5s". Twelve digits keep stoll and the later scaling
    // in range: 999999999999 hours is about 3.6e18 ms, below the int64 maximum of about 9.2e18.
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
    // Units must match exactly, in lower case and without a blank before them: "10m" is 600000 ms,
    // while "10M" and "10 m" are refused.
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
    // Unlike durations, sizes accept either case: "64m" and "64M" are both 64 << 20 = 67108864
    // bytes.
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
    // A larger amount of G falls through to the refusal below; 64G is 68719476736 bytes.
    if (unit == "G" && amount <= 64) {
        return amount << 30;
    }
    return std::nullopt;
}

std::string readFile(const std::string& path) {
    // Binary mode keeps the bytes as stored; text mode on Windows would turn CR LF into LF.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    return out.str();
}

} // namespace qorsrv
