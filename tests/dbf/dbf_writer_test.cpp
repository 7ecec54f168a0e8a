/*
 * Checks the writer byte by byte against hand-built DBF content instead of reading the file back,
 * so a mistake shared by writer and reader cannot hide. A file is a 32-byte header, one 32-byte
 * descriptor for each field, a terminator, fixed-width records and an end mark. Values are found
 * by field name and encoded by field type. Content that does not suit a field is blanked, cut or
 * turned into a question mark, but a number too wide for its field raises an error. The header
 * carries the current date, so the tests need the fake platform clock.
 */
#include "dbf/dbf_writer.h"
#include "dbf_test_util.h"
#include "platform/errors.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

using namespace qor;
using dbftest::bytes;

namespace {

class DbfWriterTest : public ::testing::Test {
protected:
    // The fake clock stands on 14 March 2026.
    qortest::ScopedPlatform platform;
};

// The header takes 32 bytes, the descriptors 32 each and the terminator 1, so one field gives 65.
// The last byte, the end mark, is dropped as well, which leaves flags and field contents.
QByteArray recordsOf(const QByteArray& file, int fieldCount) {
    const int headerLength = 32 * fieldCount + 33;
    return file.mid(headerLength, file.size() - headerLength - 1);
}

TEST_F(DbfWriterTest, WritesTheDbaseThreeLayout) {
    // The type "n" must be written as "N", while the name "Iznos" keeps its case. The integer
    // field asks for width 10 and 3 decimals but must come out as 4 and 0.
    const DbfWriter writer({{"NAZIV", "C", 5, 0}, {"Iznos", "n", 8, 2}, {"ID", "I", 10, 3}});
    const QByteArray file = writer.encode(std::vector<Json>{
        Json{{"naziv", "Čačak"}, {"iznos", "1234,5"}, {"id", -1}},
        Json{{"NAZIV", "ab"}, {"IZNOS", 7}, {"Id", 258}},
    });

    // The date is year minus 1900, month and day, so 2026 gives 126. Two rows follow as a
    // four-byte little-endian count, then the header length 32 * 3 + 33 = 129 and the record
    // length 1 + 5 + 8 + 4 = 18.
    QByteArray expected = bytes({0x03, 126, 3, 14, 2, 0, 0, 0, 129, 0, 18, 0});
    expected.append(20, '\0');
    // Builds the expected descriptor on zero bytes, so the unused places are checked to be zero
    // too.
    auto descriptor = [](const char* name, char type, int length, int decimals) {
        QByteArray d(32, '\0');
        d.replace(0, qsizetype(strlen(name)), name);
        d[11] = type;
        d[16] = char(length);
        d[17] = char(decimals);
        return d;
    };
    expected += descriptor("NAZIV", 'C', 5, 0);
    expected += descriptor("Iznos", 'N', 8, 2);
    expected += descriptor("ID", 'I', 4, 0);
    expected += '\x0D';
    expected += " " + bytes({200, 97, 232, 97, 107}) + " 1234.50" + bytes({0xFF, 0xFF, 0xFF, 0xFF});
    // After the flag, "ab" is padded on the right to 5 and 7.00 on the left to 8. 258 is 0x0102,
    // which gives the bytes 2, 1, 0, 0.
    expected += " ab       7.00" + bytes({2, 1, 0, 0});
    expected += '\x1A';
    // Comparing hex text makes a failure show which bytes differ.
    EXPECT_EQ(file.toHex(' '), expected.toHex(' '));
}

TEST_F(DbfWriterTest, NoRowsAndNoFields) {
    const QByteArray empty = DbfWriter({{"A", "C", 3, 0}}).encode(Json::array());
    EXPECT_EQ(empty.size(), 32 + 32 + 1 + 1);
    EXPECT_EQ(empty.mid(4, 4), bytes({0, 0, 0, 0}));
    EXPECT_EQ(empty.right(2), bytes({0x0D, 0x1A}));
    // A null value instead of an array counts as no rows and gives the same file.
    EXPECT_EQ(DbfWriter({{"A", "C", 3, 0}}).encode(Json()), empty);

    // Without fields a record is just its flag, so the header is 33 bytes long, the record length
    // is 1 and two rows give two spaces. The key "x" has no field and is ignored.
    const QByteArray bare = DbfWriter({}).encode(std::vector<Json>{Json::object(), Json{{"x", 1}}});
    EXPECT_EQ(bare.mid(8, 4), bytes({33, 0, 1, 0}));
    EXPECT_EQ(bare.mid(32), bytes({0x0D, 0x20, 0x20, 0x1A}));
}

// The name has 11 bytes in the descriptor and the last must stay zero, so ten characters remain.
// The twelfth byte compared is the type, which shows that a long name does not run into it. Two
// names that become equal by the cut are accepted.
TEST_F(DbfWriterTest, DescriptorNamesAreCutToTenAndTerminated) {
    const QByteArray file =
        DbfWriter({{"ABCDEFGHIJ", "C", 1, 0}, {"ABCDEFGHIJKLM", "C", 1, 0}}).encode(Json::array());
    EXPECT_EQ(file.mid(32, 12), QByteArray("ABCDEFGHIJ\0C", 12));
    EXPECT_EQ(file.mid(64, 12), QByteArray("ABCDEFGHIJ\0C", 12));
}

// Keys match without regard to case, and the first match wins even when a later key matches
// exactly: "Pfr" beats "PFR" in the first row. A row without a matching key, or one that is no
// object, still gives a record of blanks, so the row count stays the same.
TEST_F(DbfWriterTest, FirstMatchingKeyInRowOrderWins) {
    const DbfWriter writer({{"PFR", "C", 3, 0}, {"OTHER", "C", 2, 0}});
    const QByteArray file = writer.encode(std::vector<Json>{
        Json{{"Pfr", "abc"}, {"PFR", "xyz"}},
        Json{{"PFR", "xyz"}, {"pfr", "abc"}},
        Json{{"unrelated", "q"}},
        Json("not an object"),
    });
    EXPECT_EQ(recordsOf(file, 2), QByteArray(" abc  ") + " xyz  " + "      " + "      ");
}

struct FieldCase {
    const char* name;
    DbfField field;
    Json value; // a discarded value stands for a missing entry
    // The content of the field alone; the test puts the flag byte in front.
    QByteArray bytes;
};

class DbfFieldBytes : public ::testing::TestWithParam<FieldCase> {
protected:
    qortest::ScopedPlatform platform;
};

TEST_P(DbfFieldBytes, EncodesTheValue) {
    const FieldCase& c = GetParam();
    Json row = Json::object();
    // Leaving the key out differs from storing null, so both are tested, although they give the
    // same bytes for a number.
    if (!c.value.is_discarded()) {
        row[c.field.name.toStdString()] = c.value;
    }
    const QByteArray file = DbfWriter({c.field}).encode(std::vector<Json>{row});
    EXPECT_EQ(recordsOf(file, 1).toHex(' '), (" " + c.bytes).toHex(' '));
}

// A discarded value serves as the marker because null is itself a value under test.
const Json kMissing = Json(Json::value_t::discarded);

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3, and a value rounded to zero loses
// its minus sign. 9007199254740993 is 2^53 + 1, which a double cannot hold, so integer text must
// not pass through one. Integers keep their low 32 bits: 4294967297 gives 1, and 1e20 ends in hex
// 63100000, stored from the low byte up. The long s in "falſe" upper-cases to S, so the word is
// read as false. Text that is no number is cut to the width without an error.
INSTANTIATE_TEST_SUITE_P(
    Values, DbfFieldBytes,
    ::testing::Values(
        // Numbers are right-aligned and rounded to the declared decimals.
        FieldCase{"NumberCommaDecimal", {"N", "N", 8, 2}, "1234,5", " 1234.50"},
        FieldCase{"NumberHalfUp", {"N", "N", 5, 0}, "2.5", "    3"},
        FieldCase{"NumberNegativeHalfAway", {"N", "N", 5, 0}, "-2.5", "   -3"},
        FieldCase{"NumberIntegerGetsDecimals", {"N", "N", 6, 2}, 5, "  5.00"},
        FieldCase{"NumberFloatTieRoundsAway", {"N", "N", 6, 2}, 0.125, "  0.13"},
        FieldCase{"NumberExponent", {"N", "N", 6, 1}, "1.5e2", " 150.0"},
        FieldCase{"NumberRoundsUpIntoNewDigit", {"N", "N", 6, 1}, "99.96", " 100.0"},
        FieldCase{"NumberTinyIsZero", {"N", "N", 5, 2}, "-0.001", " 0.00"},
        FieldCase{
            "NumberLongIntegerKeepsDigits", {"N", "N", 20, 0}, "9007199254740993", "    9007199254740993"},
        FieldCase{"NumberFitsExactly", {"N", "N", 5, 0}, 12345, "12345"},
        FieldCase{"FloatTypeIsANumber", {"F", "F", 6, 3}, "  -1,25 ", "-1.250"},
        FieldCase{"NumberUnparsedStaysText", {"N", "N", 6, 0}, "n/a", "   n/a"},
        FieldCase{"NumberUnparsedIsCut", {"N", "N", 4, 0}, "1 234 567", "1 23"},
        FieldCase{"NumberBlank", {"N", "N", 4, 0}, "   ", "    "},
        FieldCase{"NumberNull", {"N", "N", 4, 0}, nullptr, "    "},
        FieldCase{"NumberMissing", {"N", "N", 4, 0}, kMissing, "    "},
        FieldCase{"NumberTruthIsText", {"N", "N", 5, 0}, true, " true"},
        // Dates keep the first eight digits in the order written.
        FieldCase{"DateIso", {"D", "D", 8, 0}, "2025-01-15", "20250115"},
        FieldCase{"DateDigitsNotReordered", {"D", "D", 8, 0}, "15.01.2025", "15012025"},
        FieldCase{"DateTooFewDigits", {"D", "D", 8, 0}, "2025-1-5", "        "},
        FieldCase{"DateNumber", {"D", "D", 8, 0}, 20250115, "20250115"},
        FieldCase{"DateWithTime", {"D", "D", 8, 0}, "2025-01-15T10:20:30", "20250115"},
        FieldCase{"DateNull", {"D", "D", 8, 0}, nullptr, "        "},
        // Logicals.
        FieldCase{"LogicalDa", {"L", "L", 1, 0}, "da", "T"},
        FieldCase{"LogicalNe", {"L", "L", 1, 0}, "ne", "F"},
        FieldCase{"LogicalTrueWord", {"L", "L", 1, 0}, " True ", "T"},
        FieldCase{"LogicalOne", {"L", "L", 1, 0}, 1, "T"},
        FieldCase{"LogicalZero", {"L", "L", 1, 0}, "0", "F"},
        FieldCase{"LogicalYes", {"L", "L", 1, 0}, "yes", "?"},
        FieldCase{"LogicalTruth", {"L", "L", 1, 0}, false, "F"},
        FieldCase{"LogicalUpperCasedBeyondAscii", {"L", "L", 1, 0}, "falſe", "F"},
        FieldCase{"LogicalMissing", {"L", "L", 1, 0}, kMissing, "?"},
        // 32-bit integers, little-endian two's complement.
        FieldCase{"IntMinusOne", {"I", "I", 4, 0}, -1, dbftest::bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        FieldCase{"IntCommaTextTruncated", {"I", "I", 4, 0}, "12,9", dbftest::bytes({12, 0, 0, 0})},
        FieldCase{
            "IntNegativeFloatTruncated", {"I", "I", 4, 0}, -12.9, dbftest::bytes({0xF4, 0xFF, 0xFF, 0xFF})},
        FieldCase{"IntText", {"I", "I", 4, 0}, "abc", dbftest::bytes({0, 0, 0, 0})},
        FieldCase{"IntNull", {"I", "I", 4, 0}, nullptr, dbftest::bytes({0, 0, 0, 0})},
        FieldCase{"IntLowBits", {"I", "I", 4, 0}, 4294967297LL, dbftest::bytes({1, 0, 0, 0})},
        FieldCase{"IntHugeTextLowBits", {"I", "I", 4, 0}, "1e20", dbftest::bytes({0x00, 0x00, 0x10, 0x63})},
        FieldCase{"IntHugeFloatLowBits", {"I", "I", 4, 0}, 1e20, dbftest::bytes({0x00, 0x00, 0x10, 0x63})},
        // Text in the code page, left-aligned, cut to the width.
        FieldCase{"TextCacak", {"C", "C", 5, 0}, "Čačak", dbftest::bytes({200, 97, 232, 97, 107})},
        FieldCase{"TextOutsideTable", {"C", "C", 4, 0}, "Łódź", dbftest::bytes({163, 243, 100, 63})},
        FieldCase{"TextSurrogatePairIsOneChar", {"C", "C", 3, 0}, "😀a", "?a "},
        FieldCase{"TextCut", {"C", "C", 3, 0}, "abcdef", "abc"},
        FieldCase{"TextWholeFloat", {"C", "C", 5, 0}, 12.0, "12.0 "},
        FieldCase{"TextTruth", {"C", "C", 5, 0}, true, "true "},
        FieldCase{"TextArray", {"C", "C", 7, 0}, Json::parse(R"([1,"a"])"), "[1, a] "},
        FieldCase{"TextNull", {"C", "C", 3, 0}, nullptr, "   "},
        FieldCase{"OtherTypeIsText", {"M", "m", 3, 0}, 42, "42 "}),
    [](const auto& info) { return std::string(info.param.name); });

// A text field holds a floating-point value in the text form the rest of
// the program shows for it.
TEST_F(DbfWriterTest, FloatsInTextFieldsReadAsTheirTextForm) {
    // The list holds signed zero, the smallest and largest doubles and values on both sides of the
    // switch to exponent form. A width of 30 leaves room for the longest of them, so nothing is
    // cut.
    for (double v :
         {0.1, 12.0, -0.0, 1e-7, 1e21, 123456789012345680000.0, 5e-324, 1.7976931348623157e308, -2.5e-3}) {
        const QByteArray file = DbfWriter({{"T", "C", 30, 0}}).encode(std::vector<Json>{Json{{"t", v}}});
        // The first byte is the flag, and trimming removes the padding up to the field width.
        EXPECT_EQ(recordsOf(file, 1).mid(1).trimmed(), doubleText(v).toLatin1()) << v;
    }
}

struct FailureCase {
    const char* name;
    // A list and not a single field, so a case can show which of several bad fields is reported.
    QList<DbfField> fields;
    Json row;
    const char* message;
};

class DbfWriterFailure : public ::testing::TestWithParam<FailureCase> {
protected:
    qortest::ScopedPlatform platform;
};

// Building the writer and encoding both happen inside the try block, so the test does not depend
// on which of the two raises the error.
TEST_P(DbfWriterFailure, FailsWithAClearMessage) {
    const FailureCase& c = GetParam();
    try {
        DbfWriter(c.fields).encode(std::vector<Json>{c.row});
        FAIL() << "encode did not fail";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.textForm().toStdString(), c.message);
    }
}

// The width is checked after rounding: 99.5 becomes 100 and no longer fits two places, and 1234,5
// with two decimals becomes 1234.50, seven characters for a width of 6. The minus sign takes a
// place as well. Messages show the value as given but trimmed, the field name in its own case and
// the type in upper case. With two non-ASCII names the first one is reported. Width and decimals
// go up to 255 because each has a single byte in the descriptor.
INSTANTIATE_TEST_SUITE_P(Values, DbfWriterFailure,
                         ::testing::Values(
                             // A number that does not fit would lose digits; the local program would
                             // import a wrong amount.
                             FailureCase{"NumberTooWide",
                                         {{"IZNOS", "N", 5, 0}},
                                         Json{{"iznos", 123456789}},
                                         "Vrednost 123456789 ne staje u polje IZNOS (N 5.0)."},
                             FailureCase{"DecimalsPushPastWidth",
                                         {{"Iznos", "f", 6, 2}},
                                         Json{{"IZNOS", " 1234,5 "}},
                                         "Vrednost 1234,5 ne staje u polje Iznos (F 6.2)."},
                             FailureCase{"RoundingCarriesPastWidth",
                                         {{"K", "N", 2, 0}},
                                         Json{{"k", 99.5}},
                                         "Vrednost 99.5 ne staje u polje K (N 2.0)."},
                             FailureCase{"HugeExponent",
                                         {{"K", "N", 10, 0}},
                                         Json{{"k", "1e999999999999"}},
                                         "Vrednost 1e999999999999 ne staje u polje K (N 10.0)."},
                             FailureCase{"SignNeedsRoom",
                                         {{"K", "N", 3, 0}},
                                         Json{{"k", -123}},
                                         "Vrednost -123 ne staje u polje K (N 3.0)."},
                             FailureCase{"NonAsciiName",
                                         {{"ŠIFRA", "C", 5, 0}, {"ČĆŠ", "C", 1, 0}},
                                         Json::object(),
                                         "Naziv polja ŠIFRA ima znakove koji nisu ASCII: Š."},
                             FailureCase{"EmptyType", {{"A", "", 5, 0}}, Json::object(), "Polje A nema tip."},
                             FailureCase{
                                 "TooWide",
                                 {{"A", "C", 256, 0}},
                                 Json::object(),
                                 "Polje A ima dužinu 256, a DBF polje može imati od 0 do 255 bajtova."},
                             FailureCase{"NegativeDecimals",
                                         {{"A", "N", 5, -1}},
                                         Json::object(),
                                         "Polje A ima -1 decimala, a DBF dozvoljava od 0 do 255."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fields are checked even when there are no rows, so a bad definition shows up at once and not
// with the first data. A width and a decimal count of 255 are still accepted.
TEST_F(DbfWriterTest, FailsEvenWithoutRowsForABadField) {
    EXPECT_THROW(DbfWriter({{"Ž", "C", 1, 0}}).encode(Json::array()), PlatformError);
    EXPECT_NO_THROW(DbfWriter({{"A", "C", 255, 255}}).encode(Json::array()));
}

TEST_F(DbfWriterTest, RecordLengthMustFitSixteenBits) {
    QList<DbfField> fields;
    // 258 fields of 255 bytes make 65790, and the flag byte brings the record to 65791. The length
    // is stored in two bytes, which end at 65535. Each field is valid by itself, so it is the sum
    // that gets refused.
    for (int i = 0; i < 258; ++i) {
        fields.append({QStringLiteral("F%1").arg(i), "C", 255, 0});
    }
    try {
        DbfWriter(fields).encode(Json::array());
        FAIL() << "encode did not fail";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.textForm(), QStringLiteral("DBF zapis bi imao 65791 bajtova, a može najviše 65535."));
    }
}

// Normalizing changes the type to upper case and forces an integer to width 4 without decimals. It
// does not check ranges: width 300 passes through here and is refused when the writer is used.
TEST(DbfFieldNormalized, UpperCasesTypeAndFixesIntegers) {
    EXPECT_EQ((DbfField{"id", "i", 10, 2}.normalized()), (DbfField{"id", "I", 4, 0}));
    EXPECT_EQ((DbfField{"naziv", "c", 300, 1}.normalized()), (DbfField{"naziv", "C", 300, 1}));
}

} // namespace
