#include "platform/file_io.h"
#include "platform/native_path.h"
#include "platform/text_codec.h"
#include "support/small_disk.h"

#include <QDir>
#include <QFile>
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
    // Valid in neither: the ANSI reading is kept, one character per byte.
    EXPECT_EQ(qor::decodeAnsi(QStringLiteral("Č").toUtf8() + QByteArray("\x81")).size(), 3);
    // UTF-8 text whose bytes hit an undefined windows-1250 byte (0x90).
    EXPECT_EQ(qor::decodeAnsi(QStringLiteral("Đurđevac").toUtf8()), QStringLiteral("Đurđevac"));
    EXPECT_FALSE(qor::decodeWindows1250(QByteArray("\x98")).has_value());
    EXPECT_EQ(qor::encodeWindows1250(QStringLiteral("Šž€Ł")), QByteArray("\x8A\x9E\x80\xA3"));
    EXPECT_EQ(qor::encodeWindows1250(QStringLiteral("日")), QByteArray("?"));
}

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
