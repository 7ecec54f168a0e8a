/*
 * Handles JSON both as parsed values and as raw text. textForm() writes a parsed value as readable
 * text, while objectMembers() and arrayItems() cut raw text into slices without parsing them, so
 * numbers and strings keep their exact spelling. Both use walkList() for the brackets and commas
 * and valueEnd() to find where a value stops; the values themselves are not checked.
 * parseReceived() refuses too deep nesting before the parser sees the text.
 */
#include "json_text.h"

#include <charconv>
#include <cmath>

namespace qorsrv {

namespace {

std::string doubleText(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    // to_chars writes 3.0 as "3"; the added ".0" keeps it apart from an integer. "1e+20" has an e
    // and stays as it is.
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
    struct Level {
        const Json* container;
        Json::const_iterator next;
    };
    std::string out;
    std::vector<Level> stack;
    const Json* current = &value;
    // Each round writes one scalar or opens one container, then looks for the next value. {"a":
    // [1, true], "b": "x"} gives {a: [1, true], b: x}; without quotes and escapes the result is
    // not JSON to parse again.
    while (true) {
        if (current->is_array() || current->is_object()) {
            out += current->is_array() ? '[' : '{';
            stack.push_back(Level{current, current->begin()});
        } else {
            out += scalarText(*current);
        }
        current = nullptr;
        // Closes every finished container on the way up, an empty one at once, and stops at the
        // first that still has an element. If the stack runs out, current stays null and the text
        // is complete.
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
            ++top.next;
            break;
        }
        if (!current) {
            return out;
        }
    }
}

// `at` is the opening quote; the result is one past the closing quote, or npos when there is none.
size_t stringEnd(std::string_view text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so that \" does not end the string.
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
            // The loop's ++i then lands on the first character after the string, so brackets
            // inside strings are not counted.
            --i;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, [[1]] passes and [[[1]]] stops at the third bracket.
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
    // Both kinds of brackets share one count. In "[1,2],3" it returns to 0 at position 4, so the
    // end is 5; the comma inside is passed over because depth is 1 there.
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
            if (depth == 0) {
                // At depth 0 a closing bracket belongs to the surrounding list and ends a scalar,
                // as in 12]. If nothing stands before it, there is no value.
                return i == at ? std::string_view::npos : i;
            }
            if (--depth == 0) {
                return i + 1;
            }
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':')) {
            return i == at ? std::string_view::npos : i;
        }
    }
    // A scalar may run to the end of the text; an open container may not.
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
        while (true) {
            if (!item(at)) {
                return false;
            }
            skipBlanks(text, at);
            if (at < text.size() && text[at] == ',') {
                // Another item must follow, so [1,] is refused.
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
    return at == text.size();
}

} // namespace

// The key keeps its quotes and escapes as written, and a repeated key gives a repeated entry, in
// the order of the text. {} gives an empty list, not nullopt.
std::optional<std::vector<JsonMember>> objectMembers(std::string_view text) {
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
    return ok ? std::optional(std::move(members)) : std::nullopt;
}

// The items point into `text`, whose characters must outlive them.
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
    if (!nestingWithin(text)) {
        // The parser gives the same result for bad text when exceptions are off, so one test,
        // is_discarded(), covers both cases.
        return Json(Json::value_t::discarded);
    }
    return Json::parse(text.begin(), text.end(), callback, false);
}

} // namespace qorsrv
