/*
 * Compares the code page of the exchange files with real Windows-1250. The 55 letters in the table
 * use the same bytes as Windows-1250, ASCII maps to itself, and whatever else is met becomes a
 * question mark in both directions. The UTF-8 functions must agree with the QString ones.
 */
#include "dbf/dbf_cp1250.h"
#include "platform/text_codec.h"

#include <gtest/gtest.h>

using namespace qor;

namespace {

const QString kTableLetters = QStringLiteral("ŠŚŽšśžŁĄŞŻąşľżÁÂĂÄáâăäĆÇČÉćçčéĘËÍÎęëíîĐŃÓÔđńóôÖÚÜÝöúüýß");

TEST(DbfCodePage, TableLettersSitAtTheirWindows1250Bytes) {
    ASSERT_EQ(kTableLetters.size(), 55);
    for (QChar c : kTableLetters) {
        const QByteArray expected = encodeWindows1250(QString(c));
        EXPECT_EQ(dbfCp1250Encode(QString(c)), expected) << QString(c).toStdString();
        EXPECT_EQ(dbfCp1250Char(static_cast<unsigned char>(expected[0])), c.unicode())
            << QString(c).toStdString();
    }
}

// Walks the 256 byte values, so a letter added to the table must also be added to kTableLetters
// and to the count.
TEST(DbfCodePage, EveryOtherHighByteAndCharacterIsAQuestionMark) {
    int mapped = 0;
    for (int b = 0; b < 256; ++b) {
        const char16_t c = dbfCp1250Char(static_cast<unsigned char>(b));
        if (b < 128) {
            EXPECT_EQ(c, char16_t(b));
        } else if (c != u'?') {
            ++mapped;
            EXPECT_TRUE(kTableLetters.contains(QChar(c)));
        }
    }
    EXPECT_EQ(mapped, 55);
    // Windows-1250 has these, the exchange files do not.
    EXPECT_EQ(dbfCp1250Encode(QStringLiteral("łťźŘ€„–\u00A0")), QByteArray("????????"));
}

TEST(DbfCodePage, Utf8DirectionsAgreeWithTheTextOnes) {
    const QString text = QStringLiteral("Čačak, Łódź 😀 ß\u0000x");
    std::string encoded;
    const QByteArray utf8 = text.toUtf8();
    // The view is built with an explicit length because the text holds a zero byte, where a plain
    // C string would end.
    dbfCp1250EncodeUtf8(std::string_view(utf8.constData(), std::size_t(utf8.size())), encoded);
    EXPECT_EQ(QByteArray::fromStdString(encoded), dbfCp1250Encode(text));

    std::string decoded;
    dbfCp1250DecodeUtf8(encoded, decoded);
    EXPECT_EQ(QString::fromStdString(decoded), dbfCp1250Decode(encoded));
    // The emoji is two UTF-16 units but gives one question mark.
    EXPECT_EQ(dbfCp1250Decode(encoded), QStringLiteral("Čačak, Łód? ? ß\u0000x"));

    // Broken UTF-8: one "?" per byte that starts no whole sequence.
    std::string broken;
    // C4 lacks its continuation byte, FF starts nothing, and E2 82 is cut short by "z": four
    // question marks. ED A0 80 encodes a surrogate, which UTF-8 forbids, so its three bytes give
    // three more.
    dbfCp1250EncodeUtf8("a\xC4\xFF\xE2\x82z\xED\xA0\x80", broken);
    EXPECT_EQ(broken, "a???"
                      "?z???");
}

} // namespace
