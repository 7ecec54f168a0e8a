// The main screen's buttons through the real dialogs to the page and back.
#include "core/sync_storage.h"
#include "page/page_test_access.h"
#include "screen_fixture.h"
#include "support/run_task.h"
#include "support/test_http_server.h"
#include "ui/firm_edit_dialog.h"
#include "ui/firm_table.h"
#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace qortest;
using qor::FirmTable;

// Drives the add dialog through to a table row. No local firm catalogue is filled here, so the
// number typed in the dialog has no name to go with it. The active-only filter is off, so the
// expected row does not depend on the firm being active.
TEST(ScreenFlows, AddedFirmAppearsInTheTable) {
    ScreenFixture f;
    state(f.page)._showOnlyActive = false;
    routines(f.page)._redraw();
    click(button(f.w(), QStringLiteral("Dodaj firmu")));
    auto* dialog = openDialog<qor::FirmEditDialog>();
    ASSERT_NE(dialog, nullptr);
    typeInto(child<QLineEdit>(dialog, QStringLiteral("localFirm")), QStringLiteral("4"));
    typeInto(child<QLineEdit>(dialog, QStringLiteral("name")), QStringLiteral("Ručna firma"));
    click(button(dialog, QStringLiteral("Snimi")));
    QTableWidget* table = f.window->firmTable()->table();
    // The row is waited for because saving does not have to finish within the click. ASSERT stops
    // here on a timeout, since the lines below dereference the cells of row 0.
    ASSERT_TRUE(waitUntil([&] { return table->rowCount() == 1; }));
    EXPECT_EQ(table->item(0, FirmTable::Name)->text(), QStringLiteral("Ručna firma"));
    auto* selector = table->cellWidget(0, FirmTable::LocalId)->findChild<QComboBox*>();
    // The typed "4" comes back padded to three digits, and the text after it says that FIRME.INI
    // has no such firm.
    EXPECT_EQ(selector->currentText(), QStringLiteral("004 - nije u FIRME.INI"));
}

TEST(ScreenFlows, SettingsSaveTheScreensYearAndAFailedStartWithWindowsIsShown) {
    ScreenFixture f;
    QTemporaryDir ruv;
    f.platform.system->exe = QStringLiteral("/opt/qor/qor_sync_dev");
    state(f.page)._settings.ruvPath = ruv.path() + QLatin1Char('/');
    state(f.page)._yearController = QStringLiteral("2026");
    routines(f.page)._redraw();
    // Differs from the 2026 held in the page state and has blanks around it. The stored "2025"
    // therefore proves that the year comes from the field on the screen and is trimmed.
    typeInto(child<QLineEdit>(f.w(), QStringLiteral("year")), QStringLiteral(" 2025 "));

    click(button(f.w(), QStringLiteral("Podešavanja")));
    auto* dialog = openDialog<qor::SettingsDialog>();
    ASSERT_NE(dialog, nullptr);
    typeInto(child<QLineEdit>(dialog, QStringLiteral("interval")), QStringLiteral("45"));
    click(button(dialog, QStringLiteral("Snimi")));
    // The log line marks the end of the save. Reading the storage before it could still give the
    // old settings.
    ASSERT_TRUE(waitUntil(
        [&] { return state(f.page)._logText.text().contains(QStringLiteral("Podešavanja snimljena.")); }));
    const qor::SyncSettings stored = runTask(qor::SyncStorage().loadSettings());
    EXPECT_EQ(stored.year, QStringLiteral("2025"));
    EXPECT_EQ(stored.checkIntervalSeconds, 45);
    // The start-with-Windows box was left alone, so saving must not call that service.
    EXPECT_TRUE(f.startWithSystem->calls.isEmpty());

    // The product's start-with-Windows refuses a host that is not an .exe.
    auto real = std::make_shared<qor::WindowsStartWithSystem>();
    // The second page shares every service of the first except the one replaced below, so the
    // refusal comes from the real check of the executable path set at the top.
    qor::PageServices services = routines(f.page).services();
    services.startWithSystem = real;
    qor::SyncHomePage page(services);
    state(page)._settings = state(f.page)._settings;
    f.window->setPage(&page);
    click(button(f.w(), QStringLiteral("Podešavanja")));
    dialog = openDialog<qor::SettingsDialog>();
    ASSERT_NE(dialog, nullptr);
    click(child<QCheckBox>(dialog, QStringLiteral("autoStartWithWindows")));
    click(button(dialog, QStringLiteral("Snimi")));
    auto* bar = child(f.w(), QStringLiteral("messageBar"));
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    EXPECT_EQ(
        child<QLabel>(f.w(), QStringLiteral("messageText"))->text(),
        QStringLiteral("Auto-start nije promenjen: Exception: Auto-start je dostupan samo kada je pokrenuta "
                       "Windows .EXE aplikacija. Trenutno je pokrenuto: /opt/qor/qor_sync_dev"));
    EXPECT_FALSE(state(page)._settings.autoStartWithWindows);
    // Order matters: the routines must end before dispose, and the window must get the fixture's
    // page back before the local page is destroyed at the end of the scope.
    EXPECT_TRUE(waitUntil([&] { return page.routinesInFlight() == 0; }));
    page.dispose();
    f.window->setPage(f.page.get());
}

TEST(ScreenFlows, ChoosingALocalFirmPairsItOnTheServer) {
    ScreenFixture f;
    TestHttpServer server;
    server.route("/sync/firms/7/ruvfirm",
                 CannedResponse::json(R"({"ok": true, "firm_id": "7", "ruvfirm_id": "003"})"));
    f.signIn();
    state(f.page)._settings.serverUrl = server.baseUrl();
    state(f.page)._showOnlyActive = false;
    state(f.page)._localFirmCatalog = {{QStringLiteral("003"), QStringLiteral("Gama")}};
    auto firm = f.addFirm({.firmId = QStringLiteral("7"),
                           .name = QStringLiteral("Sedma"),
                           .apl = QStringLiteral("f"),
                           .syncFiscal = true});
    routines(f.page)._redraw();
    auto* selector =
        f.window->firmTable()->table()->cellWidget(0, FirmTable::LocalId)->findChild<QComboBox*>();
    // One catalogue firm gives two entries, so index 1 is the catalogue firm "003".
    ASSERT_EQ(selector->count(), 2);
    selector->setCurrentIndex(1);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so the signal is sent
    // by hand.
    emit selector->activated(1);
    ASSERT_TRUE(waitUntil([&] { return firm->localFirm == QStringLiteral("003") && !state(f.page)._busy; }));
    EXPECT_EQ(nlohmann::json::parse(server.lastRequest().body)["ruvfirm_id"], "003");
    EXPECT_EQ(server.lastRequest().method, "PATCH");
    EXPECT_TRUE(firm->active);
    // The combo box found before the request is read again, so the update has to keep that widget
    // alive in its cell.
    EXPECT_EQ(selector->currentText(), QStringLiteral("003 - Gama"));
    EXPECT_TRUE(selector->isEnabled());
}

} // namespace
