/*
 * Checks the DBF decoder with tables from two sources: the program's own writer, and RawDbf, whose
 * lengths, record count and end mark can be set to contradict the data. Tables that are accepted
 * are compared as JSON text. Those that are refused must end in a PlatformError of kind Format,
 * for the listed cases with the exact message. The last test goes through readFile, where a
 * missing file is a FileSystem error instead.
 */
#include "dbf/dbf_reader.h"
#include "dbf/dbf_writer.h"
#include "dbf_test_util.h"
#include "platform/errors.h"
#include "support/fakes.h"
#include "support/run_task.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <random>

using namespace qor;
using dbftest::RawDbf;
using dbftest::RawField;

namespace {

// Gives all rows as one JSON text, so a comparison also covers the order of the keys and the form
// of a number: 12 and 12.0 differ here.
std::string rowsText(const DbfReadResult& r) {
    return Json(r.rows).dump();
}

TEST(DbfReader, ReadsBackWhatTheWriterWrote) {
    qortest::ScopedPlatform platform;
    // Each entry is name, type, length and decimals. The rows below use the names in lower case,
    // and the reader gives them back that way too. PRAZNO is in neither row, and must come back as
    // an empty text instead of being left out.
    const DbfWriter writer({{"NAZIV", "C", 12, 0},
                            {"KOL", "N", 6, 0},
                            {"CENA", "N", 10, 2},
                            {"DATUM", "D", 8, 0},
                            {"AKTIVAN", "L", 1, 0},
                            {"ID", "I", 4, 0},
                            {"PRAZNO", "N", 5, 0}});
    const QByteArray file = writer.encode(std::vector<Json>{
        Json{{"naziv", "  Đurđevac ŠŽ"},
             {"kol", "12"},
             {"cena", 12},
             {"datum", "2025-01-15"},
             {"aktivan", "da"},
             {"id", -7}},
        Json{{"naziv", "Łódź €"}, {"kol", -3}, {"cena", "0,5"}, {"aktivan", "ne"}, {"id", 2147483647}},
    });
    const DbfReadResult r = DbfReader::decode(file);
    ASSERT_EQ(r.rows.size(), 2u);
    // The name has 13 characters for a field of 12, so its last letter, Ž, is cut. The text "12"
    // comes back as a number, the price as 12.0 because its field has decimals, the date without
    // its dashes, and "da" as true.
    EXPECT_EQ(r.rows[0].dump(), R"({"naziv":"  Đurđevac Š","kol":12,"cena":12.0,"datum":"20250115",)"
                                R"("aktivan":true,"id":-7,"prazno":""})");
    // The letters ź and € come back as "?", while Ł and ó survive. "0,5" shows that a decimal
    // comma is accepted, the missing date reads as an empty text, and the ID is the largest value
    // a signed field of four bytes can hold.
    EXPECT_EQ(r.rows[1].dump(), R"({"naziv":"Łód? ?","kol":-3,"cena":0.5,"datum":"","aktivan":false,)"
                                R"("id":2147483647,"prazno":""})");
}

TEST(DbfReader, AMissingEndMarkAndBytesAfterTheCountedRecordsAreNoFault) {
    RawDbf raw{.fields = {{"A", 'C', 3}}, .records = {" aaa", " bbb"}, .endMark = false};
    EXPECT_EQ(rowsText(DbfReader::decode(raw.build())), R"([{"a":"aaa"},{"a":"bbb"}])");
    // The count is what bounds the rows, not the bytes after the records.
    raw.recordCount = 1;
    EXPECT_EQ(rowsText(DbfReader::decode(raw.build())), R"([{"a":"aaa"}])");
    // Half a record does no harm here because it lies behind the one record that is counted. The
    // same cut inside the count is refused, see LastRecordCutInHalf.
    raw.records.push_back(" c");
    EXPECT_EQ(rowsText(DbfReader::decode(raw.build())), R"([{"a":"aaa"}])");
}

TEST(DbfReader, SkipsDeletedRecordsAndReadsAnyOtherFlag) {
    // The first byte of a record is its flag, and only "*" drops the record; a space, an "X" and a
    // zero byte all keep it. The last record is given with its length, as a plain literal would
    // end at its zero byte.
    const RawDbf raw{.fields = {{"A", 'C', 2}}, .records = {" x1", "*x2", "Xx3", std::string("\0x4", 3)}};
    EXPECT_EQ(rowsText(DbfReader::decode(raw.build())), R"([{"a":"x1"},{"a":"x3"},{"a":"x4"}])");
}

TEST(DbfReader, LaterFieldOfTheSameNameGivesTheValueInTheFirstPlace) {
    // Names are trimmed and put in lower case, so "a" and " A " are the same key. Behind the flag,
    // "x" goes to the first field, "y" to B and "12" to the third, whose 12 replaces "x" while the
    // key keeps its place before "b".
    const RawDbf raw{.fields = {{"a", 'C', 1}, {"B", 'C', 1}, {" A ", 'N', 2}}, .records = {" xy12"}};
    EXPECT_EQ(rowsText(DbfReader::decode(raw.build())), R"([{"a":12,"b":"y"}])");
}

TEST(DbfReader, SkipsDescriptorsWithoutNameOrLength) {
    // Skipped descriptors take no bytes of the record.
    const RawDbf raw{.fields = {{"", 'C', 2}, {"A", 'C', 1}, {"Z", 'C', 0}, {"B", 'C', 1}},
                     .records = {" pq"},
                     .recordLength = 3};
    EXPECT_EQ(rowsText(DbfReader::decode(raw.build())), R"([{"a":"p","b":"q"}])");
}

// The field as plain values: with a RawField (a std::string name) here, gcc
// -O2 warns of that name "maybe used uninitialized" in every row.
struct ValueField {
    const char* name;
    char type;
    int length;
    int decimals;
};

// One field, the bytes it holds in the file, and the JSON text expected for its value.
struct ValueCase {
    const char* name;
    ValueField field;
    // Must be exactly as long as the field, since a record length that differs from the flag plus
    // the fields is refused. It is a std::string so that zero bytes can be part of it.
    std::string bytes;
    const char* json;
};

class DbfReaderValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DbfReaderValue, DecodesByType) {
    const ValueCase& c = GetParam();
    const RawField field{c.field.name, c.field.type, c.field.length, c.field.decimals};
    // The space in front is the flag of a live record.
    const RawDbf raw{.fields = {field}, .records = {" " + c.bytes}};
    const DbfReadResult r = DbfReader::decode(raw.build());
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].front().dump(), c.json);
}

// Without decimals a number is an integer, unless its text has a fraction (2.5) or exceeds 64 bits
// (1e+20); what no double can hold, like 1e999, stays text. A date keeps its digits and needs
// eight: "2025-01-1" has seven and gives an empty text. Integer bytes run from low to high, so FE
// FF FF FF is -2, and a field of eight bytes gives 0 whatever it holds. A logical field is read
// only as a single letter. Texts lose blanks and tabs at the end, but keep leading spaces and zero
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Values, DbfReaderValue,
    ::testing::Values(
        ValueCase{"NumberInteger", {"N", 'N', 5, 0}, "  -12", "-12"},
        ValueCase{"NumberWithDecimalsIsFloat", {"N", 'N', 10, 2}, "        12", "12.0"},
        ValueCase{"NumberComma", {"N", 'N', 5, 1}, "  1,5", "1.5"},
        ValueCase{"NumberFractionInIntegerField", {"N", 'N', 5, 0}, "  2.5", "2.5"},
        ValueCase{"NumberBeyondSixtyFourBits", {"N", 'N', 20, 0}, "99999999999999999999", "1e+20"},
        ValueCase{"NumberBlankIsEmptyText", {"N", 'N', 4, 0}, "    ", "\"\""},
        ValueCase{"NumberTextStays", {"N", 'N', 5, 0}, "  abc", "\"abc\""},
        ValueCase{"NumberOverflowStaysText", {"N", 'F', 6, 2}, " 1e999", "\"1e999\""},
        ValueCase{"FloatTypeLowerCase", {"N", 'f', 4, 1}, " 2.5", "2.5"},
        ValueCase{"DateDigits", {"D", 'D', 10, 0}, "2025-01-15", "\"20250115\""},
        ValueCase{"DateSevenDigits", {"D", 'D', 9, 0}, "2025-01-1", "\"\""},
        ValueCase{"LogicalT", {"L", 'L', 1, 0}, "t", "true"},
        ValueCase{"LogicalN", {"L", 'L', 1, 0}, "N", "false"},
        ValueCase{"LogicalQuestion", {"L", 'L', 1, 0}, "?", "null"},
        ValueCase{"LogicalBlank", {"L", 'L', 1, 0}, " ", "null"},
        ValueCase{"LogicalWordIsNotRead", {"L", 'L', 4, 0}, "TRUE", "null"},
        ValueCase{"IntegerFourBytes", {"I", 'I', 4, 0}, "\xFE\xFF\xFF\xFF", "-2"},
        ValueCase{"IntegerEightBytesIsZero", {"I", 'I', 8, 0}, std::string("\x01\0\0\0\0\0\0\0", 8), "0"},
        ValueCase{"TextKeepsZeroBytes", {"C", 'C', 5, 0}, std::string("ab\0\0 ", 5), "\"ab\\u0000\\u0000\""},
        ValueCase{"TextKeepsLeadingSpaces", {"C", 'C', 6, 0}, "  ab\t ", "\"  ab\""},
        ValueCase{"TextTableLetters", {"C", 'C', 3, 0}, "\xC8\x8A\xD0", "\"ČŠĐ\""},
        ValueCase{"TextOutsideTable", {"C", 'C', 2, 0}, "\xB3\x80", "\"??\""},
        ValueCase{"OtherTypeIsText", {"M", 'M', 3, 0}, "12 ", "\"12\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    const char* name;
    QByteArray file;
    // The whole text of the error, including the numbers in it, so rewording a message in the
    // reader means changing it here too.
    const char* message;
};

class DbfReaderFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DbfReaderFormat, RefusesTheFile) {
    const FormatCase& c = GetParam();
    // Caught by hand because EXPECT_THROW would check only the type, not the kind and the text.
    // FAIL leaves the test, so a file that decodes cannot pass unnoticed.
    try {
        DbfReader::decode(c.file);
        FAIL() << "decode did not fail";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.kind(), PlatformError::Kind::Format);
        EXPECT_EQ(e.textForm().toStdString(), c.message);
    }
}

// Two bytes of text, so a correct record of this field alone is 3 bytes long with its flag. Most
// cases that use it then set a single length wrong.
const RawField kA{"A", 'C', 2};

// A header takes 32 bytes, 32 more for each field and one closing byte: 65 for one field, which is
// why a length of 64 is refused. A record must be exactly the flag plus its fields, so lengths 2
// and 5 ask for 1 + 2 + 5 = 8. Only whole records count towards the number in the header: " aaa"
// and " b" are 6 bytes, which makes one record of 4. That number is unsigned, so 0xFFFFFFFF is
// reported as 4294967295 and not as -1.
INSTANTIATE_TEST_SUITE_P(
    Files, DbfReaderFormat,
    ::testing::Values(
        FormatCase{"ShorterThan33", QByteArray(32, '\0'), "DBF fajl je prekratak ili nije ispravan."},
        FormatCase{"HeaderLength32", RawDbf{.fields = {kA}, .headerLength = 32}.build(),
                   "DBF zaglavlje nije ispravno."},
        FormatCase{"RecordLength1", RawDbf{.fields = {kA}, .recordLength = 1}.build(),
                   "DBF zaglavlje nije ispravno."},
        FormatCase{"HeaderPastEnd", RawDbf{.fields = {kA}, .headerLength = 500, .padHeader = false}.build(),
                   "DBF zaglavlje nije ispravno."},
        FormatCase{"NoDescriptor", RawDbf{.records = {"  "}, .recordLength = 2}.build(),
                   "DBF nema definisana polja."},
        FormatCase{"OnlyBlankNames", RawDbf{.fields = {{"  ", 'C', 2}}}.build(),
                   "DBF nema definisana polja."},
        FormatCase{"RecordLength0", RawDbf{.fields = {kA}, .recordLength = 0}.build(),
                   "DBF zaglavlje nije ispravno."},
        FormatCase{"RecordLengthFFFF",
                   RawDbf{.fields = {kA}, .records = {" ab"}, .recordLength = 0xFFFF}.build(),
                   "DBF zaglavlje nije ispravno (dužina zapisa je 65535, a polja traže 3)."},
        // The fields claim more than the record holds and run past the file.
        FormatCase{"FieldPastEnd",
                   RawDbf{.fields = {{"A", 'C', 2}, {"B", 'C', 5}},
                          .records = {" aa", " bb"},
                          .recordLength = 3,
                          .endMark = false}
                       .build(),
                   "DBF zaglavlje nije ispravno (dužina zapisa je 3, a polja traže 8)."},
        // Only the last live record would run past the end, and it is
        // deleted: the others would read their second field from the next.
        FormatCase{"FieldsLongerThanTheRecord",
                   RawDbf{.fields = {{"A", 'C', 2}, {"B", 'C', 3}},
                          .records = {" aa", " bb", "*cc"},
                          .recordLength = 3,
                          .endMark = false}
                       .build(),
                   "DBF zaglavlje nije ispravno (dužina zapisa je 3, a polja traže 6)."},
        FormatCase{"RecordLongerThanTheFields",
                   RawDbf{.fields = {kA}, .records = {" ab "}, .recordLength = 4}.build(),
                   "DBF zaglavlje nije ispravno (dužina zapisa je 4, a polja traže 3)."},
        // The records would begin on the second descriptor.
        FormatCase{"HeaderEndsInsideTheDescriptors",
                   RawDbf{.fields = {kA, {"B", 'C', 2}}, .records = {" aabb"}, .headerLength = 64}.build(),
                   "DBF zaglavlje nije ispravno."},
        FormatCase{"HeaderEndsOnTheEndOfHeaderByte",
                   RawDbf{.fields = {kA}, .records = {" ab"}, .headerLength = 64}.build(),
                   "DBF zaglavlje nije ispravno."},
        FormatCase{"HeaderCountsMoreRecords",
                   RawDbf{.fields = {{"A", 'C', 3}}, .records = {" aaa", " bbb"}, .recordCount = 5}.build(),
                   "DBF fajl je skraćen (zapisa u zaglavlju: 5, celih u fajlu: 2)."},
        FormatCase{
            "LastRecordCutInHalf",
            RawDbf{.fields = {{"A", 'C', 3}}, .records = {" aaa", " b"}, .recordCount = 2, .endMark = false}
                .build(),
            "DBF fajl je skraćen (zapisa u zaglavlju: 2, celih u fajlu: 1)."},
        // The end mark is not mistaken for the first byte of a record.
        FormatCase{
            "OnlyTheEndMarkWhereTheLastRecordShouldBe",
            RawDbf{.fields = {{"A", 'C', 1}}, .records = {" a", "\x1A"}, .recordCount = 2, .endMark = false}
                .build(),
            "DBF fajl je skraćen (zapisa u zaglavlju: 2, celih u fajlu: 1)."},
        FormatCase{"DeletedRecordsCountToo",
                   RawDbf{.fields = {{"A", 'C', 3}}, .records = {"*aaa"}, .recordCount = 2}.build(),
                   "DBF fajl je skraćen (zapisa u zaglavlju: 2, celih u fajlu: 1)."},
        FormatCase{"NoRecordsAtAll",
                   RawDbf{.fields = {{"A", 'C', 3}}, .recordCount = 0xFFFFFFFF, .endMark = false}.build(),
                   "DBF fajl je skraćen (zapisa u zaglavlju: 4294967295, celih u fajlu: 0)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DbfReader, RandomBytesAreNoTable) {
    // The fixed seed gives the same 500 files on every run, so a file number in a failure can be
    // reproduced.
    std::mt19937 random(2025);
    for (int file = 0; file < 500; ++file) {
        QByteArray bytes(4096, '\0');
        for (char& b : bytes) {
            b = char(random());
        }
        // Now and then the end of header byte early, as in a real header.
        if (file % 2 == 0) {
            // Lands on byte 32, 64, 96 or 128, where a descriptor would begin, so the list of
            // fields ends after none to three of them. That brings the later header checks into
            // play, which pure noise would seldom reach.
            bytes[32 + 32 * int(random() % 4)] = '\x0D';
        }
        try {
            const DbfReadResult r = DbfReader::decode(bytes);
            // Does not leave the test, so the remaining files are still tried. An exception of any
            // other type is not caught below and fails the test.
            ADD_FAILURE() << "file " << file << " read as " << r.rows.size() << " rows";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.kind(), PlatformError::Kind::Format);
        }
    }
}

TEST(DbfReader, ReadFileReadsAndNamesAMissingFile) {
    QTemporaryDir dir;
    // The file does not exist yet; the first part of the test depends on that, so it has to stay
    // ahead of the write further down.
    const QString path = dir.path() + QStringLiteral("/X_EXPORT.DBF");
    try {
        qortest::runTask(DbfReader::readFile(path));
        FAIL() << "readFile did not fail";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.kind(), PlatformError::Kind::FileSystem);
        EXPECT_EQ(e.textForm(), QStringLiteral("Ne postoji DBF fajl: ") + path);
    }
    // A folder exists but cannot be read as a table; here only the type of the error is fixed, not
    // its kind or text.
    EXPECT_THROW(qortest::runTask(DbfReader::readFile(dir.path())), PlatformError);

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(RawDbf{.fields = {kA}, .records = {" ok"}}.build());
    // Closing flushes what QFile still holds in its buffer; without it the reader could find an
    // empty file.
    f.close();
    // Paths are written with "\" as the RUV side does.
    const QString ruvStyle = dir.path() + QStringLiteral("\\X_EXPORT.DBF");
    // Outside Windows "\" is an ordinary character in a file name, so this works only if the
    // reader turns it into the system's separator before opening the file.
    EXPECT_EQ(rowsText(qortest::runTask(DbfReader::readFile(ruvStyle))), R"([{"a":"ok"}])");
}

} // namespace
