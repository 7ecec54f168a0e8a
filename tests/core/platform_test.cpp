#include "platform/child_process.h"
#include "platform/file_io.h"
#include "platform/native_path.h"
#include "platform/text_codec.h"
#include "support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(NativePath, BackslashesAreTheSystemsSeparator) {
#ifdef Q_OS_WIN
    EXPECT_EQ(qor::nativePath(QStringLiteral("C:/ruv/SYS\\QOR_SYNC.INI")),
              QStringLiteral("C:/ruv/SYS\\QOR_SYNC.INI"));
#else
    EXPECT_EQ(qor::nativePath(QStringLiteral("/tmp/ruv/SYS\\QOR_SYNC.INI")),
              QStringLiteral("/tmp/ruv/SYS/QOR_SYNC.INI"));
#endif
}

// The RUV side writes ANSI text in code page 1250 (the system code page of
// the workstations, and of the Windows tests); every Serbian letter and the
// euro sign read the same on every platform, and write back to the same bytes.
TEST(AnsiText, ReadsTheSameCp1250BytesOnEveryPlatform) {
    const QByteArray bytes("\x8A\x9A\xD0\xF0\xC8\xE8\xC6\xE6\x8E\x9E\x80 Dinar");
    const QString text = QStringLiteral("ŠšĐđČčĆćŽž€ Dinar");
    EXPECT_EQ(qor::decodeAnsi(bytes), text);
    EXPECT_EQ(qor::decodeWindows1250(bytes), text);
    EXPECT_EQ(qor::encodeWindows1250(text), bytes);
}

TEST(AnsiText, DecodesWindows1250AndFallsBackToUtf8) {
    // "Čačak" in windows-1250.
    EXPECT_EQ(qor::decodeAnsi(QByteArray("\xC8"
                                         "a\xE8"
                                         "ak")),
              QStringLiteral("Čačak"));
    // Valid in neither: UTF-8, each malformed sequence replaced.
    EXPECT_EQ(qor::decodeAnsi(QStringLiteral("Č").toUtf8() + QByteArray("\x81")), QStringLiteral("Č\uFFFD"));
    EXPECT_EQ(qor::decodeAnsi(QByteArray("\x98") + QStringLiteral("Đ").toUtf8() + QByteArray("\xC0")),
              QStringLiteral("\uFFFDĐ\uFFFD"));
    // UTF-8 text whose bytes hit an undefined windows-1250 byte (0x90).
    EXPECT_EQ(qor::decodeAnsi(QStringLiteral("Đurđevac").toUtf8()), QStringLiteral("Đurđevac"));
    EXPECT_FALSE(qor::decodeWindows1250(QByteArray("\x98")).has_value());
    EXPECT_EQ(qor::encodeWindows1250(QStringLiteral("Šž€Ł")), QByteArray("\x8A\x9E\x80\xA3"));
    EXPECT_EQ(qor::encodeWindows1250(QStringLiteral("日")), QByteArray("?"));
}

// A console tool's answer in the OEM code page of a Serbian Windows (852),
// which differs from the ANSI one in every Serbian letter.
TEST(OemText, ReadsCodePage852) {
    EXPECT_EQ(qor::decodeOem(QByteArray("GRE\xE6KA: klju\x9F \xA6ivadinovi\x86, \xD1or\xD0"
                                        "e")),
              QStringLiteral("GREŠKA: ključ Živadinović, Đorđe"));
    EXPECT_EQ(qor::decodeOem(QByteArray("value not found")), QStringLiteral("value not found"));
}

// A RUV folder deep in an office share, past the 260 characters of the
// plain Windows calls: folders, writes, reads and a replacing move work.
TEST(LongPaths, FoldersAndFilesWorkPastTwoHundredSixtyCharacters) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString folder = dir.path();
    for (int i = 1; i <= 5; ++i) {
        folder += QStringLiteral("/Knjigovodstvo firme %1 za godine 2024 i 2025 sa arhivom").arg(i);
    }
    ASSERT_GT(QFileInfo(folder).absoluteFilePath().size(), 300);
    EXPECT_EQ(qor::makeFolderPath(folder), std::nullopt);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // Again: an existing folder is no error.
    EXPECT_EQ(qor::makeFolderPath(folder), std::nullopt);

    const QString file = folder + QStringLiteral("/QORSYNC_001_2025_ARTIKLI_IMPORT.DBF");
    const QString temporary = file + QStringLiteral(".download");
    ASSERT_FALSE(qor::writeThroughTemporaryFile(file, "old").has_value());
    ASSERT_FALSE(qor::writeThroughTemporaryFile(temporary, "new").has_value());
    EXPECT_EQ(qor::replaceFile(temporary, file), std::nullopt);
    EXPECT_EQ(qor::readWholeFile(file).bytes, QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(temporary));

    // A failure is the system's own description, and changes nothing.
    const std::optional<QString> error = qor::replaceFile(temporary, file);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->isEmpty());
    EXPECT_EQ(qor::readWholeFile(file).bytes, QByteArray("new"));
    EXPECT_TRUE(qor::makeFolderPath(file + QStringLiteral("/below")).has_value());
}

struct StartableCase {
    const char* name;
    qsizetype pathLength;
    qsizetype shortLength; // 0: the volume keeps no short names
    // 0: no form Windows can start from; else the length of the one used.
    qsizetype usedLength;
};

class StartablePath : public ::testing::TestWithParam<StartableCase> {};

TEST_P(StartablePath, UsesThePathOrItsShortFormWithinTheLimit) {
    const StartableCase& c = GetParam();
    const QString path(c.pathLength, QLatin1Char('p'));
    const QString shortForm = c.shortLength == 0 ? path : QString(c.shortLength, QLatin1Char('s'));
    const std::optional<QString> used = qor::startablePath(path, shortForm);
    if (c.usedLength == 0) {
        EXPECT_FALSE(used.has_value());
    } else {
        ASSERT_TRUE(used.has_value());
        EXPECT_EQ(used->size(), c.usedLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartablePath,
                         ::testing::Values(StartableCase{"ShortPathAsItIs", 120, 40, 120},
                                           StartableCase{"LongestPlainPath", 259, 40, 259},
                                           StartableCase{"OneLongerTakesTheShortForm", 260, 40, 40},
                                           StartableCase{"ThreeHundredTakesTheShortForm", 300, 90, 90},
                                           StartableCase{"NoShortNamesOnTheVolume", 300, 0, 0},
                                           StartableCase{"ShortFormStillTooLong", 900, 260, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef Q_OS_WIN
// The system's short form of a long path names the same folder.
TEST(ShortPathForm, NamesTheSameFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString folder = dir.path();
    for (int i = 1; i <= 5; ++i) {
        folder += QStringLiteral("/Knjigovodstvo firme %1 za godine 2024 i 2025 sa arhivom").arg(i);
    }
    ASSERT_EQ(qor::makeFolderPath(folder), std::nullopt);
    ASSERT_FALSE(qor::writeThroughTemporaryFile(folder + QStringLiteral("/marker.txt"), "here").has_value());
    const QString shortForm = qor::shortPathForm(QDir::toNativeSeparators(folder));
    EXPECT_LE(shortForm.size(), qor::kLongestStartablePath) << shortForm.toStdString();
    EXPECT_FALSE(shortForm.startsWith(QStringLiteral("\\\\?\\")));
    EXPECT_EQ(qor::readWholeFile(shortForm + QStringLiteral("\\marker.txt")).bytes, QByteArray("here"));
}
#endif
// A full disk: the write fails with our text, the file that was there stays
// whole, and no temporary file is left. A write larger than the free space
// stops short without an error of its own; a small one fails only when it
// is flushed.
struct FullDiskCase {
    const char* name;
    qint64 bytes;
    qint64 leftBefore;
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, WriteFailsWithItsReasonAndKeepsTheOldFile) {
    const FullDiskCase& c = GetParam();
    QTemporaryDir dir;
    qortest::SmallDisk disk(dir.filePath(QStringLiteral("disk")), 64);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason().toStdString();
    }
    const QString target = dir.filePath(QStringLiteral("disk/target.dbf"));
    ASSERT_FALSE(qor::writeThroughTemporaryFile(target, "old content"));
    disk.fill(c.leftBefore);

    const auto failure = qor::writeThroughTemporaryFile(target, QByteArray(c.bytes, 'x'));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error, qor::kDiskFullText);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "old content");
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("disk"))).entryList(QDir::Files | QDir::Hidden),
              (QStringList{".filler", "target.dbf"}));
}

INSTANTIATE_TEST_SUITE_P(Writes, FullDisk,
                         ::testing::Values(FullDiskCase{"LargerThanTheDisk", 200 * 1024, 32 * 1024},
                                           FullDiskCase{"JustOverWhatIsLeft", 9 * 1024, 8 * 1024},
                                           FullDiskCase{"SmallOntoAFullDisk", 100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FullDiskText, OnlyAFullDiskReadsAsOurs) {
    EXPECT_EQ(qor::fileErrorText(std::make_error_code(std::errc::no_space_on_device)), qor::kDiskFullText);
    EXPECT_NE(qor::fileErrorText(std::make_error_code(std::errc::permission_denied)), qor::kDiskFullText);
    QFile missing(QStringLiteral("/nonexistent-folder/x"));
    EXPECT_FALSE(missing.open(QIODevice::ReadOnly));
    EXPECT_EQ(qor::fileErrorText(missing), missing.errorString());
}

} // namespace
