#include "page/page_fixture.h"
#include "page/page_test_access.h"

#include "core/sync_storage.h"

#include <QRegularExpression>

namespace qortest {

// Window and tray write to one journal, and makePage adds the exit to it, so a test can check the
// order across all three.
PageFixture::PageFixture() {
    window->journal = journal;
    tray->journal = journal;
}

void PageFixture::TearDown() {
    closePage();
}

// A path equal to the default counts as not chosen and is replaced by the temporary folder.
qor::SyncSettings PageFixture::settingsWithRuv(qor::SyncSettings settings) const {
    if (settings.ruvPath == qor::SyncSettings{}.ruvPath) {
        settings.ruvPath = ruv.ruvPath();
    }
    return settings;
}

void PageFixture::storeSettings(qor::SyncSettings settings) {
    runTask(qor::SyncStorage(platform.store).saveSettings(settingsWithRuv(std::move(settings))));
}

void PageFixture::storeLogin(const qor::SyncLoginData& login) {
    runTask(qor::SyncStorage(platform.store).saveLogin(login));
}

void PageFixture::storeFirms(const QList<qor::SyncFirm>& firms) {
    runTask(qor::SyncStorage(platform.store).saveFirms(firms));
}

QList<qor::SyncFirm> PageFixture::storedFirms() {
    return runTask(qor::SyncStorage(platform.store).loadFirms());
}

// A page made earlier is destroyed by the assignment without waiting for its routines, so call
// closePage() first when replacing one.
qor::SyncHomePage& PageFixture::makePage(bool scripted) {
    qor::PageServices services{
        .window = window,
        .tray = tray,
        .dialogs = dialogs,
        .messageBar = messageBar,
        .startWithSystem = startWithSystem,
        .exitProcess =
            [this](int code) {
                exitCodes << code;
                *journal << QStringLiteral("exit %1").arg(code);
            },
        .second = second,
        .store = platform.store,
        .activityLog = activityLog,
    };
    // Left unset otherwise, so that the page uses its own runner.
    if (scripted) {
        services.makeRunner = scriptedRunners(script);
    }
    page = std::make_unique<qor::SyncHomePage>(std::move(services));
    return *page;
}

qor::SyncHomePage& PageFixture::loadPage(bool scripted) {
    makePage(scripted);
    runTask(routines(page)._load());
    return *page;
}

// Needs a page already made. The renewal time is the platform clock's now, so the token counts as
// just renewed.
void PageFixture::signInFresh(const QString& token) {
    state(page)._loginData = qor::SyncLoginData{
        .pib = QStringLiteral("100200300"),
        .email = QStringLiteral("op00@example.test"),
        .userToken = QStringLiteral("device-key"),
        .token = token,
        .userId = QStringLiteral("7"),
        .operId = QStringLiteral("00"),
        .apl = QStringLiteral("orf"),
        .registeredDeviceName = QStringLiteral("TEST-PC"),
    };
    state(page)._deviceRegistrationRequired = false;
    state(page)._lastTokenRenewal = platform.clock->now();
}

QStringList PageFixture::logMessages() const {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4}\\. \\d\\d:\\d\\d:\\d\\d  "),
        QRegularExpression::MultilineOption);
    QStringList messages;
    if (!page) {
        return messages;
    }
    const QString text = state(page)._logText.text();
    qsizetype start = -1;
    qsizetype bodyStart = 0;
    auto it = stamp.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        if (start >= 0) {
            messages << text.mid(bodyStart, match.capturedStart() - bodyStart - 1);
        }
        start = match.capturedStart();
        bodyStart = match.capturedEnd();
    }
    if (start >= 0) {
        messages << text.mid(bodyStart, text.size() - bodyStart - 1);
    }
    return messages;
}

void PageFixture::markLog() {
    _mark = logMessages().size();
}

QStringList PageFixture::logSinceMark() const {
    return logMessages().mid(_mark);
}

// Without a page this does nothing, so a test may call it before TearDown does. Runners are
// cancelled and holds cleared first, since a routine waiting there would not finish.
void PageFixture::closePage() {
    if (!page) {
        return;
    }
    page->dispose();
    if (state(page)._activeRunner) {
        state(page)._activeRunner->cancel();
    }
    if (state(page)._draftRunner) {
        state(page)._draftRunner->cancel();
    }
    script->holds.clear();
    const bool ended = waitUntil([&] {
        // Checked on every poll, because a routine may open another question after the first is
        // answered.
        if (dialogs->questionOpen()) {
            dialogs->answer(false);
        }
        return page->routinesInFlight() == 0;
    });
    if (!ended) {
        ADD_FAILURE() << "page routines still running at the end of the test";
        // Better a leak than a routine resuming on a destroyed page.
        (void)page.release();
        return;
    }
    page.reset();
}

// A switch needs its letter as well as its flag: with the letters "or", Fisk stays off even when
// asked for.
qor::SyncFirm firmRow(const QString& firmId, const QString& localFirm, const QString& apl, bool eotp,
                      bool erac, bool fiscal) {
    return qor::SyncFirm{
        .active = true,
        .localFirm = localFirm,
        .firmId = firmId,
        .name = QStringLiteral("Firma ") + firmId,
        .pib = QStringLiteral("10") + firmId,
        .apl = apl,
        .hasEotpApi = eotp,
        .hasEracApi = erac,
        .syncEotp = eotp && apl.toLower().contains(QLatin1Char('o')),
        .syncErac = erac && apl.toLower().contains(QLatin1Char('r')),
        .syncFiscal = fiscal && apl.toLower().contains(QLatin1Char('f')),
    };
}

qor::SyncFirm plainFirm(const QString& firmId, const QString& localFirm) {
    qor::SyncFirm firm = firmRow(firmId, localFirm, QString(), false, false, false);
    // Set afterwards, because firmRow turns Fisk off when the letters are empty.
    firm.syncFiscal = true;
    return firm;
}

} // namespace qortest
