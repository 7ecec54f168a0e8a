// The one rule for an element of a local path, with Windows semantics on
// every platform, and the key under which Windows finds a file. Where the
// tests run on Windows (under Wine too) the key is checked against the
// file system itself.
#include "platform/name_part.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The text is decoded as UTF-8, so letters beyond ASCII in the tables rely on the compiler
// encoding narrow literals that way. A lone surrogate has no valid UTF-8 form, which is why the
// LoneSurrogate case builds its string from a QChar instead.
QString q(const char* s) {
    return QString::fromUtf8(s);
}

// One row of the rule's table. The name becomes the suffix of the test's name, so it must be
// unique within the table and hold only ASCII letters, digits or underscores.
struct PartCase {
    const char* name;
    QString part;
    bool portable;
};

class PortableNamePart : public ::testing::TestWithParam<PartCase> {};

// Both answers are pinned: a rule grown too strict fails on the accepted rows just as a lax one
// fails on the refused rows.
TEST_P(PortableNamePart, FollowsWindowsOnEveryPlatform) {
    EXPECT_EQ(qor::isPortableNamePart(GetParam().part), GetParam().portable) << GetParam().part.toStdString();
}

// Many rows sit in pairs on either side of a border. COM9 is refused, while COM0 and COM10 pass. A
// device is recognised by what stands before the first dot, less its final blanks, so "nul .pdf"
// counts as "nul" but "a.con" as "a". For length, 251 + 4 = 255 units pass and 252 + 4 = 256 do
// not; 251 times "š" passes too, although it takes 502 bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortableNamePart,
    ::testing::Values(
        PartCase{"Receipt", q("AB12CD34-AB12CD34-57.pdf"), true},
        PartCase{"SerbianLetters", q("račun ŠĐčćž.xml"), true},
        PartCase{"InnerDotsAndBlanks", q("a .. b.pdf"), true}, PartCase{"LeadingBlank", q(" a.pdf"), true},
        PartCase{"LeadingDot", q(".qor"), true}, PartCase{"FirmNumber", q("002"), true},
        PartCase{"Year", q("2025"), true},
        // Windows drops final dots and blanks: "002." is the folder "002".
        PartCase{"FinalDot", q("002."), false}, PartCase{"FinalDotOfExtension", q("a.pdf."), false},
        PartCase{"BlankAndDot", q("b.pdf ."), false}, PartCase{"FolderWithFinalDot", q("sub."), false},
        PartCase{"FinalDotAndBlank", q("trailing. "), false}, PartCase{"FinalBlank", q("a.pdf "), false},
        PartCase{"Current", q("."), false}, PartCase{"Parent", q(".."), false},
        PartCase{"Empty", q(""), false},
        // Devices, with or without an extension, in any case.
        PartCase{"Con", q("CON"), false}, PartCase{"NulWithExtension", q("NUL.pdf"), false},
        PartCase{"AuxLowerCase", q("aux"), false}, PartCase{"Com9WithExtension", q("COM9.txt"), false},
        PartCase{"NulBlankBeforeDot", q("nul .pdf"), false},
        PartCase{"PrnTwoExtensions", q("prn.tar.gz"), false}, PartCase{"Lpt1", q("Lpt1"), false},
        PartCase{"ComSuperscript", q("COM\u00B9"), false},
        PartCase{"NotADeviceLonger", q("CONsole.pdf"), true}, PartCase{"NotADeviceCom10", q("COM10"), true},
        PartCase{"NotADeviceCom0", q("COM0.txt"), true}, PartCase{"DeviceInside", q("racun-nul.pdf"), true},
        PartCase{"NotADeviceAfterDot", q("a.con"), true},
        // Characters Windows refuses in a name.
        PartCase{"Less", q("a<b"), false}, PartCase{"Greater", q("a>b"), false},
        PartCase{"StreamColon", q("a.pdf:zone"), false}, PartCase{"Quote", q("a\"b"), false},
        PartCase{"Slash", q("a/b"), false}, PartCase{"Backslash", q("..\\x"), false},
        PartCase{"Pipe", q("a|b"), false}, PartCase{"Question", q("a?.pdf"), false},
        PartCase{"Star", q("*.pdf"), false},
        // Controls and format characters: U+202E before "fdp.exe" shows
        // "racunexe.pdf".
        PartCase{"NewLine", q("a\nb"), false}, PartCase{"Tab", q("a\tb"), false},
        PartCase{"Delete", q("a\x7f"), false}, PartCase{"C1Control", q("a\u0085b"), false},
        PartCase{"RightToLeftOverride", q("racun\u202Efdp.exe"), false},
        PartCase{"ZeroWidthSpace", q("a\u200Bb.pdf"), false},
        PartCase{"TagCharacterBeyondBmp", q("a\U000E0041.pdf"), false},
        PartCase{"LoneSurrogate", QString(QChar(0xD800)) + q("a.pdf"), false},
        PartCase{"LetterBeyondBmp", q("a\U0001D400.pdf"), true},
        // Length in UTF-16 units, as Windows counts it.
        PartCase{"Length255", QString(251, QLatin1Char('x')) + q(".pdf"), true},
        PartCase{"Length256", QString(252, QLatin1Char('x')) + q(".pdf"), false},
        PartCase{"Length255Serbian", QString(251, QChar(0x0161)) + q(".pdf"), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A pair of names and whether they lead to one file. On Windows a file is really created under a,
// so a must be a name the system accepts; b is only looked up.
struct KeyCase {
    const char* name;
    QString a;
    QString b;
    bool sameFile;
};

class WindowsNameKey : public ::testing::TestWithParam<KeyCase> {};

// Only the equality of the two keys is checked, so the form of a key may change without touching
// this table.
TEST_P(WindowsNameKey, TellsWhenWindowsFindsOneFile) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(qor::windowsNameKey(c.a) == qor::windowsNameKey(c.b), c.sameFile);
}

#ifdef Q_OS_WIN
// The system itself: after writing a, is b found?
TEST_P(WindowsNameKey, AgreesWithTheFileSystem) {
    const KeyCase& c = GetParam();
    // Each row gets an empty folder of its own, so a file left by another row cannot be found in
    // place of b.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(c.a));
    // Without the file, b would be missing for the wrong reason and the rows expecting false would
    // pass, so the test stops here.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << file.errorString().toStdString();
    file.write("a");
    file.close();
    EXPECT_EQ(QFile::exists(dir.filePath(c.b)), c.sameFile);
}
#endif

// The rows expecting false guard against a key that folds too much. For SharpS the names have 10
// and 11 characters, so no mapping of one character to one can make them equal.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsNameKey,
                         ::testing::Values(KeyCase{"Case", q("E.PDF"), q("e.pdf"), true},
                                           KeyCase{"FinalDot", q("a.pdf"), q("a.pdf."), true},
                                           KeyCase{"BlankAndDot", q("b.pdf"), q("b.pdf ."), true},
                                           KeyCase{"FolderDot", q("sub"), q("sub."), true},
                                           KeyCase{"SerbianCase", q("RAČUN.xml"), q("račun.XML"), true},
                                           KeyCase{"DownloadSuffix", q("d.pdf"), q("d.pdf.download"), false},
                                           KeyCase{"LeadingBlank", q("a.pdf"), q(" a.pdf"), false},
                                           KeyCase{"InnerDot", q("a.pdf"), q("a..pdf"), false},
                                           // One character for one: "ß" is not "SS" there.
                                           KeyCase{"SharpS", q("stra\u00DFe.pdf"), q("STRASSE.pdf"), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsPathKey, JoinsTheKeysOfTheParts) {
    EXPECT_EQ(qor::windowsPathKey({q("sub."), q("c.pdf")}), qor::windowsPathKey({q("SUB"), q("C.PDF")}));
    // The border between parts has to survive in the key: joined with a plain dot, both lists
    // would give "sub.c.pdf".
    EXPECT_NE(qor::windowsPathKey({q("sub"), q("c.pdf")}), qor::windowsPathKey({q("sub.c"), q("pdf")}));
}

} // namespace
