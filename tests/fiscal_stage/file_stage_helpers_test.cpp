// The pure rules of the file stages: which values may become file names,
// the receipt rows of the ERAC import, the local layout of server documents,
// when a file needs work, and the replacing write.
#include "core/errors.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "runner/file_stage_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace fs = qor::filestages;
using qor::Json;

namespace {

std::string u8(const QString& s) {
    return s.toStdString();
}

// Reads the literal as UTF-8, which the Serbian letters in the cases need. A Latin-1 conversion
// would turn each of them into two wrong characters.
QString q(const char* s) {
    return QString::fromUtf8(s);
}

// --- path parts ---------------------------------------------------------------

struct PartCase {
    const char* name;
    const char* part;
    bool safe;
};

class SafePathPart : public ::testing::TestWithParam<PartCase> {};

TEST_P(SafePathPart, AcceptsOnlyOneHarmlessElement) {
    EXPECT_EQ(qor::stages::isSafePathPart(q(GetParam().part)), GetParam().safe);
}

// Dots inside a name are fine, as in a..b, while a part made of dots and blanks alone is refused.
// A colon is refused both after a drive letter and before a stream name, and so are the control
// characters, 0x7F included. Letters outside ASCII pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafePathPart,
    ::testing::Values(PartCase{"Receipt", "AB12CD34-AB12CD34-57", true},
                      PartCase{"SerbianLetters", "račun ŠĐ.xml", true}, PartCase{"InnerDots", "a..b", true},
                      PartCase{"Empty", "", false}, PartCase{"Slash", "a/b", false},
                      PartCase{"Backslash", "..\\x", false}, PartCase{"Parent", "..", false},
                      PartCase{"Current", ".", false}, PartCase{"DotsAndBlanks", ". .", false},
                      PartCase{"DriveColon", "C:x", false}, PartCase{"StreamName", "a.pdf:zone", false},
                      PartCase{"NewLine", "a\nb", false}, PartCase{"Tab", "a\tb", false},
                      PartCase{"Delete", "a\x7f", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- fiscal rows ----------------------------------------------------------------

struct ReceiptCase {
    const char* name;
    Json row;
    // Empty: the row is skipped.
    const char* id;
    // The pfr in upper case up to its last dash; the id is what follows that dash.
    const char* idParent;
    const char* code;
};

class FiscalEracRow : public ::testing::TestWithParam<ReceiptCase> {};

TEST_P(FiscalEracRow, SplitsThePfrOrSkipsTheRow) {
    const auto& c = GetParam();
    const auto row = fs::fiscalEracRow(c.row, QStringLiteral("2025"));
    // An empty id in the case stands for a row that must be skipped, so there are no fields to
    // compare. The dump after the check is evaluated only when the check fails, so the empty
    // optional is not dereferenced when the row is skipped as expected.
    if (std::string(c.id).empty()) {
        EXPECT_FALSE(row.has_value()) << row->dump();
        return;
    }
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["id"], c.id);
    EXPECT_EQ((*row)["brdok"], c.id);
    EXPECT_EQ((*row)["id_parent"], c.idParent);
    EXPECT_EQ((*row)["code"], c.code);
    EXPECT_EQ((*row)["file"], std::string(c.idParent) + "-" + c.id + ".html");
}

// The pfr is trimmed, upper-cased and cut at its last dash: ab12cd34-ab12cd34-57 gives the parent
// AB12CD34-AB12CD34 and the id 57. Kind PP becomes code 380 and AP becomes 386; NP or no kind
// skips the row. A null under the lower-case key counts as absent, so the upper-case key is read.
// Both halves must have text, so -57, ABC- and ABC are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiscalEracRow,
    ::testing::Values(
        ReceiptCase{.name = "LowerCaseKindAndPfr",
                    .row = {{"pfr", "ab12cd34-ab12cd34-57"}, {"tip", "pp"}},
                    .id = "57",
                    .idParent = "AB12CD34-AB12CD34",
                    .code = "380"},
        ReceiptCase{.name = "AdvanceKind",
                    .row = {{"pfr", " X-1 "}, {"tip", " AP "}},
                    .id = "1",
                    .idParent = "X",
                    .code = "386"},
        ReceiptCase{.name = "UpperCaseKeys",
                    .row = {{"PFR", "X-2"}, {"TIP", "PP"}},
                    .id = "2",
                    .idParent = "X",
                    .code = "380"},
        ReceiptCase{.name = "NullLowerKeyFallsBackToUpper",
                    .row = {{"pfr", nullptr}, {"PFR", "X-3"}, {"tip", "PP"}},
                    .id = "3",
                    .idParent = "X",
                    .code = "380"},
        ReceiptCase{.name = "OtherKind",
                    .row = {{"pfr", "X-1"}, {"tip", "NP"}},
                    .id = "",
                    .idParent = "",
                    .code = ""},
        ReceiptCase{.name = "NoKind", .row = {{"pfr", "X-1"}}, .id = "", .idParent = "", .code = ""},
        ReceiptCase{
            .name = "EmptyPfr", .row = {{"pfr", "  "}, {"tip", "PP"}}, .id = "", .idParent = "", .code = ""},
        ReceiptCase{.name = "DashFirst",
                    .row = {{"pfr", "-57"}, {"tip", "PP"}},
                    .id = "",
                    .idParent = "",
                    .code = ""},
        ReceiptCase{.name = "DashLast",
                    .row = {{"pfr", "ABC-"}, {"tip", "PP"}},
                    .id = "",
                    .idParent = "",
                    .code = ""},
        ReceiptCase{
            .name = "NoDash", .row = {{"pfr", "ABC"}, {"tip", "PP"}}, .id = "", .idParent = "", .code = ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FiscalEracRow, HoldsTheImportKeysInOrderWithDigitsOfTheDates) {
    // The blanks around fpib, fnaziv and dt_last must be gone in the result. datum is reduced to
    // its first 8 digits and dt_last to its first 14, which cuts off the fraction .456.
    const Json server = {{"pfr", "ab-7"},
                         {"tip", "PP"},
                         {"fpib", " 101 "},
                         {"fnaziv", " Prodavnica Đak "},
                         {"datum", "2025-01-15T10:22:33"},
                         {"dt_last", " 2025-01-15 10:22:33.456 "}};
    const Json expected = Json::parse(R"({"eserv":"F","box":"I","id":"7","id_parent":"AB","brdok":"7",
        "code":"380","pib":"101","naziv":"Prodavnica Đak","file":"AB-7.html","path":"",
        "datizd":"20250115","dt_last":"20250115102233","god":"2025"})");
    // Compares the serialised text instead of the values, so the order in which dump writes the
    // keys counts too.
    EXPECT_EQ(fs::fiscalEracRow(server, QStringLiteral("2025")).value().dump(), expected.dump());
}

TEST(DistinctDeletedPfrs, DropsEmptyAndRepeatedNumbersInServerOrder) {
    // The first and the fourth row hold the same number once trimmed and upper-cased; the first
    // one sets its place in the list and the other is dropped. Rows with an empty, null or absent
    // number add nothing, and PFR is read where pfr is absent.
    const QList<Json> rows = {{{"pfr", "b-2"}},   {{"pfr", ""}},      {{"PFR", "A-1"}},
                              {{"pfr", " B-2 "}}, {{"dt_last", "x"}}, {{"pfr", nullptr}}};
    EXPECT_EQ(fs::distinctDeletedPfrs(rows), (QStringList{"B-2", "A-1"}));
    EXPECT_TRUE(fs::distinctDeletedPfrs({{{"pfr", ""}}, {{"pfr", " "}}}).isEmpty());
}

TEST(LeadingDigits, KeepsOnlyDigitsUpToTheLimit) {
    // Digits are collected across the text up to the limit, so the dashes and the T are skipped
    // and do not end the run. 15.1.25 yields the 5 digits it has, without padding, and a text
    // without digits gives an empty string.
    EXPECT_EQ(fs::leadingDigits(q("2025-01-15T10:22:33"), 8), q("20250115"));
    EXPECT_EQ(fs::leadingDigits(q("15.1.25"), 8), q("15125"));
    EXPECT_EQ(fs::leadingDigits(q("bez"), 14), QString());
}

// --- document layout ------------------------------------------------------------

struct ParentCase {
    const char* name;
    const char* ruvPath;
    const char* parent;
};

class RuvParentFolder : public ::testing::TestWithParam<ParentCase> {};

TEST_P(RuvParentFolder, DropsTheLastElement) {
    EXPECT_EQ(u8(fs::ruvParentFolder(q(GetParam().ruvPath))), GetParam().parent);
}

INSTANTIATE_TEST_SUITE_P(Cases, RuvParentFolder,
                         ::testing::Values(ParentCase{"DriveFolder", "C:\\RUV\\RUVSQL\\", "C:\\RUV"},
                                           ParentCase{"NoDrive", "\\RUV\\RUVSQL\\", "\\RUV"},
                                           ParentCase{"ForwardSlashes", "D:/data/RUV/", "D:\\data"},
                                           ParentCase{"UnderDriveRoot", "C:\\RUVSQL\\", "C:\\"},
                                           ParentCase{"DriveRootItself", "C:\\", "C:\\"},
                                           ParentCase{"Root", "\\", "\\"},
                                           ParentCase{"Share", "\\\\srv\\share\\RUV\\", "\\\\srv\\share"},
                                           ParentCase{"Relative", "RUVSQL\\", "."},
                                           ParentCase{"PosixTemporary", "/tmp/x/RUVSQL/", "\\tmp\\x"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LayoutCase {
    const char* name;
    // True puts a firm folder, F_ and the number, between eRacuni and the year.
    bool firmList;
    const char* localFirm;
    const char* module;
    const char* relativePath;
    const char* local;
};

class DocumentLocalPath : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DocumentLocalPath, PlacesTheFileInTheYearFolder) {
    const auto& c = GetParam();
    EXPECT_EQ(u8(fs::documentLocalPath(q("C:\\RUV\\RUVSQL\\"), c.firmList, q(c.localFirm), q(c.module),
                                       q(c.relativePath), QStringLiteral("2025"))),
              c.local);
}

// With firmList the number is trimmed and padded to three digits: 1 gives F_001, 1234 stays as it
// is. A leading element equal to the year 2025 is dropped, while 2024 remains a folder. For ERAC,
// _DAY_CACHE becomes Inbox\SEF\XML, and a single IN or OUT is dropped at the start or right after
// the year. So IN/OUT/x.pdf lands in Inbox\OUT\x.pdf, and a/IN/x.pdf keeps both folders.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentLocalPath,
    ::testing::Values(LayoutCase{.name = "DeliveryNoteWithFirmFolders",
                                 .firmList = true,
                                 .localFirm = "1",
                                 .module = "EOTP",
                                 .relativePath = "2025/OTP/123.xml",
                                 .local = "C:\\RUV\\eRacuni\\F_001\\2025\\OTP\\123.xml"},
                      LayoutCase{.name = "DeliveryNoteOtherYearKept",
                                 .firmList = false,
                                 .localFirm = "1",
                                 .module = "EOTP",
                                 .relativePath = "2024/123.xml",
                                 .local = "C:\\RUV\\eRacuni\\2025\\2024\\123.xml"},
                      LayoutCase{.name = "FirmNumberLongerThanThree",
                                 .firmList = true,
                                 .localFirm = " 1234 ",
                                 .module = "EOTP",
                                 .relativePath = "a.xml",
                                 .local = "C:\\RUV\\eRacuni\\F_1234\\2025\\a.xml"},
                      LayoutCase{.name = "DayCache",
                                 .firmList = false,
                                 .localFirm = "1",
                                 .module = "ERAC",
                                 .relativePath = "_DAY_CACHE/a.xml",
                                 .local = "C:\\RUV\\eRacuni\\2025\\Inbox\\SEF\\XML\\a.xml"},
                      LayoutCase{.name = "DayCacheWithFirmFolders",
                                 .firmList = true,
                                 .localFirm = "007",
                                 .module = "ERAC",
                                 .relativePath = "_DAY_CACHE\\d\\a.xml",
                                 .local = "C:\\RUV\\eRacuni\\F_007\\2025\\Inbox\\SEF\\XML\\d\\a.xml"},
                      LayoutCase{.name = "IncomingInvoice",
                                 .firmList = false,
                                 .localFirm = "1",
                                 .module = "ERAC",
                                 .relativePath = "2025\\IN\\x.pdf",
                                 .local = "C:\\RUV\\eRacuni\\2025\\Inbox\\x.pdf"},
                      LayoutCase{.name = "OutgoingInvoiceLandsInInboxToo",
                                 .firmList = false,
                                 .localFirm = "1",
                                 .module = "ERAC",
                                 .relativePath = "out/x.pdf",
                                 .local = "C:\\RUV\\eRacuni\\2025\\Inbox\\x.pdf"},
                      LayoutCase{.name = "OtherYearIsAFolder",
                                 .firmList = false,
                                 .localFirm = "1",
                                 .module = "ERAC",
                                 .relativePath = "2024/x.pdf",
                                 .local = "C:\\RUV\\eRacuni\\2025\\Inbox\\2024\\x.pdf"},
                      LayoutCase{.name = "OnlyOneBoxFolderDropped",
                                 .firmList = false,
                                 .localFirm = "1",
                                 .module = "ERAC",
                                 .relativePath = "IN/OUT/x.pdf",
                                 .local = "C:\\RUV\\eRacuni\\2025\\Inbox\\OUT\\x.pdf"},
                      LayoutCase{.name = "BoxOnlyRightAfterTheYear",
                                 .firmList = false,
                                 .localFirm = "1",
                                 .module = "ERAC",
                                 .relativePath = "a/IN/x.pdf",
                                 .local = "C:\\RUV\\eRacuni\\2025\\Inbox\\a\\IN\\x.pdf"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentLocalPath, AFolderUnderTheDriveRootPutsTheTreeAtTheRoot) {
    // The parent of C:\RUVSQL is C:\, which already ends in a separator, so joining must not add a
    // second one. The RUV path also comes without its trailing backslash here, which must make no
    // difference.
    EXPECT_EQ(u8(fs::documentLocalPath(q("C:\\RUVSQL"), false, q("1"), q("EOTP"), q("a.xml"), q("2025"))),
              "C:\\eRacuni\\2025\\a.xml");
}

struct RefusalCase {
    const char* name;
    const char* module;
    const char* relativePath;
};

class RelativePathRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RelativePathRefusal, NeverLeavesTheYearFolder) {
    const auto& c = GetParam();
    // The check and the builder must agree: what isUsableRelativePath turns down,
    // documentLocalPath answers with a PlainError. A caller that skips the check then still gets
    // an error instead of a path.
    EXPECT_FALSE(fs::isUsableRelativePath(q(c.module), q(c.relativePath), q("2025")));
    try {
        fs::documentLocalPath(q("C:\\RUV\\RUVSQL\\"), true, q("1"), q(c.module), q(c.relativePath),
                              q("2025"));
        ADD_FAILURE() << "no error for " << c.relativePath;
    } catch (const qor::PlainError& e) {
        // The message quotes the path as it was passed in, before separators are changed or
        // leading elements dropped.
        EXPECT_EQ(u8(e.message()), std::string("neispravna putanja ") + c.relativePath);
    }
}

// The elements behind a replaced prefix are checked too, so the .. after _DAY_CACHE or 2025\IN is
// found. An empty element accounts for a//b.xml, the leading slash and the trailing slash. The
// last three cases consist of nothing but elements that the layout drops or replaces, so no file
// name would be left: 2025 for EOTP, 2025/IN and _DAY_CACHE for ERAC.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelativePathRefusal,
    ::testing::Values(RefusalCase{"Parent", "ERAC", "../x.xml"}, RefusalCase{"EmptyPart", "ERAC", "a//b.xml"},
                      RefusalCase{"Absolute", "EOTP", "/a.xml"}, RefusalCase{"Empty", "EOTP", ""},
                      RefusalCase{"Current", "EOTP", "./a.xml"}, RefusalCase{"TrailingSlash", "EOTP", "a/"},
                      RefusalCase{"ParentAfterDayCache", "ERAC", "_DAY_CACHE/../../x.xml"},
                      RefusalCase{"BackslashParent", "ERAC", "2025\\IN\\..\\..\\x"},
                      RefusalCase{"Drive", "EOTP", "C:/Windows/x.dll"},
                      RefusalCase{"DriveRelative", "EOTP", "C:x.dll"},
                      RefusalCase{"ControlCharacter", "EOTP", "a\x01.xml"},
                      RefusalCase{"DotsOnly", "ERAC", "2025/.../x.pdf"},
                      RefusalCase{"NothingBelowTheYear", "EOTP", "2025"},
                      RefusalCase{"NothingBelowInbox", "ERAC", "2025/IN"},
                      RefusalCase{"NothingBelowTheCache", "ERAC", "_DAY_CACHE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentLocalPath, RefusesAFirmNumberOrYearThatIsNoName) {
    // Gives back the text of the error, or "no error" when a path was returned. An exception of
    // another type is not caught here and fails the test.
    const auto message = [](const QString& firm, bool firmList, const QString& year) {
        try {
            fs::documentLocalPath(q("C:\\RUV\\RUVSQL\\"), firmList, firm, q("EOTP"), q("a.xml"), year);
        } catch (const qor::PlainError& e) {
            return u8(e.message());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(q("..\\.."), true, q("2025")), "Lokalni broj firme ..\\.. ne može biti deo putanje.");
    EXPECT_EQ(message(q("1"), false, q("../2025")), "Poslovna godina ../2025 ne može biti deo putanje.");
    // Without firm folders the firm number is not part of the path.
    EXPECT_EQ(message(q("..\\.."), false, q("2025")), "no error");
}

// --- what needs a download -------------------------------------------------------

struct TimeCase {
    const char* name;
    const char* text;
    // Expected as UTC milliseconds since the epoch; 0 when it must not parse.
    qint64 utcMsecs;
    bool local; // no zone: compared as local time
};

class ModifiedAt : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ModifiedAt, ParsesTheIsoForms) {
    const auto& c = GetParam();
    const auto parsed = fs::parseModifiedAt(q(c.text));
    // The value 0 marks the texts that must not parse, so no case can use the epoch itself as an
    // expected time.
    if (c.utcMsecs == 0) {
        EXPECT_FALSE(parsed.has_value()) << u8(parsed->toString(Qt::ISODateWithMs));
        return;
    }
    ASSERT_TRUE(parsed.has_value());
    if (c.local) {
        // For a text without a zone, utcMsecs holds the written clock time as if it were UTC. Its
        // date and time are taken apart and put together again as local time, so the expectation
        // holds in whatever zone the machine runs.
        const QDateTime expected = QDateTime::fromMSecsSinceEpoch(c.utcMsecs, QTimeZone::utc());
        EXPECT_EQ(u8(parsed->toString(Qt::ISODateWithMs)),
                  u8(QDateTime(expected.date(), expected.time()).toString(Qt::ISODateWithMs)));
        EXPECT_EQ(parsed->timeSpec(), Qt::LocalTime);
    } else {
        EXPECT_EQ(parsed->toMSecsSinceEpoch(), c.utcMsecs);
    }
}

// 2025-01-15T10:22:33Z
constexpr qint64 kStamp = 1736936553000;

// An offset is subtracted: 12:22:33+02:00 and 05:22:33-0500 are both 10:22:33Z. A fraction is cut
// and not rounded, so .456789 gives 456 milliseconds. Missing seconds count as 0, which is 33000
// ms before kStamp, and a date alone means midnight. A day or hour that does not exist is refused
// and not rolled over to the next one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModifiedAt,
    ::testing::Values(TimeCase{"Utc", "2025-01-15T10:22:33Z", kStamp, false},
                      TimeCase{"Offset", "2025-01-15T12:22:33+02:00", kStamp, false},
                      TimeCase{"OffsetWithoutColon", "2025-01-15T05:22:33-0500", kStamp, false},
                      TimeCase{"FractionAndZone", "2025-01-15T10:22:33.456789Z", kStamp + 456, false},
                      TimeCase{"BlankSeparatorLocal", "2025-01-15 10:22:33", kStamp, true},
                      TimeCase{"MinutesOnlyLocal", "2025-01-15T10:22", kStamp - 33000, true},
                      TimeCase{"DateAloneLocal", "2025-01-15", kStamp - (10 * 3600 + 22 * 60 + 33) * 1000LL,
                               true},
                      TimeCase{"BasicForm", "20250115T102233Z", kStamp, false},
                      TimeCase{"Empty", "", 0, false}, TimeCase{"Words", "juče", 0, false},
                      TimeCase{"NoSuchDay", "2025-02-30T10:00:00Z", 0, false},
                      TimeCase{"NoSuchHour", "2025-01-15T25:00:00Z", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnchangedCase {
    const char* name;
    qint64 localSize;
    qint64 localOffsetMs; // local time minus the server's
    qint64 size;
    // False passes no server time at all, which leaves the size as the one thing to compare.
    bool serverTime;
    bool unchanged;
};

class DocumentUnchanged : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(DocumentUnchanged, ComparesSizeAndTimeWithTwoSecondsTolerance) {
    const auto& c = GetParam();
    const QDateTime server = QDateTime::fromMSecsSinceEpoch(kStamp, QTimeZone::utc());
    const std::optional<QDateTime> modified = c.serverTime ? std::optional(server) : std::nullopt;
    EXPECT_EQ(fs::isDocumentUnchanged(c.localSize, server.addMSecs(c.localOffsetMs), c.size, modified),
              c.unchanged);
}

// Two seconds older still counts as unchanged, 2001 milliseconds do not; file systems such as FAT
// keep times in steps of two seconds. The size has to match as well: 11 bytes against 10 is a
// change although the local file is newer. Without a server time the local time is ignored, even
// when it is more than a day older.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentUnchanged,
                         ::testing::Values(UnchangedCase{.name = "SameTime",
                                                         .localSize = 10,
                                                         .localOffsetMs = 0,
                                                         .size = 10,
                                                         .serverTime = true,
                                                         .unchanged = true},
                                           UnchangedCase{.name = "OneSecondOlder",
                                                         .localSize = 10,
                                                         .localOffsetMs = -1000,
                                                         .size = 10,
                                                         .serverTime = true,
                                                         .unchanged = true},
                                           UnchangedCase{.name = "TwoSecondsOlder",
                                                         .localSize = 10,
                                                         .localOffsetMs = -2000,
                                                         .size = 10,
                                                         .serverTime = true,
                                                         .unchanged = true},
                                           UnchangedCase{.name = "JustOverTwoSeconds",
                                                         .localSize = 10,
                                                         .localOffsetMs = -2001,
                                                         .size = 10,
                                                         .serverTime = true,
                                                         .unchanged = false},
                                           UnchangedCase{.name = "TenSecondsOlder",
                                                         .localSize = 10,
                                                         .localOffsetMs = -10000,
                                                         .size = 10,
                                                         .serverTime = true,
                                                         .unchanged = false},
                                           UnchangedCase{.name = "NewerButOtherSize",
                                                         .localSize = 11,
                                                         .localOffsetMs = 60000,
                                                         .size = 10,
                                                         .serverTime = true,
                                                         .unchanged = false},
                                           UnchangedCase{.name = "NoServerTime",
                                                         .localSize = 10,
                                                         .localOffsetMs = -99999999,
                                                         .size = 10,
                                                         .serverTime = false,
                                                         .unchanged = true},
                                           UnchangedCase{.name = "NoServerTimeOtherSize",
                                                         .localSize = 0,
                                                         .localOffsetMs = 0,
                                                         .size = 10,
                                                         .serverTime = false,
                                                         .unchanged = false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DistinctModules, UpperCasesAndKeepsTheFirstOfRepeats) {
    // Names are trimmed and upper-cased before they are compared, so the first, second and fourth
    // entry are one module, which keeps the place of its first mention.
    EXPECT_EQ(fs::distinctModules({"eotp", "EOTP", "erac", " Eotp "}), (QStringList{"EOTP", "ERAC"}));
}

// --- drafts ------------------------------------------------------------------------

struct FreshCase {
    const char* name;
    qint64 ageMs;
    bool fresh;
};

class DraftTooFresh : public ::testing::TestWithParam<FreshCase> {};

TEST_P(DraftTooFresh, WaitsThreeWholeSeconds) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(kStamp);
    EXPECT_EQ(fs::isDraftTooFresh(now.addMSecs(-GetParam().ageMs), now), GetParam().fresh);
}

// The wait ends at exactly 3000 milliseconds: 2999 is still too fresh, 3000 is not. A file dated 5
// seconds ahead counts as fresh, so it waits until the clock has passed its time by three seconds.
INSTANTIATE_TEST_SUITE_P(Cases, DraftTooFresh,
                         ::testing::Values(FreshCase{"OneSecond", 1000, true},
                                           FreshCase{"AlmostThree", 2999, true},
                                           FreshCase{"Three", 3000, false}, FreshCase{"Minute", 60000, false},
                                           FreshCase{"InTheFuture", -5000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SortDraftPaths, OrdersByLowerCaseCodeUnits) {
    // Names are compared in lower case but come back as they were written. A.XML precedes a0.xml
    // because the dot (0x2E) is lower than the digit 0 (0x30). Comparing in upper case would move
    // _z.xml behind the ASCII letters, since the underscore lies between Z and a.
    QStringList paths = {"/d/b.xml", "/d/A.XML", "/d/_z.xml", "/d/a0.xml", "/d/Č.xml", "/d/c.xml"};
    fs::sortDraftPaths(paths);
    // "_" (0x5F) comes before the letters; "č" (0x10D) after all of ASCII.
    EXPECT_EQ(paths, (QStringList{"/d/_z.xml", "/d/A.XML", "/d/a0.xml", "/d/b.xml", "/d/c.xml", "/d/Č.xml"}));
}

// --- replacing write ---------------------------------------------------------------

struct ReplaceCase {
    const char* name;
    // Folders between the temporary folder and the file.
    int deepFolders;
};

class WriteThroughDownloadFileIn : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(WriteThroughDownloadFileIn, ReplacesTheFileAndSetsItsTime) {
    QTemporaryDir tmp;
    QString folder = tmp.path();
    // Each folder adds 58 characters with its slash, so 5 levels add 290 and carry the path past
    // 260 whatever the temporary folder is called. A single name stays far below the 255
    // characters that file systems commonly allow.
    for (int i = 1; i <= GetParam().deepFolders; ++i) {
        folder += QStringLiteral("/Dokumenti firme %1 za godine 2024 i 2025 sa arhivom racuna").arg(i);
    }
    ASSERT_TRUE(QDir().mkpath(folder));
    const QDir dir(folder);
    const QString target = dir.filePath(QStringLiteral("a.pdf"));
    {
        // The old content is longer than the new, so leftover bytes would show if the file were
        // overwritten in place without being cut. The block closes the file before it is replaced,
        // as an open handle can prevent that on Windows.
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old and longer");
    }
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(kStamp, QTimeZone::utc());
    fs::writeThroughDownloadFile(target, QByteArrayLiteral("new"), time);

    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArrayLiteral("new"));
    // The file must carry the time that was passed in and not the moment of the write, because
    // isDocumentUnchanged compares the file's time with the server's.
    EXPECT_EQ(QFileInfo(target).lastModified().toMSecsSinceEpoch(), kStamp);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"a.pdf"});
}

// An eRacuni tree beside a RUV folder deep in a share passes the 260
// characters of the plain Windows calls.
INSTANTIATE_TEST_SUITE_P(Folders, WriteThroughDownloadFileIn,
                         ::testing::Values(ReplaceCase{"ShortPath", 0},
                                           ReplaceCase{"PathPast260Characters", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteThroughDownloadFile, AFailedReplaceKeepsTheOldFileAndNoTemporary) {
    QTemporaryDir dir;
    // A folder where the file should go cannot be replaced by a file.
    const QString target = dir.filePath(QStringLiteral("taken"));
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/inner")));
    // The failure has to surface as a PlatformError, and the temporary file written before the
    // replace must be gone again, which the listing two lines down checks.
    EXPECT_THROW(fs::writeThroughDownloadFile(target, QByteArrayLiteral("x")), qor::PlatformError);
    EXPECT_TRUE(QFileInfo(target).isDir());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"taken"});

    // A missing folder is not created here.
    EXPECT_THROW(fs::writeThroughDownloadFile(dir.filePath(QStringLiteral("no/such/file")), "x"),
                 qor::PlatformError);
}

// --- downloads and the wait for the disk ---------------------------------------------

// A document that did not wait for the disk must not pass as unchanged
// until its bytes are known to be there: a crash before that may leave it
// filled with zeros at its full size. Only syncThenStamp gives it the
// server's time.
struct DownloadWaitCase {
    const char* name;
    fs::DiskWait wait;
    int deepFolders;
    // Whether isDocumentUnchanged holds right after commit, before syncThenStamp has run.
    bool unchangedAtOnce;
};

class DownloadFileWait : public ::testing::TestWithParam<DownloadWaitCase> {};

TEST_P(DownloadFileWait, TakesTheServerTimeOnlyOnceOnTheDisk) {
    const DownloadWaitCase& c = GetParam();
    QTemporaryDir tmp;
    QString folder = tmp.path();
    for (int i = 1; i <= c.deepFolders; ++i) {
        folder += QStringLiteral("/Dokumenti firme %1 za godine 2024 i 2025 sa arhivom racuna").arg(i);
    }
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/.qor_download")));
    const QString target = folder + QStringLiteral("/d.xml");
    {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("<old/>");
    }
    const QByteArray content("<otp>novi</otp>");
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(kStamp, QTimeZone::utc());
    {
        // The content is written through device() and reaches the target at commit. The block ends
        // the object before the checks, so what they find in .qor_download is what it really
        // leaves behind.
        fs::DownloadFile file(target, folder + QStringLiteral("/.qor_download/d.xml"), c.wait);
        ASSERT_EQ(file.device().write(content), content.size());
        file.commit(time);
    }
    // A new QFileInfo is made on each call because the class caches size and time; one kept from
    // before the stamp could still report the old time.
    const auto unchanged = [&] {
        const QFileInfo info(target);
        return fs::isDocumentUnchanged(info.size(), info.lastModified(), content.size(), time);
    };
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), content);
    EXPECT_TRUE(QDir(folder + QStringLiteral("/.qor_download")).isEmpty());
    // With DiskWait::Later the content is complete here and its 15 bytes match, so the time alone
    // must make the file count as changed. After a crash at this point the next run would
    // therefore fetch the document again.
    EXPECT_EQ(unchanged(), c.unchangedAtOnce);

    // No value means that no file failed. For EachFile this stamps a file that already has the
    // time, which must leave the outcome the same.
    EXPECT_EQ(qor::syncThenStamp({qor::PendingStamp{.path = target, .modified = time}}), std::nullopt);
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(QFileInfo(target).lastModified().toMSecsSinceEpoch(), kStamp);
}

// With EachFile, commit gives the file the server's time at once. Later leaves that to
// syncThenStamp, which must also manage a path past 260 characters, built again from five folders
// of 58 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFileWait,
    ::testing::Values(DownloadWaitCase{"EachFileAtOnce", fs::DiskWait::EachFile, 0, true},
                      DownloadWaitCase{"LaterAfterTheWait", fs::DiskWait::Later, 0, false},
                      DownloadWaitCase{"LaterPast260Characters", fs::DiskWait::Later, 5, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadFile, DroppedWithoutCommitLeavesTheOldFileAndNoTemporary) {
    // An interrupted download must not damage the document that is already there, whichever wait
    // is in use. Each pass of the loop works in its own temporary folder.
    for (const fs::DiskWait wait : {fs::DiskWait::EachFile, fs::DiskWait::Later}) {
        QTemporaryDir tmp;
        ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral(".qor_download"))));
        const QString target = tmp.filePath(QStringLiteral("d.xml"));
        {
            QFile old(target);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("<old/>");
        }
        {
            fs::DownloadFile file(target, tmp.filePath(QStringLiteral(".qor_download/d.xml")), wait);
            // The object goes out of scope without a commit, so its destructor has to remove the
            // temporary file with the cut content while the target stays untouched.
            file.device().write("<cut");
        }
        QFile kept(target);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArrayLiteral("<old/>"));
        EXPECT_TRUE(QDir(tmp.filePath(QStringLiteral(".qor_download"))).isEmpty());
    }
}

TEST(SyncThenStamp, AMissingFileIsReportedAndTheOthersAreStamped) {
    QTemporaryDir tmp;
    const QString present = tmp.filePath(QStringLiteral("a.xml"));
    {
        QFile file(present);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<a/>");
    }
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(kStamp, QTimeZone::utc());
    // The missing file stands first in the list, so a.xml gets its time only if the work goes on
    // after the failure. The returned text must name the file that could not be stamped.
    const auto failure = qor::syncThenStamp(
        {qor::PendingStamp{.path = tmp.filePath(QStringLiteral("gone.xml")), .modified = time},
         qor::PendingStamp{.path = present, .modified = time}});
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->contains(QStringLiteral("gone.xml"))) << u8(*failure);
    EXPECT_EQ(QFileInfo(present).lastModified().toMSecsSinceEpoch(), kStamp);
}

} // namespace
