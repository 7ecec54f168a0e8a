#pragma once

// A main page over a temporary RUV folder, an in-memory store, a standing
// clock and fakes of the desktop, with scripted runners unless a test asks
// for the real one.

#include "page/page_fakes.h"
#include "page/page_runner.h"
#include "page/sync_home_page.h"
#include "support/fakes.h"
#include "support/run_task.h"
#include "support/temp_ruv.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

namespace qortest {

class PageFixture : public ::testing::Test {
protected:
    PageFixture();
    void TearDown() override;

    // Writes settings into the store, with the temporary RUV folder unless
    // the record names another.
    void storeSettings(qor::SyncSettings settings);
    void storeLogin(const qor::SyncLoginData& login);
    void storeFirms(const QList<qor::SyncFirm>& firms);
    QList<qor::SyncFirm> storedFirms();

    // Makes the page (not yet loaded). With `scripted` false the cycle and
    // the folder watch use the product's runner.
    qor::SyncHomePage& makePage(bool scripted = true);
    // Makes the page, runs its load to the end.
    qor::SyncHomePage& loadPage(bool scripted = true);
    // Puts a signed-in login into the page whose renewal is fresh, so the
    // next 20 seconds need no server.
    void signInFresh(const QString& token = QStringLiteral("tok-1"));

    // The activity log as its messages, stamps removed.
    QStringList logMessages() const;
    // Messages logged since the mark.
    QStringList logSinceMark() const;
    void markLog();

    // Ends the page's routines (cancelling runners and answering open
    // dialogs) and destroys it.
    void closePage();

    qor::SyncSettings settingsWithRuv(qor::SyncSettings settings = {}) const;

    ScopedPlatform platform;
    TempRuvFolder ruv;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakeMessageBar> messageBar = std::make_shared<FakeMessageBar>();
    std::shared_ptr<FakeStartWithSystem> startWithSystem = std::make_shared<FakeStartWithSystem>();
    std::shared_ptr<RunnerScript> script = std::make_shared<RunnerScript>();
    QList<int> exitCodes;
    std::chrono::milliseconds second{20};
    // Given to the pages made from now on; none by default.
    std::shared_ptr<qor::ActivityLogFile> activityLog;
    std::unique_ptr<qor::SyncHomePage> page;

private:
    qsizetype _mark = 0;
};

// A firm row for tests: paired, active, with the given letters and keys.
qor::SyncFirm firmRow(const QString& firmId, const QString& localFirm,
                      const QString& apl = QStringLiteral("orf"), bool eotp = true, bool erac = true,
                      bool fiscal = true);

// An active firm whose only switch is one that no later stage acts on, so
// a cycle runs its PC and BOTH stages alone.
qor::SyncFirm plainFirm(const QString& firmId, const QString& localFirm);

} // namespace qortest

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
