/*
 * Checks how WindowsAutoStart turns the running program's path into "reg" commands and how it
 * judges their results. A fake "reg" is put first on PATH; it records its arguments in files and
 * replies from other files, so a case prepares the files, makes the call and then reads the
 * record. The first table of cases covers enabling and disabling, with the error text expected
 * from each failure. The second covers the names derived from the path. The fake changes PATH for
 * the whole process and restores it on destruction, so it must live as long as the call it serves.
 */
#include "core/errors.h"
#include "support/fake_install.h"
#include "support/fakes.h"
#include "support/run_task.h"
#include "ui/windows_autostart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

namespace {

using qor::WindowsAutoStart;
using qortest::runTask;

// A stand-in for the Windows "reg" tool, first on PATH: it writes its
// arguments one per line to args-<command>.txt and answers with the output
// and exit code prepared for that command (add, delete, query).
class FakeReg {
public:
    // PATH is saved in the initializer, before the body changes it.
    FakeReg() : _oldPath(qgetenv("PATH")) {
#ifdef Q_OS_WIN
        // Windows finds a program by its .exe name; elsewhere the bare name is what a PATH search
        // looks for.
        const QString name = QStringLiteral("reg.exe");
#else
        const QString name = QStringLiteral("reg");
#endif
        // The answer is read when reg runs, so a test can change it after this.
        qortest::installFakeProgram(
            _dir.filePath(name),
            {qortest::fake::recordArguments(_dir.filePath(QStringLiteral("args-{1}.txt"))),
             qortest::fake::print(_dir.filePath(QStringLiteral("out-{1}.txt")), qortest::fake::Stream::Out),
             qortest::fake::print(_dir.filePath(QStringLiteral("err-{1}.txt")), qortest::fake::Stream::Err),
             qortest::fake::exitWithCodeFrom(_dir.filePath(QStringLiteral("code-{1}.txt")))});
        // Gives all three commands exit code 0 and empty output, so a command that a case does not
        // prepare still finds its answer files. Only answer files are written here; an args file
        // appears when the fake runs.
        for (const char* command : {"add", "delete", "query"}) {
            answer(QString::fromLatin1(command), {});
        }
        // The folder goes in front of the old PATH instead of replacing it, so the fake wins the
        // search while other programs can still be found.
        qputenv("PATH",
                (QDir::toNativeSeparators(_dir.path()) + QDir::listSeparator()).toLocal8Bit() + _oldPath);
    }
    // The body of a destructor runs before the members are destroyed, so PATH stops naming the
    // temporary folder before that folder is removed.
    ~FakeReg() {
        qputenv("PATH", _oldPath);
    }

    // The defaults mean success without output, which the cases write as {}.
    struct Answer {
        int exitCode = 0;
        QByteArray out;
        QByteArray err;
    };
    // Replaces all three files of one command, so nothing of an earlier answer remains. It must be
    // called before the run it is meant for.
    void answer(const QString& command, const Answer& a) {
        write(QStringLiteral("code-%1.txt").arg(command), QByteArray::number(a.exitCode));
        write(QStringLiteral("out-%1.txt").arg(command), a.out);
        write(QStringLiteral("err-%1.txt").arg(command), a.err);
    }
    // The args file is the trace of a run. Nothing here deletes it, so the result stays true for
    // the life of this object; use a new FakeReg for each case.
    bool ran(const QString& command) const {
        return QFile::exists(_dir.filePath(QStringLiteral("args-%1.txt").arg(command)));
    }
    bool ranAtAll() const {
        return ran(QStringLiteral("add")) || ran(QStringLiteral("delete")) || ran(QStringLiteral("query"));
    }
    // Returns an empty list when the command did not run, which then fails the comparison with the
    // expected arguments.
    QStringList arguments(const QString& command) const {
        QFile f(_dir.filePath(QStringLiteral("args-%1.txt").arg(command)));
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        // Every argument ends in a newline, so the split leaves an empty last piece: "query\n/v\n"
        // gives "query", "/v" and "". Without this line each comparison would see one argument too
        // many.
        lines.removeLast();
        return lines;
    }

private:
    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function, so
    // the caller goes on with the failure recorded.
    void write(const QString& name, const QByteArray& bytes) {
        QFile f(_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    QTemporaryDir _dir;
    QByteArray _oldPath;
};

// The Run key under HKCU belongs to the current user, so writing to it needs no administrator
// rights.
const QString kRun = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// One call of setEnabled with the answers prepared for it and the outcome expected. The cases use
// designated initializers, which must follow the order of these fields, so reordering them breaks
// the table below.
struct RegCase {
    const char* name;
    QString exe;
    bool enable;
    // The answer of "reg add" or "reg delete".
    FakeReg::Answer change;
    // Empty: "reg" must not run at all.
    QStringList expectedArgs;
    // The answer of "reg query" when a test expects it to be asked;
    // nullopt: it must not run.
    std::optional<FakeReg::Answer> query;
    // Empty: the call succeeds.
    QString expectedError;
};

// GoogleTest finds this by name and prints the case's name in its messages in place of the raw
// bytes of the struct.
void PrintTo(const RegCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowsAutoStartReg : public ::testing::TestWithParam<RegCase> {};

// Prepares the answers, makes the call, then compares the error text, the arguments of the
// changing command and finally whether a query was made. The query check is what shows that a
// failed delete is followed up and a failed add is not.
TEST_P(WindowsAutoStartReg, RunsRegAndJudgesItsAnswerByExitCode) {
    const RegCase& c = GetParam();
    qortest::ScopedPlatform platform;
    // This is the path WindowsAutoStart takes as the running program, so cases with Windows paths
    // also work on other systems.
    platform.system->exe = c.exe;
    FakeReg reg;
    const QString command = c.enable ? QStringLiteral("add") : QStringLiteral("delete");
    reg.answer(command, c.change);
    if (c.query) {
        reg.answer(QStringLiteral("query"), *c.query);
    }

    // Stays empty when nothing is thrown, which matches the empty expectedError of the cases that
    // succeed.
    QString error;
    try {
        runTask(WindowsAutoStart::setEnabled(c.enable));
    } catch (const std::exception& e) {
        error = qor::errorText(e);
    }
    EXPECT_EQ(error, c.expectedError);
    // With no arguments expected, the path must have been refused before "reg" was started, so
    // there is nothing further to compare.
    if (c.expectedArgs.isEmpty()) {
        EXPECT_FALSE(reg.ranAtAll());
        return;
    }
    EXPECT_EQ(reg.arguments(command), c.expectedArgs);
    if (c.query) {
        // Index 3 is the value name in both argument lists, after the command, the key and "/v".
        // The query must therefore ask about the same value that the delete named.
        EXPECT_EQ(reg.arguments(QStringLiteral("query")),
                  (QStringList{QStringLiteral("query"), kRun, QStringLiteral("/v"), c.expectedArgs.at(3)}));
    } else {
        EXPECT_FALSE(reg.ran(QStringLiteral("query")));
    }
}

const QString kExe = QStringLiteral("C:\\Programs\\Sync\\qor_sync.exe");
// The quotes around the path are part of the stored data, so that a path with blanks still starts
// as one program. "/f" keeps reg from asking before it overwrites a value. kRun must be defined
// above this list, because constants in one file are initialized in the order they are written.
const QStringList kAddArgs = {QStringLiteral("add"), kRun,
                              QStringLiteral("/v"),  QStringLiteral("qor_sync"),
                              QStringLiteral("/t"),  QStringLiteral("REG_SZ"),
                              QStringLiteral("/d"),  QStringLiteral("\"C:\\Programs\\Sync\\qor_sync.exe\""),
                              QStringLiteral("/f")};
// Without "/f" reg would wait for a confirmation that nobody gives.
const QStringList kDeleteArgs = {QStringLiteral("delete"), kRun, QStringLiteral("/v"),
                                 QStringLiteral("qor_sync"), QStringLiteral("/f")};
const QString kNotExe =
    QStringLiteral("Exception: Auto-start je dostupan samo kada je pokrenuta Windows .EXE "
                   "aplikacija. Trenutno je pokrenuto: /opt/qor/qor_sync_dev");

// What a Serbian Windows's reg.exe writes, in its OEM code page 852.
const QByteArray kNotFound852 = "GRE\xE6KA: Sistemu nije mogu\x86"
                                "e prona\x86"
                                "i navedeni klju\x9F ili vrednost.\r\n";
// These bytes need no split literals, because no escape here is followed by a hexadecimal digit.
// The text above needs them: an "e" right after \x86 would be read as part of the escape.
const QByteArray kDenied852 = "GRE\xE6KA: Pristup je odbijen. Klju\x9F: Run, \xE7ifra 5.\r\n";
// The same message as kDenied852 once decoded, without the line end, so a match proves both the
// code page and the trimming.
const QString kDenied = QStringLiteral("GREŠKA: Pristup je odbijen. Ključ: Run, šifra 5.");
const QByteArray kNotFoundEnglish =
    "ERROR: The system was unable to find the specified registry key or value.\r\n";
// Only the exit code is set, because the cases expect the decision not to depend on the query's
// text.
const FakeReg::Answer kAbsent{.exitCode = 1};
// The stored data is "x" and not the program's path: the value counts as present whatever it
// holds.
const FakeReg::Answer kPresent{.exitCode = 0, .out = "    qor_sync    REG_SZ    x\r\n"};

// The cases go from successful changes, through deletes that need a query, to failed adds and
// hosts that are not an .exe. The function at the end makes each case's name part of the test
// name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsAutoStartReg,
    ::testing::Values(
        RegCase{.name = "EnableWritesQuotedPathUnderValueName",
                .exe = kExe,
                .enable = true,
                .change = {0, "The operation completed successfully.", ""},
                .expectedArgs = kAddArgs,
                .query = std::nullopt,
                .expectedError = ""},
        RegCase{.name = "UpperCaseExeKeepsTheNameCase",
                .exe = QStringLiteral("D:\\Tools\\SYNCMGR.EXE"),
                .enable = true,
                .change = {},
                .expectedArgs = {QStringLiteral("add"), kRun, QStringLiteral("/v"), QStringLiteral("SYNCMGR"),
                                 QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                                 QStringLiteral("\"D:\\Tools\\SYNCMGR.EXE\""), QStringLiteral("/f")},
                .query = std::nullopt,
                .expectedError = ""},
        RegCase{.name = "QtStyleSlashesBecomeBackslashes",
                .exe = QStringLiteral("C:/Programs/Sync/qor_sync.exe"),
                .enable = true,
                .change = {},
                .expectedArgs = kAddArgs,
                .query = std::nullopt,
                .expectedError = ""},
        RegCase{.name = "DisableDeletesTheValue",
                .exe = kExe,
                .enable = false,
                .change = {},
                .expectedArgs = kDeleteArgs,
                .query = std::nullopt,
                .expectedError = ""},
        // A failed delete asks whether the value is there at all; only the
        // query's exit code answers, in any language.
        RegCase{.name = "DisableOfMissingValueInEnglishSucceeds",
                .exe = kExe,
                .enable = false,
                .change = {1, "", kNotFoundEnglish},
                .expectedArgs = kDeleteArgs,
                .query = kAbsent,
                .expectedError = ""},
        RegCase{.name = "DisableOfMissingValueInSerbianSucceeds",
                .exe = kExe,
                .enable = false,
                .change = {1, "", kNotFound852},
                .expectedArgs = kDeleteArgs,
                .query = kAbsent,
                .expectedError = ""},
        RegCase{.name = "DisableOfMissingValueWithAnyTextSucceeds",
                .exe = kExe,
                .enable = false,
                .change = {1, "\x9F\xE6?", ""},
                .expectedArgs = kDeleteArgs,
                .query = kAbsent,
                .expectedError = ""},
        RegCase{.name = "TextSayingNotFoundIsNotBelievedWhileTheValueIsThere",
                .exe = kExe,
                .enable = false,
                .change = {1, "", kNotFoundEnglish},
                .expectedArgs = kDeleteArgs,
                .query = kPresent,
                .expectedError =
                    "reg delete: ERROR: The system was unable to find the specified registry key or value."},
        RegCase{.name = "DeleteRefusedForAnotherReason",
                .exe = kExe,
                .enable = false,
                .change = {1, "", "  ERROR: Access is denied.\r\n"},
                .expectedArgs = kDeleteArgs,
                .query = kPresent,
                .expectedError = "reg delete: ERROR: Access is denied."},
        RegCase{.name = "SerbianRefusalIsShownInItsOwnLetters",
                .exe = kExe,
                .enable = false,
                .change = {1, "", kDenied852},
                .expectedArgs = kDeleteArgs,
                .query = kPresent,
                .expectedError = QStringLiteral("reg delete: ") + kDenied},
        RegCase{.name = "AddRefusalIsShownInItsOwnLetters",
                .exe = kExe,
                .enable = true,
                .change = {1, kDenied852, ""},
                .expectedArgs = kAddArgs,
                .query = std::nullopt,
                .expectedError = QStringLiteral("reg add: ") + kDenied},
        RegCase{.name = "AddFailureFallsBackToStandardOutput",
                .exe = kExe,
                .enable = true,
                .change = {1, "ERROR: Invalid syntax.\r\n", " \r\n"},
                .expectedArgs = kAddArgs,
                .query = std::nullopt,
                .expectedError = "reg add: ERROR: Invalid syntax."},
        RegCase{.name = "AddFailurePrefersErrorOutput",
                .exe = kExe,
                .enable = true,
                .change = {5, "noise", "ERROR: Access is denied."},
                .expectedArgs = kAddArgs,
                .query = std::nullopt,
                .expectedError = "reg add: ERROR: Access is denied."},
        RegCase{.name = "NonExeHostFailsBeforeRegRuns",
                .exe = QStringLiteral("/opt/qor/qor_sync_dev"),
                .enable = true,
                .change = {},
                .expectedArgs = {},
                .query = std::nullopt,
                .expectedError = kNotExe},
        RegCase{.name = "NonExeHostCannotDisableEither",
                .exe = QStringLiteral("/opt/qor/qor_sync_dev"),
                .enable = false,
                .change = {},
                .expectedArgs = {},
                .query = std::nullopt,
                .expectedError = kNotExe}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    QString exe;
    QString executableName;
    QString valueName;
};

class WindowsAutoStartNames : public ::testing::TestWithParam<NameCase> {};

// Neither call needs "reg", so no fake is installed. The file name is what follows the last slash
// of either kind, and the value name is that without ".exe" in any letter case: "C:\\a\\App.Exe"
// gives "App.Exe" and then "App".
TEST_P(WindowsAutoStartNames, TakesTheLastPathPiece) {
    qortest::ScopedPlatform platform;
    platform.system->exe = GetParam().exe;
    EXPECT_EQ(WindowsAutoStart::executableName(), GetParam().executableName);
    EXPECT_EQ(WindowsAutoStart::registryValueName(), GetParam().valueName);
}

// The last case has no ".exe" to remove, so both names are equal. Reading the names does not fail
// for such a host, although setEnabled does.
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
