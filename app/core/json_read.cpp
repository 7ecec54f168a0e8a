/*
 * Builds a JSON value from parser events instead of in one call, so that nesting is counted while
 * the text is still being read. A level beyond the limit stops the parser before the tree builder
 * sees it, and the partial tree is thrown away. The search for U+0000 is separate and works on a
 * finished value by recursion, as deep as the value nests.
 */
#include "core/json_read.h"

namespace qor {

namespace {

// The library's own tree builder with a depth count in front; returning
// false from an event stops the parser.
class LimitedDomParser {
public:
    // With false the builder records an error for failed() instead of throwing. It writes straight
    // into result, which must outlive the parser.
    LimitedDomParser(Json& result, int maxDepth) : _dom(result, false), _maxDepth(maxDepth) {}

    bool null() { return _dom.null(); }
    bool boolean(bool value) { return _dom.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return _dom.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return _dom.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return _dom.number_float(value, text);
    }
    bool string(Json::string_t& value) { return _dom.string(value); }
    bool binary(Json::binary_t& value) { return _dom.binary(value); }
    bool start_object(std::size_t size) { return enter() && _dom.start_object(size); }
    bool key(Json::string_t& value) { return _dom.key(value); }
    bool end_object() {
        --_depth;
        return _dom.end_object();
    }
    bool start_array(std::size_t size) { return enter() && _dom.start_array(size); }
    bool end_array() {
        --_depth;
        return _dom.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        return _dom.parse_error(position, token, error);
    }

    bool failed() const { return _tooDeep || _dom.is_errored(); }

private:
    bool enter() {
        // With maxDepth 2, "[[1]]" reaches depth 2 and passes, while the third bracket of
        // "[[[1]]]" makes it 3 and ends parsing. Siblings don't add up, because each closing event
        // takes its level off again.
        if (++_depth > _maxDepth) {
            _tooDeep = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> _dom;
    int _maxDepth;
    int _depth = 0;
    bool _tooDeep = false;
};

} // namespace

std::optional<Json> parseJsonLimited(std::string_view text, int maxDepth) {
    Json result;
    LimitedDomParser parser(result, maxDepth);
    // The last two arguments make text after the value an error and leave comments invalid.
    const bool complete = Json::sax_parse(text, &parser, Json::input_format_t::json, true, false);
    if (!complete || parser.failed()) {
        return std::nullopt;
    }
    return result;
}

bool jsonHasNul(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return value.get_ref<const Json::string_t&>().find('\0') != std::string::npos;
    case Json::value_t::array:
        for (const Json& item : value) {
            if (jsonHasNul(item)) {
                return true;
            }
        }
        return false;
    case Json::value_t::object:
        // Keys need their own test, since the recursion sees only the values.
        for (const auto& [key, item] : value.items()) {
            if (key.find('\0') != std::string::npos || jsonHasNul(item)) {
                return true;
            }
        }
        return false;
    default:
        return false;
    }
}

} // namespace qor
