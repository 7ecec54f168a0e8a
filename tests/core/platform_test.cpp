#include "platform/native_path.h"
#include "platform/text_codec.h"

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

} // namespace
