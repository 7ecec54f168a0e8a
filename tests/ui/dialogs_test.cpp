/*
 * Drives the firm and settings dialogs as a user would and compares what each one hands back with
 * a whole expected struct. A test calls ask, which returns a task, finds the open dialog, types
 * and clicks in child widgets found by object name, then runs the task with a five second limit to
 * collect an optional result. A value means Snimi was pressed, and an empty optional means the
 * dialog was left by Odustani or Escape. Expected results start as a copy of the constant input
 * with just the edited fields changed, so a lost or altered untouched field fails too.
 */
#include "support/run_task.h"
#include "ui/firm_edit_dialog.h"
#include "ui/settings_dialog.h"
#include "ui_driver.h"

#include <QCheckBox>
#include <QLabel>
#include <gtest/gtest.h>

namespace {

using qor::FirmEditDialog;
using qor::SettingsDialog;
using qor::SyncFirm;
using qor::SyncSettings;
using namespace qortest;

// --- firm dialog -----------------------------------------------------------

const SyncFirm kServerFirm{.active = true,
                           .firmId = QStringLiteral("17"),
                           .apl = QStringLiteral("orf"),
                           .status = QStringLiteral("Sa WEB-a")};

// One row of the padding table: the text typed as the local number and the text the saved firm
// must hold. The name ends up in the test's own name, so it must be unique in the suite and made
// of letters, digits or underscores.
struct PadCase {
    const char* name;
    QString typed;
    QString saved;
};

class FirmDialogPadding : public ::testing::TestWithParam<PadCase> {};

// The local number is trimmed first and then filled with zeros on the left up to three characters.
// Longer text is not cut and letters are not refused.
TEST_P(FirmDialogPadding, SavesTheLocalNumberPaddedToThree) {
    // The task is held while the dialog is driven and is run only after the click, because it
    // cannot finish before the user has answered.
    auto task = FirmEditDialog::ask(nullptr, kServerFirm);
    auto* dialog = openDialog<FirmEditDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Firma"));
    typeInto(child<QLineEdit>(dialog, QStringLiteral("localFirm")), GetParam().typed);
    // The outer blanks are typed on purpose: they must be gone from the saved name, while the
    // blank between the two words stays.
    typeInto(child<QLineEdit>(dialog, QStringLiteral("name")), QStringLiteral("  Mlekara Čačak  "));
    typeInto(child<QLineEdit>(dialog, QStringLiteral("pib")), QStringLiteral(" 101 "));
    click(button(dialog, QStringLiteral("Snimi")));
    const std::optional<SyncFirm> firm = runTask(std::move(task), 5s);
    ASSERT_TRUE(firm.has_value());
    // active, firmId, apl and status are not edited in this test, so they must come back as they
    // went in.
    SyncFirm expected = kServerFirm;
    expected.localFirm = GetParam().saved;
    expected.name = QStringLiteral("Mlekara Čačak");
    expected.pib = QStringLiteral("101");
    EXPECT_EQ(*firm, expected);
}

// Blanks go before the length is counted: "  5 " is four characters as typed but one after
// trimming, so it gives 005. An empty field is no error and gives three zeros, and ab lacks one
// character and gives 0ab.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmDialogPadding,
    ::testing::Values(PadCase{"OneDigit", QStringLiteral("7"), QStringLiteral("007")},
                      PadCase{"TwoDigits", QStringLiteral("12"), QStringLiteral("012")},
                      PadCase{"FourDigitsStayWhole", QStringLiteral("1234"), QStringLiteral("1234")},
                      PadCase{"EmptyGivesZeros", QString(), QStringLiteral("000")},
                      PadCase{"LettersArePaddedToo", QStringLiteral("ab"), QStringLiteral("0ab")},
                      PadCase{"BlanksAreTrimmedFirst", QStringLiteral("  5 "), QStringLiteral("005")}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaves the dialog once by the button and once by the key. Both ways must give an empty optional,
// not the firm that was passed in.
TEST(FirmDialog, ShowsTheFirmAndGivesNothingWhenLeftWithoutSaving) {
    SyncFirm firm = kServerFirm;
    firm.localFirm = QStringLiteral("003");
    firm.name = QStringLiteral("Stara");
    // Each turn needs its own task and dialog, since a dialog is finished once it has been left.
    for (const bool byEscape : {false, true}) {
        auto task = FirmEditDialog::ask(nullptr, firm);
        auto* dialog = openDialog<FirmEditDialog>();
        ASSERT_NE(dialog, nullptr);
        auto* local = child<QLineEdit>(dialog, QStringLiteral("localFirm"));
        EXPECT_EQ(local->text(), QStringLiteral("003"));
        EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("localFirmLabel"))->text(),
                  QStringLiteral("Lokalna firma, npr. 001"));
        EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("nameLabel"))->text(), QStringLiteral("Naziv firme"));
        EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("pibLabel"))->text(), QStringLiteral("PIB"));
        // An edit is pending when the dialog is left, so this also shows that typed text is not
        // saved by accident.
        typeInto(local, QStringLiteral("9"));
        if (byEscape) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            click(button(dialog, QStringLiteral("Odustani")));
        }
        EXPECT_FALSE(runTask(std::move(task), 5s).has_value()) << (byEscape ? "Escape" : "Odustani");
    }
}

// --- settings dialog -------------------------------------------------------

const SyncSettings kStored{.serverUrl = QStringLiteral("https://api.example.test"),
                           .ruvPath = QStringLiteral("C:\\RUV\\RUVSQL\\"),
                           .autoStartSeconds = 30,
                           .checkIntervalSeconds = 600,
                           .draftFolderCheckSeconds = 15,
                           .startMinimizedToTray = true,
                           .autoStartWithWindows = false,
                           .downloadServerDocuments = true,
                           .year = QStringLiteral("2025")};

// One row of the limits table: the object name of a line edit, the text typed there and the change
// this makes to the stored settings. A function is used for the change because the fields end up
// in members of different types, numbers and strings.
struct LimitCase {
    const char* name;
    QString field;
    QString typed;
    // Applied to kStored to give the expected result.
    std::function<void(SyncSettings&)> expect;
};

class SettingsDialogLimits : public ::testing::TestWithParam<LimitCase> {};

// Each case types in a single field and saves, so the other members must pass through the dialog
// unchanged.
TEST_P(SettingsDialogLimits, SavesTheTypedValueWithinItsLimits) {
    auto task = SettingsDialog::ask(nullptr, kStored);
    auto* dialog = openDialog<SettingsDialog>();
    ASSERT_NE(dialog, nullptr);
    // typeInto replaces what the field held: typing an empty string over 30 gives an empty field,
    // which the cases with an empty text rely on.
    typeInto(child<QLineEdit>(dialog, GetParam().field), GetParam().typed);
    click(button(dialog, QStringLiteral("Snimi")));
    const std::optional<SyncSettings> saved = runTask(std::move(task), 5s);
    ASSERT_TRUE(saved.has_value());
    SyncSettings expected = kStored;
    // The change is applied to a copy of kStored, so a case names just its one difference.
    GetParam().expect(expected);
    EXPECT_EQ(*saved, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsDialogLimits,
    ::testing::Values(
        LimitCase{"AutoStartEmptyIsOff", QStringLiteral("autoStart"), QString(),
                  [](SyncSettings& s) {
                      // Empty means off for this field, unlike draftInterval, where empty text
                      // gives the default of 10. The main window keeps its AutoStart button
                      // disabled when this value is 0.
                      s.autoStartSeconds = 0;
                  }},
        LimitCase{"AutoStartAboveADayIsADay", QStringLiteral("autoStart"), QStringLiteral("100000"),
                  [](SyncSettings& s) {
                      // The upper limit is a day, 24 * 3600 = 86400 seconds, and 100000 is brought
                      // down to it.
                      s.autoStartSeconds = 86400;
                  }},
        LimitCase{"AutoStartNegativeIsZero", QStringLiteral("autoStart"), QStringLiteral("-5"),
                  [](SyncSettings& s) {
                      // -5 is a readable number below the range, so it is raised to the lower
                      // limit of 0.
                      s.autoStartSeconds = 0;
                  }},
        LimitCase{"AutoStartWithPlusSignAndBlanks", QStringLiteral("autoStart"), QStringLiteral(" +45 "),
                  [](SyncSettings& s) {
                      // A leading plus sign and blanks around the number do not make it
                      // unreadable.
                      s.autoStartSeconds = 45;
                  }},
        LimitCase{"AutoStartHugeNumberIsADay", QStringLiteral("autoStart"),
                  QStringLiteral("99999999999999999999999"),
                  [](SyncSettings& s) {
                      // The text does not fit in a 64-bit integer, yet it has to count as a large
                      // number and stop at the upper limit. Treating the failed conversion as 0
                      // would turn AutoStart off instead.
                      s.autoStartSeconds = 86400;
                  }},
        LimitCase{"IntervalLettersGiveDefault", QStringLiteral("interval"), QStringLiteral("abc"),
                  [](SyncSettings& s) {
                      // Unreadable text gives the default of 300, not the stored 600.
                      s.checkIntervalSeconds = 300;
                  }},
        LimitCase{"IntervalFractionIsNotAWholeNumber", QStringLiteral("interval"), QStringLiteral("12.5"),
                  [](SyncSettings& s) {
                      // Reading up to the point would give 12. The whole text has to be an
                      // integer, so this counts as unreadable and gives 300.
                      s.checkIntervalSeconds = 300;
                  }},
        LimitCase{"IntervalZeroIsAccepted", QStringLiteral("interval"), QStringLiteral("0"),
                  [](SyncSettings& s) {
                      // 0 is a valid number here and must not be mistaken for a missing value,
                      // which would give 300.
                      s.checkIntervalSeconds = 0;
                  }},
        LimitCase{"FolderCheckOneIsTwo", QStringLiteral("draftInterval"), QStringLiteral("1"),
                  [](SyncSettings& s) {
                      // The lower limit of this field is 2, so 1 is raised and not replaced by the
                      // default.
                      s.draftFolderCheckSeconds = 2;
                  }},
        LimitCase{"FolderCheckEmptyGivesDefault", QStringLiteral("draftInterval"), QString(),
                  [](SyncSettings& s) {
                      // Empty text gives the default of 10, neither the lower limit of 2 nor the
                      // stored 15.
                      s.draftFolderCheckSeconds = 10;
                  }},
        LimitCase{"FolderCheckHugeNegativeIsTwo", QStringLiteral("draftInterval"),
                  QStringLiteral("-99999999999999999999999"),
                  [](SyncSettings& s) {
                      // Too low for a 64-bit integer, but the sign still tells which end of the
                      // range applies: the result is 2, not the default of 10.
                      s.draftFolderCheckSeconds = 2;
                  }},
        LimitCase{"ServerAddressIsTrimmed", QStringLiteral("serverUrl"),
                  QStringLiteral("  https://x.test/  "),
                  [](SyncSettings& s) {
                      // Only the outer blanks go; the closing slash is kept as typed.
                      s.serverUrl = QStringLiteral("https://x.test/");
                  }},
        LimitCase{"EmptyServerAddressIsAccepted", QStringLiteral("serverUrl"), QString(),
                  [](SyncSettings& s) {
                      // An empty address neither blocks saving nor brings the stored address back.
                      s.serverUrl.clear();
                  }},
        LimitCase{"RuvPathIsTrimmed", QStringLiteral("ruvPath"), QStringLiteral(" D:\\RUV "),
                  [](SyncSettings& s) {
                      // Saving adds no closing backslash, although the main window's information
                      // line shows the path with one.
                      s.ruvPath = QStringLiteral("D:\\RUV");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the filling of the dialog from the settings, its fixed texts and the three switches,
// which the limit cases do not touch.
TEST(SettingsDialog, ShowsTheSettingsAndSavesTheSwitchesAndReceivedYear) {
    auto task = SettingsDialog::ask(nullptr, kStored);
    auto* dialog = openDialog<SettingsDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Podešavanja"));
    const std::pair<const char*, const char*> shown[] = {
        {"serverUrl", "https://api.example.test"},
        {"ruvPath", "C:\\RUV\\RUVSQL\\"},
        {"autoStart", "30"},
        {"interval", "600"},
        {"draftInterval", "15"},
    };
    for (const auto& [name, text] : shown) {
        EXPECT_EQ(child<QLineEdit>(dialog, QString::fromLatin1(name))->text(), QString::fromUtf8(text))
            << name;
    }
    // The captions are read as UTF-8 because they hold letters outside Latin-1, such as š and đ in
    // the wider set of texts; the object names are plain ASCII.
    const std::pair<const char*, const char*> captions[] = {
        {"serverUrlLabel", "WEB API"},
        {"ruvPathLabel", "Putokaz RUV-a"},
        {"autoStartLabel", "Auto start posle sekundi"},
        {"intervalLabel", "Ponovna provera redovnog Sync-a na sekundi"},
        {"draftIntervalLabel", "Provera pripremljenih XML foldera na sekundi"},
        {"startMinimizedToTrayNote", "Aplikacija ostaje aktivna kao ikonica pored sata."},
        {"autoStartWithWindowsNote",
         "Windows će pokrenuti trenutno korišćeni .EXE fajl nakon prijave korisnika."},
        {"downloadServerDocumentsNote",
         "Day i XML2 sa WEB-a; XML, PDF i prilozi samo kada je storage firme WEB ili S3."},
    };
    for (const auto& [name, text] : captions) {
        EXPECT_EQ(child<QLabel>(dialog, QString::fromLatin1(name))->text(), QString::fromUtf8(text)) << name;
    }
    auto* tray = child<QCheckBox>(dialog, QStringLiteral("startMinimizedToTray"));
    auto* windows = child<QCheckBox>(dialog, QStringLiteral("autoStartWithWindows"));
    auto* documents = child<QCheckBox>(dialog, QStringLiteral("downloadServerDocuments"));
    EXPECT_EQ(tray->text(), QStringLiteral("Pokreni minimizovano u sistemskoj paleti"));
    EXPECT_EQ(windows->text(), QStringLiteral("Auto-start prilikom pokretanja Windows-a"));
    EXPECT_EQ(documents->text(), QStringLiteral("Preuzimaj dokumenta sa servera na lokalni RUV"));
    // The switches start as on, off, on, following kStored, and one click each turns them to off,
    // on, off. The middle one differs from its neighbours, so mixing it up with either would show.
    EXPECT_TRUE(tray->isChecked());
    EXPECT_FALSE(windows->isChecked());
    EXPECT_TRUE(documents->isChecked());
    click(tray);
    click(windows);
    click(documents);
    click(button(dialog, QStringLiteral("Snimi")));
    const std::optional<SyncSettings> saved = runTask(std::move(task), 5s);
    ASSERT_TRUE(saved.has_value());
    // year is not set through any control here, so the comparison also requires that the 2025
    // passed in comes back.
    SyncSettings expected = kStored;
    expected.startMinimizedToTray = false;
    expected.autoStartWithWindows = true;
    expected.downloadServerDocuments = false;
    EXPECT_EQ(*saved, expected);
}

// Saving at once must be a round trip: 30, 600 and 15 become text and then the same numbers again,
// and the path keeps its closing backslash.
TEST(SettingsDialog, SavingUntouchedGivesTheSameSettingsAndCancelGivesNothing) {
    auto task = SettingsDialog::ask(nullptr, kStored);
    click(button(openDialog<SettingsDialog>(), QStringLiteral("Snimi")));
    // Comparing optionals makes an empty result a plain failure, with no separate check for a
    // value.
    EXPECT_EQ(runTask(std::move(task), 5s), std::optional<SyncSettings>(kStored));

    for (const bool byEscape : {false, true}) {
        auto cancelled = SettingsDialog::ask(nullptr, kStored);
        auto* dialog = openDialog<SettingsDialog>();
        ASSERT_NE(dialog, nullptr);
        // 5 would be a valid new value, so an empty result here comes from cancelling and not from
        // refused input.
        typeInto(child<QLineEdit>(dialog, QStringLiteral("autoStart")), QStringLiteral("5"));
        if (byEscape) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            click(button(dialog, QStringLiteral("Odustani")));
        }
        EXPECT_FALSE(runTask(std::move(cancelled), 5s).has_value());
    }
}

} // namespace
