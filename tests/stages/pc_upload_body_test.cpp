// The upload body written straight from an export file must be byte for
// byte what the client makes of the rows the DBF reader returns.
#include "api/sync_api_client.h"
#include "dbf/dbf_reader.h"
#include "dbf/dbf_test_util.h"
#include "platform/errors.h"
#include "runner/pc_upload_body.h"
#include "support/temp_ruv.h"

#include <gtest/gtest.h>
#include <random>

using qor::Json;

namespace {

using dbftest::RawField;

// A DBF image with records given as raw bytes (flag included), so that a
// test can put into a field what no writer would.
QByteArray rawDbf(const std::vector<RawField>& fields, const std::vector<std::string>& records,
                  std::optional<std::uint32_t> count = std::nullopt,
                  std::optional<int> recordLength = std::nullopt) {
    // The builder works out the record count and record length unless they are given here, which
    // lets a test write a header that contradicts its records.
    dbftest::RawDbf dbf{.fields = fields, .records = records};
    if (count) {
        dbf.recordCount = long(*count);
    }
    if (recordLength) {
        dbf.recordLength = *recordLength;
    }
    return dbf.build();
}

// Fits text to a field of exactly length bytes: longer text is cut, shorter text is filled with
// spaces. With right set the spaces go in front, so pad("42", 22, true) is 20 spaces and then 42.
std::string pad(std::string text, int length, bool right = false) {
    // Must come before the fill is computed, since the unsigned subtraction would wrap around for
    // longer text.
    if (int(text.size()) >= length) {
        return text.substr(0, std::size_t(length));
    }
    const std::string fill(std::size_t(length) - text.size(), ' ');
    return right ? fill + text : text + fill;
}

const QString kFirm = QStringLiteral("77");
// The blanks and mixed case here and in kTable go to both builders as they are, so any trimming or
// change of case has to agree between them.
const QStringList kKeys{QStringLiteral(" ID "), QStringLiteral("Sifra")};
const QString kTable = QStringLiteral(" ARTIKLI");
const QString kYear = QStringLiteral("2025");

// The reference side: decodes the whole image into rows and lets the client serialize them. The
// other two builders are measured against this one.
QByteArray clientBody(const QByteArray& dbf) {
    const auto rows = qor::DbfReader::decode(dbf).rows;
    return qor::SyncApiClient::pcTableUploadBody(kFirm, kKeys, qor::SyncRows(rows.begin(), rows.end()),
                                                 kTable, kYear);
}

// The view gets an explicit size because a DBF image contains zero bytes. It owns nothing, so dbf
// has to outlive the call.
QByteArray directBody(const QByteArray& dbf) {
    return qor::stages::pcUploadBody(std::string_view(dbf.constData(), std::size_t(dbf.size())), kFirm, kKeys,
                                     kTable, kYear);
}

// The body as the upload device gives it, read in pieces of odd sizes.
QByteArray streamedBody(const QByteArray& dbf) {
    // Declared before the device, so the folder is removed only after the device on its file is
    // gone.
    qortest::TempRuvFolder ruv;
    ruv.writeBytes(QStringLiteral("X.DBF"), dbf);
    const auto device =
        qor::stages::openPcUploadBody(ruv.path(QStringLiteral("X.DBF")), kFirm, kKeys, kTable, kYear);
    QByteArray body;
    // Reads of 1 and 7 bytes stop inside the opening of the body, and the large one can ask for
    // more than is left, so the device has to keep its position across uneven requests.
    for (const qint64 piece : {qint64(1), qint64(7), qint64(300000)}) {
        body += device->read(piece);
    }
    while (!device->atEnd()) {
        body += device->read(65536);
    }
    // The size the device announces must equal the bytes it really delivers.
    EXPECT_EQ(device->size(), body.size());
    // Read again from the start, it gives the same bytes.
    EXPECT_TRUE(device->reset());
    EXPECT_EQ(device->readAll(), body);
    return body;
}

// One table image for the equality test. No expected body is stored, because the client's output
// for the same image serves as the expectation.
struct BodyCase {
    const char* name;
    std::vector<RawField> fields;
    std::vector<std::string> records;
    // Unset leaves the count to the builder; a value goes into the header even if it disagrees
    // with records.
    std::optional<std::uint32_t> count;
    // Unset: 1 + the lengths of all fields.
    std::optional<int> recordLength = std::nullopt;
};

class DirectUploadBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(DirectUploadBody, EqualsTheClientsBodyOfTheReadRows) {
    const auto& c = GetParam();
    const QByteArray dbf = rawDbf(c.fields, c.records, c.count, c.recordLength);
    EXPECT_EQ(directBody(dbf).toStdString(), clientBody(dbf).toStdString());
    EXPECT_EQ(streamedBody(dbf).toStdString(), clientBody(dbf).toStdString());
}

// Numbers as the local program may leave them in N fields.
const std::vector<RawField> kNumbers{{"CELI", 'N', 22, 0}, {"DEC", 'N', 12, 2}, {"F", 'F', 10, 3}};

// The number texts include the least 64-bit integer, one too large for 64 bits, and 1e999, beyond
// the range of a double. The cases fix no outcome for them, only that all builders agree. Literals
// holding zero bytes need an explicit length: the 9 in the escape case counts 8 characters plus
// the literal's closing zero, and three blanks fill the field of 12.
INSTANTIATE_TEST_SUITE_P(
    Export, DirectUploadBody,
    ::testing::Values(
        BodyCase{"IntegersFloatsAndTexts",
                 kNumbers,
                 {' ' + pad("42", 22, true) + pad("12", 12, true) + pad("1,5", 10, true),
                  ' ' + pad("-9223372036854775808", 22, true) + pad("0.1", 12, true) + pad("-0", 10, true),
                  ' ' + pad("99999999999999999999", 22, true) + pad("1e21", 12, true) + pad("1e-7", 10, true),
                  ' ' + pad("", 22) + pad("abc", 12, true) + pad("inf", 10, true),
                  ' ' + pad("+7", 22, true) + pad("12,30", 12, true) + pad("1e999", 10, true),
                  ' ' + pad("1.0", 22, true) + pad("123456789", 12, true) + pad(".5", 10, true)}},
        BodyCase{"TextsWithEscapesAndCodePageLetters",
                 {{"NAZIV", 'C', 12, 0}, {"OPIS", 'X', 6, 0}},
                 {std::string(" ") +
                      "\xC8"
                      "a\xE8"
                      "ak \"x\"" +
                      "  a\\b    ",
                  std::string(" ") + std::string("t\tn\nz\0z\x1f", 9) + "   " + "\xA3\xF3\x80\xB3  ",
                  std::string(" ") + pad("", 12) + "\x7F\x01    "}},
        BodyCase{"DatesLogicalsAndIntegers",
                 {{"DAT", 'D', 10, 0}, {"OK", 'L', 1, 0}, {"BR", 'I', 4, 0}, {"BR8", 'I', 8, 0}},
                 {std::string(" 2025-01-15T") + std::string("\xFF\xFF\xFF\xFF", 4) + std::string(8, '\x01'),
                  std::string(" 2025-01-1 ?") + std::string("\x07\0\0\0", 4) + std::string(8, '\0'),
                  std::string("x15.01.2025n") + std::string("\0\0\0\x80", 4) + std::string(8, '\0')}},
        // Descriptors without a name or a length take no bytes of the record.
        BodyCase{
            "DeletedRecordsAndDuplicateNames",
            {{"ID", 'N', 3, 0}, {"ime", 'C', 3, 0}, {"ID", 'C', 2, 0}, {"", 'C', 2, 0}, {"Z", 'C', 0, 0}},
            {" 12 abcx ", "*99 zzzy ", " 13 def w"},
            std::nullopt,
            9},
        BodyCase{"NoRows", {{"ID", 'N', 5, 0}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirectUploadBody, MatchesForManyRandomRecords) {
    // The seed is fixed and the standard defines this generator's sequence, so a failing record
    // can be reproduced.
    std::mt19937 random(12345);
    // A and H are long enough for the eight-byte copies of text fields.
    const std::vector<RawField> fields{{"A", 'C', 7, 0}, {"B", 'N', 6, 0}, {"C", 'N', 7, 2}, {"D", 'D', 8, 0},
                                       {"E", 'L', 1, 0}, {"G", 'I', 4, 0}, {"H", 'C', 37, 0}};
    // The lengths add up to 70, so with the flag byte a record takes 71 bytes and 6000 of them
    // take 426000.
    int width = 0;
    for (const auto& f : fields) {
        width += f.length;
    }
    // The literal has 18 characters, and the length 19 takes in its closing zero, so zero bytes
    // turn up in the fields as well. The second part is appended separately and adds bytes above
    // 0x7F.
    const std::string alphabet =
        std::string("09.,-+eE ?TFYN\"\\\t\x01", 19) + "\xC8\xE8\x8A\x9A\xD0\xF0\xFF\x80";
    std::vector<std::string> records;
    // Enough for the upload device to make several pieces.
    for (int r = 0; r < 6000; ++r) {
        // Every 17th record, starting with the first, carries the deleted flag, so the live rows
        // don't begin at the start of the data.
        std::string record(1, r % 17 == 0 ? '*' : ' ');
        for (int i = 0; i < width; ++i) {
            // Mostly plain letters, so that runs of copyable bytes occur.
            record += random() % 3 ? char('a' + random() % 26) : alphabet[random() % alphabet.size()];
        }
        records.push_back(record);
    }
    const QByteArray dbf = rawDbf(fields, records);
    EXPECT_EQ(directBody(dbf).toStdString(), clientBody(dbf).toStdString());
    EXPECT_EQ(streamedBody(dbf).toStdString(), clientBody(dbf).toStdString());
}

// A table large enough that its length is counted by several threads, with
// deleted runs across their borders; the device gives the same bytes, also
// when it starts again halfway.
TEST(DirectUploadBody, DeviceOfALargeTableWithDeletedRuns) {
    const std::vector<RawField> fields{{"A", 'C', 6, 0}, {"B", 'N', 8, 2}};
    std::vector<std::string> records;
    const int count = 100000;
    for (int r = 0; r < count; ++r) {
        // The first quarter, twenty records around the middle, every seventh and the last one are
        // deleted. A share of the work may thus have no live row at all, and the separators
        // between rows must still come out right, without one after the last live row.
        const bool deleted = r < 25000 || (r >= 49990 && r < 50010) || r % 7 == 0 || r == count - 1;
        // Record 25001, for example, is live and holds "25001 " and "     1.1", so the texts
        // differ in length from row to row.
        records.push_back(std::string(1, deleted ? '*' : ' ') + pad(std::to_string(r), 6) +
                          pad(std::to_string(r % 1000) + "." + std::to_string(r % 10), 8, true));
    }
    const QByteArray dbf = rawDbf(fields, records);
    // The expectation comes from the builder that works in memory, whose agreement with the client
    // the tests above establish.
    const std::string expected = directBody(dbf).toStdString();
    qortest::TempRuvFolder ruv;
    ruv.writeBytes(QStringLiteral("X.DBF"), dbf);
    const auto device =
        qor::stages::openPcUploadBody(ruv.path(QStringLiteral("X.DBF")), kFirm, kKeys, kTable, kYear);
    // Checked before the first read, so the size has to come from counting alone.
    EXPECT_EQ(device->size(), qint64(expected.size()));
    EXPECT_EQ(device->read(700000).toStdString(), expected.substr(0, 700000));
    // Rewinds in the middle of the body. Anything left over from the interrupted read would shift
    // or repeat bytes in the full read that follows.
    EXPECT_TRUE(device->reset());
    EXPECT_EQ(device->readAll().toStdString(), expected);
    EXPECT_TRUE(device->atEnd());
}

// An image the reader must refuse. The expected text isn't stored here but taken from the reader
// when the test runs.
struct BadCase {
    const char* name;
    QByteArray bytes;
};

class DirectUploadBodyOfABadFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(DirectUploadBodyOfABadFile, FailsWithTheReadersFormatError) {
    const QByteArray& bytes = GetParam().bytes;
    std::string expected;
    try {
        // Must throw, since its text is the yardstick for the rest. Should it accept the image,
        // FAIL ends the test at once.
        qor::DbfReader::decode(bytes);
        FAIL() << "the reader accepted it";
    } catch (const qor::PlatformError& e) {
        expected = e.textForm().toStdString();
    }
    try {
        directBody(bytes);
        // Not fatal, unlike the check above, so the device is still tried when the direct builder
        // accepts the file.
        ADD_FAILURE() << "no error";
    } catch (const qor::PlatformError& e) {
        EXPECT_EQ(e.kind(), qor::PlatformError::Kind::Format);
        EXPECT_EQ(e.textForm().toStdString(), expected);
    }
    // The upload device fails the same way before it gives a byte.
    qortest::TempRuvFolder ruv;
    ruv.writeBytes(QStringLiteral("X.DBF"), bytes);
    try {
        qor::stages::openPcUploadBody(ruv.path(QStringLiteral("X.DBF")), kFirm, kKeys, kTable, kYear);
        ADD_FAILURE() << "no error";
    } catch (const qor::PlatformError& e) {
        // The expected text came from bytes in memory, so the device's error must not include the
        // file's path either.
        EXPECT_EQ(e.textForm().toStdString(), expected);
    }
}

QByteArray cutRecord() {
    // The last live record's fields run past the end of the file.
    QByteArray b = rawDbf({{"A", 'C', 4, 0}, {"B", 'C', 250, 0}}, {" abcd"});
    // Bytes 10 and 11 hold the record length, low byte first. With length 2 the single record
    // counts as whole in the 5 bytes present, so a check of the record count alone lets it pass,
    // although its fields reach up to byte 255.
    b[10] = 2; // record length 2, fields 254 bytes
    b[11] = 0;
    return b;
}

// Each image breaks a different rule: 20 bytes are fewer than the fixed 32-byte header, a lone
// descriptor without a name leaves no field, and RecordMissing announces two records but holds
// one.
INSTANTIATE_TEST_SUITE_P(
    Export, DirectUploadBodyOfABadFile,
    ::testing::Values(BadCase{"TooShort", QByteArray(20, '\0')},
                      BadCase{"NoFields", rawDbf({{"", 'C', 3, 0}}, {" abc"})},
                      BadCase{"BadHeader",
                              [] {
                                  QByteArray b = rawDbf({{"A", 'C', 1, 0}}, {" a"});
                                  // Bytes 8 and 9 hold the header length. A value of 10 would
                                  // place the records inside the 32-byte fixed part.
                                  b[8] = 10;
                                  b[9] = 0;
                                  return b;
                              }()},
                      BadCase{"CutRecord", cutRecord()},
                      BadCase{"RecordMissing", rawDbf({{"A", 'C', 2, 0}}, {" ab"}, 2)},
                      BadCase{"LastRecordCut",
                              [] {
                                  QByteArray b = rawDbf({{"A", 'C', 4, 0}}, {" abcd", " ef"}, 2);
                                  // Without it the mark would count as a byte of the second
                                  // record. Now that record has 3 of its 5 bytes.
                                  b.chop(1); // the end mark
                                  return b;
                              }()},
                      BadCase{"RecordLengthFFFF",
                              [] {
                                  QByteArray b = rawDbf({{"A", 'C', 1, 0}}, {" a"});
                                  // Both bytes at 0xFF announce records of 65535 bytes, while the
                                  // only one present has 2.
                                  b[10] = char(0xFF);
                                  b[11] = char(0xFF);
                                  return b;
                              }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirectUploadBodyFromFile, ReadsTheFileAndNamesAMissingOne) {
    qortest::TempRuvFolder ruv;
    // Each record is 10 bytes: the flag, 4 for ID and 5 for NAZIV, so the text "Hleb" needs one
    // trailing blank.
    const QByteArray dbf = rawDbf({{"ID", 'N', 4, 0}, {"NAZIV", 'C', 5, 0}}, {"    1Hleb ", "   22Mleko"});
    ruv.writeBytes(QStringLiteral("QOR_SYNC\\X.DBF"), dbf);
    EXPECT_EQ(qor::stages::pcUploadBodyFromDbfFile(ruv.path(QStringLiteral("QOR_SYNC\\X.DBF")), kFirm, kKeys,
                                                   kTable, kYear)
                  .toStdString(),
              clientBody(dbf).toStdString());
    const QString missing = ruv.path(QStringLiteral("QOR_SYNC\\NONE.DBF"));
    try {
        qor::stages::pcUploadBodyFromDbfFile(missing, kFirm, kKeys, kTable, kYear);
        ADD_FAILURE() << "no error";
    } catch (const qor::PlatformError& e) {
        // A missing file gets its own message with the path, unlike the format errors above, whose
        // text is the same for bytes and for a file.
        EXPECT_EQ(e.textForm(), QStringLiteral("Ne postoji DBF fajl: ") + missing);
    }
}

} // namespace
