#include "core/errors.h"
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

TEST_P(TextForm, MatchesTheReadableForm) {
    const auto& c = GetParam();
    EXPECT_EQ(qor::textForm(Json::parse(c.json)).toStdString(), c.text);
}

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
