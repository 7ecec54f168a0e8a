// Which file of the log folder is a firm's newest log, in a folder that
// also holds the logs and exchange files of hundreds of other firms.
#include "platform/errors.h"
#include "runner/qor_sync_runner.h"
#include "support/temp_ruv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>

using namespace qortest;

namespace {

// The runner's own search, as a run uses it before and after the program.
class LogFinder : public qor::QorSyncRunner {
public:
    using QorSyncRunner::_findNewestLogForFirm;
    using QorSyncRunner::QorSyncRunner;
};

// How the test puts an entry on disk. Entry.age is used for File only: a folder keeps the time it
// was made, and a link's target is written with age 0, so both are newer than a log aged 100 and
// would win if they counted.
enum class Kind { File, Folder, Link };

// The cases fill this by position, as in {name, 100} or {name, 0, Kind::Folder}, so the order of
// the fields matters and kind stays last with its default.
struct Entry {
    QString name;
    // Seconds since the last write.
    int age = 3600;
    Kind kind = Kind::File;
};

// The cases name these fields with designated initializers, which C++ accepts only in the order of
// declaration; a field moved here must move in the cases too.
struct FindCase {
    const char* name;
    QString firm;
    QList<Entry> entries;
    // With the files of 300 other firms beside them, all newer.
    bool crowded = true;
    // The name found; empty for none.
    QString found;
};

// The age counts back from the clock at the time of the call, so files made in any order compare
// by age alone. A failed ASSERT returns from this helper only: the test is marked as failed, but
// its body goes on.
void setAge(const QString& path, int age) {
    QFile f(path);
    // The time can be set only on an open file, and ReadWrite opens it without emptying it, so the
    // text of an existing log survives.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-age), QFileDevice::FileModificationTime));
}

// The content is the same for each file, so a search can tell the files apart only by name, kind
// and time.
void addFile(const QString& path, int age) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("[START]=GET\n");
    // The buffered text must reach the disk before the time is set; written later, it would set
    // the modification time to now and undo the age.
    f.close();
    setAge(path, age);
}

class NewestLog : public ::testing::TestWithParam<FindCase> {};

// Fills QOR_SYNC with the crowd and the case's own entries, then asks a new finder for the firm's
// log. The finder gets the place from the settings alone, and the answer is compared by file name.
TEST_P(NewestLog, IsFoundByTheFirmsNames) {
    const FindCase& c = GetParam();
    TempRuvFolder ruv;
    ruv.mkdir(QStringLiteral("QOR_SYNC"));
    const QString folder = ruv.path(QStringLiteral("QOR_SYNC"));
    if (c.crowded) {
        // Every other firm's log and exchange files, written after the
        // firm's own log.
        for (int i = 2; i < 302; ++i) {
            // Padded with zeros to three digits: 2 gives "002" and 301 gives "301". The numbers
            // 001 and 302 stay free, so a log of theirs can come only from the case's entries.
            const QString firm = QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0'));
            // Five seconds old is newer than the entries aged 10, 50 or 100, so a search that
            // ignored the firm would pick one of these.
            addFile(folder + QStringLiteral("/QORSYNC_%1.LOG").arg(firm), 5);
            addFile(folder + QStringLiteral("/QORSYNC_%1_2025_ARTIKLI_IMPORT.DBF").arg(firm), 5);
            addFile(folder + QStringLiteral("/QORSYNC_%1_2025_PROMET_EXPORT.DBF").arg(firm), 5);
        }
        // The firm's own exchange files and the plain log, newest of all.
        addFile(folder + QStringLiteral("/QORSYNC_001_2025_PROMET_EXPORT.DBF"), 0);
        // It begins with the firm's own prefix and is newer than the firm's log, so only the
        // ending keeps it out.
        addFile(folder + QStringLiteral("/QORSYNC_001_2025_ARTIKLI_IMPORT.DBF"), 0);
        // It begins with the whole name of the plain log. In the cases for firm 000 and the blank
        // firm, a match on the beginning alone would prefer it to the plain log aged 100.
        addFile(folder + QStringLiteral("/QORSYNC.LOG.BAK"), 0);
    }
    for (const Entry& entry : c.entries) {
        const QString path = folder + QLatin1Char('/') + entry.name;
        switch (entry.kind) {
        case Kind::File:
            addFile(path, entry.age);
            break;
        case Kind::Folder:
            // Making the folder last gives it a fresh time, so in its case it is newer than the
            // log aged 100 and only its kind rules it out.
            ASSERT_TRUE(QDir().mkpath(path));
            break;
        case Kind::Link: {
#ifdef Q_OS_WIN
            // GTEST_SKIP returns from the test body, so on Windows this case ends before any
            // search is made.
            GTEST_SKIP() << "links need rights Windows does not give by default";
#else
            // A link to a log newer than every other: followed, it would win.
            const QString target = ruv.path(QStringLiteral("elsewhere.log"));
            // The target lies outside the searched folder and its name has no firm in it, so the
            // link is the only way to reach it.
            addFile(target, 0);
            ASSERT_TRUE(QFile::link(target, path));
#endif
            break;
        }
        }
    }

    // The settings point at the folder above QOR_SYNC; the runner must add that part of the path
    // itself.
    const qor::SyncSettings settings{.ruvPath = ruv.ruvPath(), .year = QStringLiteral("2025")};
    const LogFinder finder(settings, qor::SyncApiClient(settings), QStringLiteral("t"));
    const std::optional<QString> found = finder._findNewestLogForFirm(c.firm);
    if (c.found.isEmpty()) {
        // The name found goes into the message, so a failure shows which file was wrongly taken
        // for the firm's log.
        EXPECT_FALSE(found) << found.value_or(QString()).toStdString();
        return;
    }
    // This must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(found);
    // The comparison is exact, so a log matched without regard to case must still come back as it
    // is written on disk, such as qorsync_001_b.Log.
    EXPECT_EQ(QFileInfo(*found).fileName(), c.found);
    // isFile follows links and would be true for a link to a file, so it is the name check above
    // that catches a link; this one proves that the returned path leads to a real file.
    EXPECT_TRUE(QFileInfo(*found).isFile());
}

// U+017F is the long s, whose upper case is a plain S, so the upper-cased name is QORSYNC_001.LOG.
const QString kLongS = QStringLiteral("QOR\u017FYNC_001.LOG");
// The escape takes exactly four hex digits, so this is U+FB00 followed by the character 1.
// Upper-cased, the one ligature becomes the two letters FF, and the name grows by one character to
// QORSYNC_FF1.LOG.
const QString kLigature = QStringLiteral("QORSYNC_\uFB001.LOG");

// The last argument turns each case's name into the test's name, so names must be unique and hold
// only letters, digits and underscores. In most cases the right file is not the only candidate:
// for firm 001, QORSYNC_0012.LOG aged 10 beats QORSYNC_001.LOG aged 100, while for firm 000 the
// plain log aged 100 wins although QORSYNC_000.LOG is 1 second old. The blanks in " 001 " must not
// matter.
INSTANTIATE_TEST_SUITE_P(
    Folder, NewestLog,
    ::testing::Values(FindCase{.name = "TheFirmsOnlyLogAmongThoseOfOtherFirms",
                               .firm = QStringLiteral("001"),
                               .entries = {{QStringLiteral("QORSYNC_001.LOG"), 100}},
                               .crowded = true,
                               .found = QStringLiteral("QORSYNC_001.LOG")},
                      FindCase{.name = "TheLatestOfTheFirmsLogsWins",
                               .firm = QStringLiteral(" 001 "),
                               .entries = {{QStringLiteral("QORSYNC_001.LOG"), 100},
                                           {QStringLiteral("QORSYNC_001_2.LOG"), 50}},
                               .crowded = true,
                               .found = QStringLiteral("QORSYNC_001_2.LOG")},
                      FindCase{.name = "TheCaseOfTheNameDoesNotMatter",
                               .firm = QStringLiteral("001"),
                               .entries = {{QStringLiteral("QORSYNC_001.LOG"), 100},
                                           {QStringLiteral("qorsync_001_b.Log"), 10}},
                               .crowded = true,
                               .found = QStringLiteral("qorsync_001_b.Log")},
                      FindCase{.name = "ALongerNumberBeginningWithTheFirmCounts",
                               .firm = QStringLiteral("001"),
                               .entries = {{QStringLiteral("QORSYNC_001.LOG"), 100},
                                           {QStringLiteral("QORSYNC_0012.LOG"), 10}},
                               .crowded = true,
                               .found = QStringLiteral("QORSYNC_0012.LOG")},
                      FindCase{.name = "FoldersAreNotLogs",
                               .firm = QStringLiteral("001"),
                               .entries = {{QStringLiteral("QORSYNC_001.LOG"), 100},
                                           {QStringLiteral("QORSYNC_001_D.LOG"), 0, Kind::Folder}},
                               .crowded = true,
                               .found = QStringLiteral("QORSYNC_001.LOG")},
                      FindCase{.name = "LinksAreNotFollowed",
                               .firm = QStringLiteral("001"),
                               .entries = {{QStringLiteral("QORSYNC_001.LOG"), 100},
                                           {QStringLiteral("QORSYNC_001_L.LOG"), 0, Kind::Link}},
                               .crowded = true,
                               .found = QStringLiteral("QORSYNC_001.LOG")},
                      FindCase{.name = "Firm000TakesOnlyThePlainLog",
                               .firm = QStringLiteral("000"),
                               .entries = {{QStringLiteral("QORSYNC.LOG"), 100},
                                           {QStringLiteral("QORSYNC_000.LOG"), 1}},
                               .crowded = true,
                               .found = QStringLiteral("QORSYNC.LOG")},
                      FindCase{.name = "AnEmptyFirmTakesThePlainLogInAnyCase",
                               .firm = QStringLiteral(" "),
                               .entries = {{QStringLiteral("qorsync.log"), 100}},
                               .crowded = true,
                               .found = QStringLiteral("qorsync.log")},
                      FindCase{.name = "AFirmWithoutALogHasNone",
                               .firm = QStringLiteral("302"),
                               .entries = {{QStringLiteral("QORSYNC.LOG"), 1},
                                           {QStringLiteral("QORSYNC_3021_2025_X_EXPORT.DBF"), 1}},
                               .crowded = true,
                               .found = QString()},
                      FindCase{.name = "AnEmptyFolderHasNone",
                               .firm = QStringLiteral("001"),
                               .entries = {},
                               .crowded = false,
                               .found = QString()},
                      // Names that upper-case to the firm's log without being written so:
                      // a long s, and a ligature standing for the firm's two letters.
                      FindCase{.name = "ALongSUpperCasesToTheFirmsLog",
                               .firm = QStringLiteral("001"),
                               .entries = {{QStringLiteral("QORSYNC_001.LOG"), 100}, {kLongS, 10}},
                               .crowded = true,
                               .found = kLongS},
                      FindCase{.name = "ALigatureUpperCasesToTheFirmsLetters",
                               .firm = QStringLiteral("ff1"),
                               .entries = {{QStringLiteral("QORSYNC_FF1.LOG"), 100}, {kLigature, 10}},
                               .crowded = true,
                               .found = kLigature}),
    [](const auto& info) { return std::string(info.param.name); });

// QOR_SYNC is not made here, unlike in the other tests, and the answer must be an empty optional.
// The cases above are registered under Folder/NewestLog, so this plain test can share the suite
// name without using the fixture.
TEST(NewestLog, AMissingFolderHasNone) {
    TempRuvFolder ruv;
    const qor::SyncSettings settings{.ruvPath = ruv.ruvPath(), .year = QStringLiteral("2025")};
    const LogFinder finder(settings, qor::SyncApiClient(settings), QStringLiteral("t"));
    EXPECT_FALSE(finder._findNewestLogForFirm(QStringLiteral("001")));
}

// A runner keeps the folder's names for its cycle: what the folder went
// through between two runs shows in the next search.
struct ChangeCase {
    const char* name;
    // The firm's files before the first search (names and ages).
    QList<Entry> before;
    // Runs between two searches of one finder and gets the full path of QOR_SYNC. It returns void,
    // which lets the lambdas use ASSERT.
    std::function<void(const QString& folder)> change;
    // The name found after the change; empty for none.
    QString found;
};

// Writes plain files only; the kind of an entry is not looked at here.
void addFiles(const QString& folder, const QList<Entry>& entries) {
    for (const Entry& entry : entries) {
        addFile(folder + QLatin1Char('/') + entry.name, entry.age);
    }
}

// Notices a folder keeps are bounded by the system; more changes than that
// between two searches must still be seen.
#ifdef Q_OS_LINUX
constexpr int kManyChanges = 17000;
#else
// Each change makes one file, so the flood before the last two changes is 17000 files on Linux and
// 50 elsewhere.
constexpr int kManyChanges = 50;
#endif

class NewestLogAfterAChange : public ::testing::TestWithParam<ChangeCase> {};

// Searches, changes the folder and searches again with the same finder. A new finder for the
// second search would have nothing remembered, and the case would prove nothing about stale names.
TEST_P(NewestLogAfterAChange, IsFoundAgain) {
    const ChangeCase& c = GetParam();
    TempRuvFolder ruv;
    ruv.mkdir(QStringLiteral("QOR_SYNC"));
    const QString folder = ruv.path(QStringLiteral("QOR_SYNC"));
    // Firms 002 to 101. Firm 002 is searched before the change and firm 050 after it, so both must
    // stay in this range.
    for (int i = 2; i < 102; ++i) {
        const QString firm = QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0'));
        addFile(folder + QStringLiteral("/QORSYNC_%1.LOG").arg(firm), 5);
        addFile(folder + QStringLiteral("/QORSYNC_%1_2025_PROMET_EXPORT.DBF").arg(firm), 5);
    }
    addFiles(folder, c.before);
    const qor::SyncSettings settings{.ruvPath = ruv.ruvPath(), .year = QStringLiteral("2025")};
    const LogFinder finder(settings, qor::SyncApiClient(settings), QStringLiteral("t"));
    // These two searches come before the change so that the finder has already read the folder for
    // the firm and for another one. They are ASSERTs because each case starts with a log for firm
    // 001.
    ASSERT_TRUE(finder._findNewestLogForFirm(QStringLiteral("001")));
    ASSERT_TRUE(finder._findNewestLogForFirm(QStringLiteral("002")));

    // An ASSERT that fails inside the change leaves only the lambda; the searches below still run,
    // and their failures may be mere results of it.
    c.change(folder);
    const std::optional<QString> found = finder._findNewestLogForFirm(QStringLiteral("001"));
    // No early return here, because the check of firm 050 must follow in both branches.
    if (c.found.isEmpty()) {
        EXPECT_FALSE(found) << found.value_or(QString()).toStdString();
    } else {
        ASSERT_TRUE(found);
        EXPECT_EQ(QFileInfo(*found).fileName(), c.found);
        EXPECT_TRUE(QFileInfo(*found).isFile());
    }
    // The other firms' logs are still there and still theirs.
    const std::optional<QString> other = finder._findNewestLogForFirm(QStringLiteral("050"));
    // A change that replaces the folder has to write QORSYNC_050.LOG again, or this fails whatever
    // was found for firm 001.
    ASSERT_TRUE(other);
    EXPECT_EQ(QFileInfo(*other).fileName(), QStringLiteral("QORSYNC_050.LOG"));
}

// The second log is the newest by 50 seconds. The cases choose their ages around 50 and 100 so
// that a missed change gives a different name.
const QList<Entry> kTwoLogs{{QStringLiteral("QORSYNC_001.LOG"), 100},
                            {QStringLiteral("QORSYNC_001_2.LOG"), 50}};

// QFile::rename does not overwrite, so an existing target is a failure here. It also serves to
// move a whole folder.
void renameOrFail(const QString& from, const QString& to) {
    ASSERT_TRUE(QFile::rename(from, to)) << from.toStdString() << " -> " << to.toStdString();
}

// A folder made again in the same place, holding the firm's one log.
void makeFolderAgain(const QString& folder, const QString& log) {
    // The folder itself goes too, so the one made next has the same path but is another directory.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(folder));
    // For the test's last check, which looks for firm 050 in the new folder as well.
    addFile(folder + QStringLiteral("/QORSYNC_050.LOG"), 5);
    addFile(folder + QLatin1Char('/') + log, 0);
}

// The fields are given by position: name, files before, change, name expected.
INSTANTIATE_TEST_SUITE_P(
    Folder, NewestLogAfterAChange,
    ::testing::Values(
        ChangeCase{"ANewerLogAppears",
                   {{QStringLiteral("QORSYNC_001.LOG"), 100}},
                   [](const QString& folder) { addFile(folder + QStringLiteral("/qorsync_001_3.log"), 0); },
                   QStringLiteral("qorsync_001_3.log")},
        ChangeCase{"TheNewestLogIsDeleted", kTwoLogs,
                   [](const QString& folder) {
                       ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/QORSYNC_001_2.LOG")));
                   },
                   QStringLiteral("QORSYNC_001.LOG")},
        ChangeCase{"TheOlderLogIsWrittenAgain", kTwoLogs,
                   [](const QString& folder) { setAge(folder + QStringLiteral("/QORSYNC_001.LOG"), 0); },
                   QStringLiteral("QORSYNC_001.LOG")},
        ChangeCase{"TheOnlyLogIsRenamedAway",
                   {{QStringLiteral("QORSYNC_001.LOG"), 100}},
                   [](const QString& folder) {
                       // The new name keeps the firm's prefix but no longer ends in .LOG, so the
                       // firm is left with no log at all.
                       renameOrFail(folder + QStringLiteral("/QORSYNC_001.LOG"),
                                    folder + QStringLiteral("/QORSYNC_001.OLD"));
                   },
                   QString()},
        ChangeCase{"ALogIsRenamedIn", kTwoLogs,
                   [](const QString& folder) {
                       // Not a log under this name. The rename keeps the time of writing, so the
                       // file enters as the newest log although nothing is written under its final
                       // name.
                       addFile(folder + QStringLiteral("/QORSYNC_001.TMP"), 0);
                       renameOrFail(folder + QStringLiteral("/QORSYNC_001.TMP"),
                                    folder + QStringLiteral("/QORSYNC_001_N.LOG"));
                   },
                   QStringLiteral("QORSYNC_001_N.LOG")},
        ChangeCase{"TheNewestLogIsReplacedByARename", kTwoLogs,
                   [](const QString& folder) {
                       // Age 20 makes the replacement newer than the log aged 100. The expected
                       // name is the same before and after, so the search must cope with a name
                       // that left and came back.
                       addFile(folder + QStringLiteral("/QORSYNC_001.TMP"), 20);
                       // Must come before the rename, which would fail on an existing target.
                       QFile::remove(folder + QStringLiteral("/QORSYNC_001_2.LOG"));
                       renameOrFail(folder + QStringLiteral("/QORSYNC_001.TMP"),
                                    folder + QStringLiteral("/QORSYNC_001_2.LOG"));
                   },
                   QStringLiteral("QORSYNC_001_2.LOG")},
        ChangeCase{"TheNewestLogBecomesAFolder", kTwoLogs,
                   [](const QString& folder) {
                       ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/QORSYNC_001_2.LOG")));
                       // The name stays and only the kind changes, so a finder that trusted its
                       // remembered names would return a folder.
                       ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/QORSYNC_001_2.LOG")));
                   },
                   QStringLiteral("QORSYNC_001.LOG")},
        ChangeCase{
            "TheFolderIsMadeAgain", kTwoLogs,
            [](const QString& folder) { makeFolderAgain(folder, QStringLiteral("QORSYNC_001_X.LOG")); },
            QStringLiteral("QORSYNC_001_X.LOG")},
        ChangeCase{"AnotherFolderTakesItsPlace", kTwoLogs,
                   [](const QString& folder) {
                       // The old directory lives on under another name with both logs in it,
                       // unlike in the case above, where it is deleted.
                       renameOrFail(folder, folder + QStringLiteral(".OLD"));
                       ASSERT_TRUE(QDir().mkpath(folder));
                       addFile(folder + QStringLiteral("/QORSYNC_050.LOG"), 5);
                       // Older than both logs moved away, at 200 against 50 and 100, so it wins
                       // only if those no longer count.
                       addFile(folder + QStringLiteral("/QORSYNC_001_Y.LOG"), 200);
                   },
                   QStringLiteral("QORSYNC_001_Y.LOG")},
        ChangeCase{"MoreChangesThanTheSystemKeepsNoticeOf", kTwoLogs,
                   [](const QString& folder) {
                       for (int i = 0; i < kManyChanges; ++i) {
                           QFile f(folder + QStringLiteral("/OTHER_%1.TXT").arg(i));
                           // Opening is enough to create the file, and f closes it at the end of
                           // each round.
                           ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                       }
                       // Both changes that matter come after the flood. With age 70 the new log
                       // lies between the two old ones: if the removal were missed, the log aged
                       // 50 would stand in its way, and if the addition were missed, the one aged
                       // 100 would be found.
                       ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/QORSYNC_001_2.LOG")));
                       addFile(folder + QStringLiteral("/QORSYNC_001_M.LOG"), 70);
                   },
                   QStringLiteral("QORSYNC_001_M.LOG")}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
