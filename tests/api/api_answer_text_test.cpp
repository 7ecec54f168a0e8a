// One text for one answer: an answer that fails gives the same error text
// whether the client reads it whole (a list endpoint) or while it arrives (a
// change feed), and whatever its size. A body that is not a JSON object is
// its own text, blanks and line ends folded and cut for a status cell.
#include "api_test_support.h"

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

const FirmCall kCall{QStringLiteral("7"), QStringLiteral("2026"), QStringLiteral("tok")};

// Far past what a feed keeps of a failed answer's head.
constexpr int kRows = 2000;

// The separator goes only between the pieces: "1" three times with ", " gives "1, 1, 1".
std::string repeated(const std::string& piece, int times, const std::string& separator = "") {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += (i ? separator : "") + piece;
    }
    return out;
}

// The expected cut, counted in UTF-16 units: 300 stay as they are, while 301 become the first 299
// and an ellipsis, 300 again.
QString cut(const QString& text) {
    return text.size() <= 300 ? text : text.left(299) + QChar(0x2026);
}

// One row as the server sends it, and below it as the error text shows it once the body was
// parsed: without quotes. A body that does not parse keeps its quotes, so its case expects kRow
// itself.
const std::string kRow = R"({"sifra": "A0001", "naziv": "Olovka"})";
const QString kRowText = QStringLiteral("{sifra: A0001, naziv: Olovka}");

struct AnswerTextCase {
    const char* name;
    std::string body;
    const char* contentType;
    QString text;
};

// GoogleTest finds this by the argument's type and names the case in its messages, instead of
// dumping the bytes of the struct.
void PrintTo(const AnswerTextCase& c, std::ostream* os) {
    *os << c.name;
}

class OneTextForOneAnswer : public ApiTest, public ::testing::WithParamInterface<AnswerTextCase> {};

TEST_P(OneTextForOneAnswer, IsTheSameWholeAndStreamed) {
    const AnswerTextCase& c = GetParam();
    // The same body is queued once for each call, with no error status given, so it is the body
    // alone that makes both calls fail.
    server.queue(CannedResponse::raw(c.body, c.contentType));
    const QString whole = apiError(client.fetchFiscalList(kCall));
    server.queue(CannedResponse::raw(c.body, c.contentType));
    const QString streamed = apiError(client.fetchEotpChanges(kCall, QStringLiteral("00000000000000"), 0));
    EXPECT_EQ(whole, c.text);
    EXPECT_EQ(streamed, c.text);
    // Checks the limit without cut(), whose own result is part of the expected texts.
    EXPECT_LE(streamed.size(), 300);
}

// The large bodies run from about 48,000 bytes (LargePage) to 120,000 (LargeArray). CutFeed never
// closes its array, so it is shown raw, while LargeOkFalseWithoutMessage parses and its ",\n"
// comes out as ", ". In LargeOkFalseWithMessageAfterTheRows the message follows some 76,000 bytes
// of rows, so a text made from the head alone would miss it. LargeOkMissing shows that rows
// without "ok" are a failure too, and LargeBlank that blanks alone count as an empty answer.
// Expected texts passed to cut() leave out the closing brackets, which lie far beyond the 300
// characters kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneTextForOneAnswer,
    ::testing::Values(
        AnswerTextCase{"SmallPage", "<html>\n<b>Bad gateway</b>\n</html>\n", "text/html",
                       QStringLiteral("<html> <b>Bad gateway</b> </html>")},
        AnswerTextCase{"LargePage", "<html>\n<body>\n" + repeated("<p>Greška servera.</p>\n", kRows),
                       "text/html; charset=utf-8",
                       cut(QStringLiteral("<html> <body> ") +
                           QString::fromStdString(repeated("<p>Greška servera.</p>", kRows, " ")))},
        AnswerTextCase{"Empty", "", "application/json",
                       QStringLiteral("Server je vratio prazan odgovor (HTTP 200).")},
        AnswerTextCase{"LargeBlank", std::string(70000, ' ') + "\r\n", "text/plain",
                       QStringLiteral("Server je vratio prazan odgovor (HTTP 200).")},
        AnswerTextCase{"CutFeed", R"({"ok": true, "rows": [)" + repeated(kRow, kRows, ", "),
                       "application/json",
                       cut(QStringLiteral(R"({"ok": true, "rows": [)") +
                           QString::fromStdString(repeated(kRow, kRows, ", ")))},
        AnswerTextCase{"SmallOkFalse", R"({"ok": false, "code": 7, "rows": [{"sifra": "A1"}]})",
                       "application/json", QStringLiteral("{ok: false, code: 7, rows: [{sifra: A1}]}")},
        AnswerTextCase{"LargeOkFalseWithoutMessage",
                       R"({"ok": false, "code": 7, "rows": [)" + repeated(kRow, kRows, ",\n") + "]}",
                       "application/json",
                       cut(QStringLiteral("{ok: false, code: 7, rows: [") +
                           QStringList(kRows, kRowText).join(QStringLiteral(", ")))},
        AnswerTextCase{"LargeOkFalseWithMessageAfterTheRows",
                       R"({"ok": false, "rows": [)" + repeated(kRow, kRows, ",") +
                           R"(], "message": "Firma je zaključana."})",
                       "application/json", QStringLiteral("Firma je zaključana.")},
        AnswerTextCase{
            "LargeOkMissing", R"({"rows": [)" + repeated(kRow, kRows, ",") + R"(], "total": 2000})",
            "application/json",
            cut(QStringLiteral("{rows: [") + QStringList(kRows, kRowText).join(QStringLiteral(", ")))},
        AnswerTextCase{"LargeArray", "[" + repeated("1", kRows * 20, ", ") + "]", "application/json",
                       cut(QStringLiteral("[") + QString::fromStdString(repeated("1", kRows * 20, ", ")))}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
