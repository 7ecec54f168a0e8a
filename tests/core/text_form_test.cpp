/*
 * Covers how JSON values and errors are turned into readable text, and how JSON text is parsed
 * under a nesting limit. The parser returns an empty optional for malformed and for too deeply
 * nested input alike. The text form has no such limit and must cope with values built in memory at
 * a far greater depth.
 */
#include "core/errors.h"
#include "core/json_read.h"
#include "core/text_form.h"

#include <gtest/gtest.h>

using qor::Json;

namespace {

struct TextFormCase {
    const char* name;
    const char* json;
    const char* text;
};

class TextForm : public ::testing::TestWithParam<TextFormCase> {};

// Parsing the case first means that the kind of number follows from its spelling: 12.0 is a
// floating-point value and -42 an integer.
TEST_P(TextForm, MatchesTheReadableForm) {
    const auto& c = GetParam();
    EXPECT_EQ(qor::textForm(Json::parse(c.json)).toStdString(), c.text);
}

// Strings lose their quotes even inside containers, and object keys stay in the order written, so
// "z" comes before "a". Whole floating-point values keep ".0", exponents have at least two digits,
// and 18446744073709551615, the largest unsigned 64-bit value, keeps its digits.
INSTANTIATE_TEST_SUITE_P(
    Values, TextForm,
    ::testing::Values(TextFormCase{"StringUnquoted", R"("Čačak 1")", "Čačak 1"},
                      TextFormCase{"NegativeInteger", "-42", "-42"},
                      TextFormCase{"BigUnsigned", "18446744073709551615", "18446744073709551615"},
                      TextFormCase{"WholeDoubleKeepsPointZero", "12.0", "12.0"},
                      TextFormCase{"ShortestRoundTrip", "0.1", "0.1"},
                      TextFormCase{"Fraction", "12.5", "12.5"}, TextFormCase{"Exponent", "1e-7", "1e-07"},
                      TextFormCase{"True", "true", "true"}, TextFormCase{"Null", "null", "null"},
                      TextFormCase{"Array", R"([1, "a", null, [2.5]])", "[1, a, null, [2.5]]"},
                      TextFormCase{"ObjectInKeyOrder", R"({"z": 1, "a": {"code": 5}})",
                                   "{z: 1, a: {code: 5}}"},
                      TextFormCase{"EmptyContainers", R"([[], {}])", "[[], {}]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Far deeper than any parse of a received answer allows, built without the
// parser: the text form keeps its own stack, not the call stack.
TEST(TextForm, OfAVeryDeepValueNeedsNoDeepCallStack) {
    constexpr int kDepth = 200000;
    Json value = Json::object();
    value["x"] = 1;
    // Each round wraps the value in one more array. It is moved in and out, since copying would
    // repeat the whole nested value on each of the 200000 rounds.
    for (int i = 0; i < kDepth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    const QString text = qor::textForm(value);
    // Each array adds two brackets, and the innermost "{x: 1}" adds six characters, which makes
    // 400006.
    EXPECT_EQ(text.size(), 2 * kDepth + 6);
    EXPECT_TRUE(text.startsWith(QStringLiteral("[[[")));
    EXPECT_TRUE(text.contains(QStringLiteral("[{x: 1}]")));
}

struct NestingCase {
    const char* name;
    std::string text;
    bool parsed;
};

class NestingLimit : public ::testing::TestWithParam<NestingCase> {};

// An accepted text must also give the same value as the plain parser, so the limit changes what is
// refused and not what is read.
TEST_P(NestingLimit, RefusesTextsNestedDeeperThanSixtyFour) {
    const auto parsed = qor::parseJsonLimited(GetParam().text);
    EXPECT_EQ(parsed.has_value(), GetParam().parsed);
    if (parsed) {
        EXPECT_EQ(*parsed, Json::parse(GetParam().text));
    }
}

// The inner text sits in the middle: deepArrays(2, "{}") gives "[[{}]]", which is three levels
// deep.
std::string deepArrays(int depth, const std::string& inner = {}) {
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

// The innermost value is the number 0, which adds no level: deepObjects(2) gives {"a":{"a":0}}.
std::string deepObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += R"({"a":)";
    }
    return text + "0" + std::string(size_t(depth), '}');
}

// Arrays and objects share one count, and 64 levels are the last accepted. The mixed case has one
// object, 64 arrays and an inner object, 66 levels in all. A thousand brackets inside a string add
// nothing, so that text is one level deep.
INSTANTIATE_TEST_SUITE_P(
    Texts, NestingLimit,
    ::testing::Values(NestingCase{"FlatObject", R"({"ok": true, "rows": [{"a": [1, 2]}]})", true},
                      NestingCase{"Scalar", "12", true}, NestingCase{"SixtyFourArrays", deepArrays(64), true},
                      NestingCase{"SixtyFiveArrays", deepArrays(65), false},
                      NestingCase{"SixtyFourObjects", deepObjects(64), true},
                      NestingCase{"SixtyFiveObjects", deepObjects(65), false},
                      NestingCase{"MixedOverTheLimit", R"({"a": )" + deepArrays(64, "{}") + "}", false},
                      NestingCase{"BracketsInAStringDoNotCount", R"([")" + std::string(1000, '[') + R"("])",
                                  true},
                      NestingCase{"TenThousandArrays", deepArrays(10000), false},
                      NestingCase{"UnclosedDeepText", std::string(100000, '['), false},
                      NestingCase{"NotJson", "<html></html>", false},
                      NestingCase{"TrailingText", R"({"ok": true} x)", false},
                      NestingCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// PlainError is the kind here that gets the prefix "Exception: "; the others give their bare
// message. A standard exception arrives as an exception_ptr and is read through it.
TEST(ErrorText, EachKindReadsAsItsOwnForm) {
    EXPECT_EQ(qor::errorText(qor::SyncApiException(QStringLiteral("Nema pristupa."))),
              QStringLiteral("Nema pristupa."));
    EXPECT_EQ(qor::errorText(qor::PlainError(QStringLiteral("pukao"))), QStringLiteral("Exception: pukao"));
    EXPECT_EQ(qor::errorText(qor::QorSyncConfigError(QStringLiteral("Nema tabele"))),
              QStringLiteral("Nema tabele"));
    EXPECT_EQ(qor::errorText(qor::PlatformError(qor::PlatformError::Kind::Timeout,
                                                QStringLiteral("Operation timed out"))),
              QStringLiteral("Operation timed out"));
    EXPECT_EQ(qor::errorText(std::make_exception_ptr(std::runtime_error("disk full"))),
              QStringLiteral("disk full"));
}

} // namespace
