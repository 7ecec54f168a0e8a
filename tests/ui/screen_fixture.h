/*
 * Gives a test the real window and page wired together, with the outside effects replaced by
 * recorders and fakes. The constructor builds the window first, since the window manager, dialogs
 * and message bar take a pointer to it, then the page from those services, and last connects the
 * page to the window. Tests put data straight into the page's state and call its _redraw to bring
 * it to the screen.
 */
#pragma once

#include "page/page_test_access.h"
#include "page/sync_home_page.h"
#include "support/fakes.h"
#include "ui/main_window.h"
#include "ui/qt_desktop.h"
#include "ui_driver.h"

#include <QList>
#include <memory>
#include <optional>

namespace qortest {

// Records what the settings routine asks of start-with-Windows.
class RecordingStartWithSystem : public qor::StartWithSystem {
public:
    QList<bool> calls;
    QCoro::Task<> setEnabled(bool enabled) override {
        calls.append(enabled);
        co_return;
    }
};

// The main window over a real page with the Qt window manager, tray,
// dialogs and message bar, an in-memory store and a fake clock. The page
// is not started (no load) unless a test starts it.
struct ScreenFixture {
    ScreenFixture() {
        window = std::make_unique<qor::MainWindow>();
        windowManager = std::make_shared<qor::QtWindowManager>(window.get());
        tray = std::make_shared<qor::QtTrayIcon>();
        startWithSystem = std::make_shared<RecordingStartWithSystem>();
        qor::PageServices services{
            .window = windowManager,
            .tray = tray,
            .dialogs = std::make_shared<qor::QtPageDialogs>(window.get()),
            .messageBar = std::make_shared<qor::QtMessageBar>(window.get()),
            .startWithSystem = startWithSystem,
            .exitProcess = [this](int code) { exitCode = code; },
            .clock = platform.clock,
        };
        page = std::make_unique<qor::SyncHomePage>(std::move(services));
        window->setPage(page.get());
        window->resize(1280, 720);
        window->show();
    }
    // Members are destroyed in reverse order, the page before the window, so the window must let
    // go of the page here.
    ~ScreenFixture() {
        page->dispose();
        window->setPage(nullptr);
    }

    // Fills in the login data directly, with no request to a server.
    void signIn() {
        state(page)._loginData = {.pib = QStringLiteral("101"),
                                  .email = QStringLiteral("op00@firma.rs"),
                                  .userToken = QStringLiteral("device-key"),
                                  .token = QStringLiteral("tok"),
                                  .userId = QStringLiteral("U7"),
                                  .operId = QStringLiteral("00")};
    }
    // The returned pointer shares the firm with the page, so a test can watch the page's changes
    // through it.
    qor::SyncFirmPtr addFirm(qor::SyncFirm firm) {
        auto ptr = std::make_shared<qor::SyncFirm>(std::move(firm));
        state(page)._firms.append(ptr);
        return ptr;
    }
    QWidget* w() const { return window.get(); }

    // Declared first, so it is in place before the window and page are built and outlives them
    // both.
    ScopedPlatform platform;
    std::unique_ptr<qor::MainWindow> window;
    std::shared_ptr<qor::QtWindowManager> windowManager;
    std::shared_ptr<qor::QtTrayIcon> tray;
    std::shared_ptr<RecordingStartWithSystem> startWithSystem;
    std::unique_ptr<qor::SyncHomePage> page;
    // Empty until the page asks to exit; the process itself goes on.
    std::optional<int> exitCode;
};

} // namespace qortest
