/*
 * Checks WindowsAutoStart against a fake reg program found through PATH. Each registry case sets
 * the executable path in a ScopedPlatform, prepares the fake's output and exit code, runs
 * setEnabled, then compares the error text and the recorded arguments. Test and fake talk through
 * files in one temporary directory: the answer must be written before the call, and the arguments
 * are read after it. A second table checks which file name and registry value name come out of a
 * path.
 */
#include "core/errors.h"
#include "platform/text_codec.h"
#include "support/fake_install.h"
#include "support/fakes.h"
#include "support/run_task.h"
#include "ui/windows_autostart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using qor::WindowsAutoStart;
using qortest::runTask;

// A stand-in for the Windows "reg" tool, first on PATH: it writes its
// arguments one per line to args.txt and answers with the prepared output
// and exit code.
class FakeReg {
public:
    FakeReg() : _oldPath(qgetenv("PATH")) {
#ifdef Q_OS_WIN
        const QString name = QStringLiteral("reg.exe");
#else
        const QString name = QStringLiteral("reg");
#endif
        // The answer is read when reg runs, so a test can change it after this.
        qortest::installFakeProgram(
            _dir.filePath(name),
            {qortest::fake::recordArguments(_dir.filePath(QStringLiteral("args.txt"))),
             qortest::fake::print(_dir.filePath(QStringLiteral("out.txt")), qortest::fake::Stream::Out),
             qortest::fake::print(_dir.filePath(QStringLiteral("err.txt")), qortest::fake::Stream::Err),
             qortest::fake::exitWithCodeFrom(_dir.filePath(QStringLiteral("code.txt")))});
        // Creates the three answer files, so the fake has something to read even before a test
        // sets its own answer.
        answer(0, {}, {});
        // Child processes inherit this environment, so a plain "reg" is looked for in the
        // temporary directory first, while the rest of PATH stays usable behind it.
        qputenv("PATH",
                (QDir::toNativeSeparators(_dir.path()) + QDir::listSeparator()).toLocal8Bit() + _oldPath);
    }
    // Runs before the members are destroyed, so PATH stops naming the directory before
    // QTemporaryDir deletes it.
    ~FakeReg() {
        qputenv("PATH", _oldPath);
    }

    // Rewrites all three files, so nothing carries over from the previous answer.
    void answer(int exitCode, const QByteArray& out, const QByteArray& err) {
        write(QStringLiteral("code.txt"), QByteArray::number(exitCode));
        write(QStringLiteral("out.txt"), out);
        write(QStringLiteral("err.txt"), err);
    }
    // The constructor and answer never create args.txt, so its existence shows that the fake ran.
    // Nothing here removes it: after one run this stays true for the life of the object.
    bool ran() const {
        return QFile::exists(_dir.filePath(QStringLiteral("args.txt")));
    }
    QStringList arguments() const {
        QFile f(_dir.filePath(QStringLiteral("args.txt")));
        // With no recorded run the list is empty, which then fails the comparison with the
        // expected arguments.
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        // Every argument ends in a newline, so "add\nkey\n" splits into "add", "key" and an empty
        // piece, which is dropped. Even an empty file splits into one piece, so removeLast has
        // something to remove.
        QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        lines.removeLast();
        return lines;
    }

private:
    // ASSERT_TRUE needs a void function and leaves only this one: the test is marked as failed but
    // goes on. The file is closed on return, so its bytes are written out before reg can read
    // them.
    void write(const QString& name, const QByteArray& bytes) {
        QFile f(_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    QTemporaryDir _dir;
    QByteArray _oldPath;
};

// Must stay above kAddArgs and kDeleteArgs, which copy it: globals in one file are initialised in
// order of definition.
const QString kRun = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// One row of the table below. The rows are filled by position, so a change in the order of the
// fields means changing every row.
struct RegCase {
    const char* name;
    QString exe;
    bool enable;
    int exitCode;
    QByteArray out;
    QByteArray err;
    // Empty: "reg" must not run at all.
    QStringList expectedArgs;
    // Empty: the call succeeds.
    QString expectedError;
};

// GoogleTest finds this by argument type, so it must stay in the namespace of RegCase; a failure
// then names the case instead of printing raw bytes.
void PrintTo(const RegCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowsAutoStartReg : public ::testing::TestWithParam<RegCase> {};

TEST_P(WindowsAutoStartReg, RunsRegAndJudgesItsAnswer) {
    const RegCase& c = GetParam();
    qortest::ScopedPlatform platform;
    platform.system->exe = c.exe;
    FakeReg reg;
    reg.answer(c.exitCode, c.out, c.err);

    // Stays empty unless setEnabled throws, so one comparison covers both success and the exact
    // failure text.
    QString error;
    try {
        runTask(WindowsAutoStart::setEnabled(c.enable));
    } catch (const std::exception& e) {
        error = qor::errorText(e);
    }
    EXPECT_EQ(error, c.expectedError);
    if (c.expectedArgs.isEmpty()) {
        EXPECT_FALSE(reg.ran());
    } else {
        EXPECT_EQ(reg.arguments(), c.expectedArgs);
    }
}

const QString kExe = QStringLiteral("C:\\Programs\\Sync\\qor_sync.exe");
// The path after /d carries its own quotes, which are part of the stored value. The /f switch
// makes reg overwrite without asking.
const QStringList kAddArgs = {QStringLiteral("add"), kRun,
                              QStringLiteral("/v"),  QStringLiteral("qor_sync"),
                              QStringLiteral("/t"),  QStringLiteral("REG_SZ"),
                              QStringLiteral("/d"),  QStringLiteral("\"C:\\Programs\\Sync\\qor_sync.exe\""),
                              QStringLiteral("/f")};
const QStringList kDeleteArgs = {QStringLiteral("delete"), kRun, QStringLiteral("/v"),
                                 QStringLiteral("qor_sync"), QStringLiteral("/f")};
const QString kNotExe =
    QStringLiteral("Exception: Auto-start je dostupan samo kada je pokrenuta Windows .EXE "
                   "aplikacija. Trenutno je pokrenuto: /opt/qor/qor_sync_dev");

// Exit code 1 on delete counts as success when either stream says the value was not found, in
// English or in Serbian encoded as Windows-1250. Other failures report "reg add: " or "reg delete:
// " plus trimmed error output: "  ERROR: Access is denied.\r\n" loses its spaces and line end. A
// blank " \r\n" there falls back to standard output. The names become test names, so they must be
// unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsAutoStartReg,
    ::testing::Values(
        RegCase{"EnableWritesQuotedPathUnderValueName", kExe, true, 0,
                "The operation completed successfully.", "", kAddArgs, ""},
        RegCase{"UpperCaseExeKeepsTheNameCase",
                QStringLiteral("D:\\Tools\\SYNCMGR.EXE"),
                true,
                0,
                "",
                "",
                {QStringLiteral("add"), kRun, QStringLiteral("/v"), QStringLiteral("SYNCMGR"),
                 QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                 QStringLiteral("\"D:\\Tools\\SYNCMGR.EXE\""), QStringLiteral("/f")},
                ""},
        RegCase{"QtStyleSlashesBecomeBackslashes", QStringLiteral("C:/Programs/Sync/qor_sync.exe"), true, 0,
                "", "", kAddArgs, ""},
        RegCase{"DisableDeletesTheValue", kExe, false, 0, "", "", kDeleteArgs, ""},
        RegCase{"DisableOfMissingValueInEnglishSucceeds", kExe, false, 1, "",
                "ERROR: The system was unable to find the specified registry key or value.\r\n", kDeleteArgs,
                ""},
        RegCase{"DisableOfMissingValueInSerbianSucceeds", kExe, false, 1, "",
                qor::encodeWindows1250(QStringLiteral("GREŠKA: Sistemu nije moguće pronaći navedeni ključ.")),
                kDeleteArgs, ""},
        RegCase{"CannotFindOnStandardOutputSucceeds", kExe, false, 1, "Cannot find the value.", "",
                kDeleteArgs, ""},
        RegCase{"DeleteRefusedForAnotherReason", kExe, false, 1, "", "  ERROR: Access is denied.\r\n",
                kDeleteArgs, "reg delete: ERROR: Access is denied."},
        RegCase{"AddFailureFallsBackToStandardOutput", kExe, true, 1, "ERROR: Invalid syntax.\r\n", " \r\n",
                kAddArgs, "reg add: ERROR: Invalid syntax."},
        RegCase{"AddFailurePrefersErrorOutput", kExe, true, 5, "noise", "ERROR: Access is denied.", kAddArgs,
                "reg add: ERROR: Access is denied."},
        RegCase{"NonExeHostFailsBeforeRegRuns",
                QStringLiteral("/opt/qor/qor_sync_dev"),
                true,
                0,
                "",
                "",
                {},
                kNotExe},
        RegCase{"NonExeHostCannotDisableEither",
                QStringLiteral("/opt/qor/qor_sync_dev"),
                false,
                0,
                "",
                "",
                {},
                kNotExe}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    QString exe;
    QString executableName;
    QString valueName;
};

class WindowsAutoStartNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsAutoStartNames, TakesTheLastPathPiece) {
    qortest::ScopedPlatform platform;
    platform.system->exe = GetParam().exe;
    EXPECT_EQ(WindowsAutoStart::executableName(), GetParam().executableName);
    EXPECT_EQ(WindowsAutoStart::registryValueName(), GetParam().valueName);
}

// The .exe ending goes in whatever case it is written, and the rest keeps its case: App.Exe gives
// App. A name without that ending is returned unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsAutoStartNames,
                         ::testing::Values(NameCase{"Backslashes", kExe, QStringLiteral("qor_sync.exe"),
                                                    QStringLiteral("qor_sync")},
                                           NameCase{"ForwardSlashes", QStringLiteral("C:/Sync/SYNCMGR.EXE"),
                                                    QStringLiteral("SYNCMGR.EXE"), QStringLiteral("SYNCMGR")},
                                           NameCase{"MixedCaseSuffix", QStringLiteral("C:\\a\\App.Exe"),
                                                    QStringLiteral("App.Exe"), QStringLiteral("App")},
                                           NameCase{"NoExeSuffix", QStringLiteral("/opt/qor/qor_sync_dev"),
                                                    QStringLiteral("qor_sync_dev"),
                                                    QStringLiteral("qor_sync_dev")}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
