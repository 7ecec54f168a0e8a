// Sign-in against the reference service: renewal, a registration the
// server dropped, login with an e-mailed code, and the ways a logout ends.
#include "api/sync_api_client.h"
#include "core/async.h"
#include "core/sync_storage.h"
#include "page/page_test_access.h"
#include "page/server_fixture.h"

#include <QScopeGuard>

using namespace qortest;

namespace {

// Drives the page against a fixture server and checks what token renewal, login and logout leave
// behind in the page's memory, in the store and in the log. The page tests fill the store, load
// the page and then call its routines through test access, bending single server answers with
// fault rules that also count requests. The store must be filled before the load, which reads it.
// A log mark is set after the load, so that the lines compared come from the action under test and
// not from start-up.
const QString kNotRegistered =
    "Ovaj računar nije registrovan za QOR Sync Manager (operater 00). Potrebna je nova prijava email kodom.";

class PageLoginTest : public ServerPageFixture {
protected:
    // Counts the renewals the server sees from now on.
    void countRenewals(int delayMs = 1) {
        // With times at 0 the rule stays in the list however often it acts, so its counter can go
        // past 1. A rule without that entry acts on one request and is gone.
        server->addFault({{"path", "/sync/login/renew"}, {"delay_ms", delayMs}, {"times", 0}});
    }
    // Reads the first rule in the list, so the counting rule has to be the first one there. An
    // empty list gives 0 too, which would make a forgotten countRenewals() look like a page that
    // sent nothing.
    int renewals() { return server->faultsApplied().value(0); }
};

TEST_F(PageLoginTest, StartUpRenewsOnceAndTheNextTwentySecondsNeedNoRequest) {
    storeSignedIn();
    countRenewals();
    loadPage();
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains("Token je automatski obnovljen za registrovani računar."));
    EXPECT_TRUE(log.contains("Firme sa WEB-a osvežene: 3."));
    EXPECT_TRUE(log.contains("Nadzor pripremljenih XML foldera uključen. Interval: 10 sekundi."));
    EXPECT_EQ(renewals(), 1);
    // The server's new token has replaced the seeded one, so the renewal was more than a check of
    // the old token.
    EXPECT_NE(state(page)._loginData.token, kSeededToken);
    EXPECT_EQ(platform.store->getString(qor::prefkeys::loginToken).has_value(), true);

    // 19 seconds after the start-up renewal the answer is still true, but it comes without a
    // request and the count stays at 1.
    platform.clock->advance(19);
    EXPECT_TRUE(runTask(routines(page)._renewToken()));
    EXPECT_EQ(renewals(), 1);

    // Now 19 + 2 = 21 seconds have passed since the last request, so the window is over and the
    // count goes to 2.
    platform.clock->advance(2);
    EXPECT_TRUE(runTask(routines(page)._renewToken()));
    EXPECT_EQ(renewals(), 2);

    // A clock set back does not keep the window open.
    platform.clock->advance(-3600);
    // The elapsed time is now about minus 3600 seconds. A plain "less than twenty" comparison
    // would accept that and hold back renewals for an hour, so a negative age must count as
    // expired.
    EXPECT_TRUE(runTask(routines(page)._renewToken()));
    EXPECT_EQ(renewals(), 3);
    // Only the start-up renewal says so in the log.
    EXPECT_EQ(logMessages().count("Token je automatski obnovljen za registrovani računar."), 1);
}

// A service that stalls at start-up: the countdown and the folder watch
// are set up while the renewal still waits, and the silence limit ends the
// renewal, after which the stored token carries on.
TEST_F(PageLoginTest, StartUpSchedulesTheAutoStartAndTheWatchWhileTheRenewalStalls) {
    // The limit is static and holds for every client in the process. The guard puts it back to 0
    // even when an ASSERT leaves the test early, so later tests don't inherit the one-second
    // limit.
    qor::SyncApiClient::setSilenceLimit(1s);
    const auto restore = qScopeGuard([] { qor::SyncApiClient::setSilenceLimit(0ms); });
    storeSignedIn({.autoStartSeconds = 600});
    // The rule acts once, so it stalls the start-up renewal and leaves the one made by the folder
    // check alone.
    server->addFault({{"path", "/sync/login/renew"}, {"delay_ms", 30000}});
    makePage();
    bool loaded = false;
    QString tokenAtLoad;
    // The folder check that the load starts last renews again, and may be
    // answered before the wait below looks.
    QObject::connect(page.get(), &qor::SyncHomePage::loadFinished, [&] {
        loaded = true;
        tokenAtLoad = state(page)._loginData.token;
    });
    // The load is started without waiting for its end, because the checks that follow look at the
    // page while the renewal is still open.
    qor::startDetached(routines(page)._load(), "page load");

    // The wait of 500 ms is shorter than the silence limit of 1 s, so success here means the
    // countdown was set up before the renewal could have ended.
    ASSERT_TRUE(waitUntil([&] { return state(page)._autoStartPending; }, 500ms));
    EXPECT_NE(state(page)._draftWatchTimer, nullptr);
    EXPECT_NE(state(page)._renewTokenInFlight, nullptr);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(
        logMessages().contains("AutoStart zakazan za 600 sekundi. Klik na dugme AutoStart prekida čekanje."));
    EXPECT_TRUE(logMessages().contains("Nadzor pripremljenih XML foldera uključen. Interval: 10 sekundi."));

    // 20 s is less than the 30 s the server holds its answer back. A load that finishes in this
    // time was released by the silence limit and not by a late reply.
    ASSERT_TRUE(waitUntil([&] { return loaded; }, 20s));
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains("Automatska obnova tokena trenutno nije uspela; koristim postojeći token. "
                             "Mrežni zahtev je prekinut: 1 s nije razmenjen nijedan bajt sa serverom."))
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("Firme sa WEB-a osvežene: 3."));
    EXPECT_TRUE(state(page)._autoStartPending);
    EXPECT_EQ(tokenAtLoad, kSeededToken);
}

TEST_F(PageLoginTest, RenewalsThatOverlapShareOneRequest) {
    storeSignedIn();
    loadPage();
    // The start-up renewal is only moments old. Without this reset both calls would fall into its
    // twenty-second window and return true with no request, and the count would be 0 instead of 1.
    state(page)._lastTokenRenewal.reset();
    // The 300 ms keep the first request open long enough for the second call to find it in flight.
    countRenewals(300);
    auto both = [&]() -> QCoro::Task<QList<bool>> {
        // Both calls are made before either is awaited. A QCoro task runs at once up to its first
        // suspension, so the first has already sent its request when the second starts. Awaiting
        // the first here would make them run one after the other.
        auto first = routines(page)._renewToken();
        auto second = routines(page)._renewToken();
        EXPECT_TRUE(state(page)._renewTokenInFlight);
        const bool a = co_await std::move(first);
        const bool b = co_await std::move(second);
        co_return QList<bool>{a, b};
    };
    EXPECT_EQ(runTask(both()), (QList<bool>{true, true}));
    EXPECT_EQ(renewals(), 1);
    // The shared handle is cleared once the request ends; a handle left behind would tie later
    // renewals to a finished one.
    EXPECT_EQ(state(page)._renewTokenInFlight, nullptr);
}

struct NetworkFailureCase {
    const char* name;
    QString storedToken;
    // What _renewToken() is expected to return: true while an old token is there to work with,
    // false when there is none.
    bool answer;
    // Only the start of the log line is fixed, since the network error text that follows it
    // depends on the platform.
    QString prefix;
};

class RenewalNetworkFailure : public PageLoginTest,
                              public ::testing::WithParamInterface<NetworkFailureCase> {};

TEST_P(RenewalNetworkFailure, KeepsWorkingOnlyWithAStoredToken) {
    storeSettings(serverSettings({.serverUrl = closedLoopbackUrl()}));
    makePage();
    runTask(routines(page)._load());
    // The page was loaded with settings but no stored login, and gets its login straight in
    // memory. The single log line after the mark therefore belongs to the renewal called here.
    state(page)._loginData = seededLogin();
    state(page)._loginData.token = GetParam().storedToken;
    markLog();
    EXPECT_EQ(runTask(routines(page)._renewToken()), GetParam().answer);
    const QStringList log = logSinceMark();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(GetParam().prefix)) << log[0].toStdString();
    EXPECT_GT(log[0].size(), GetParam().prefix.size());
    // A server that can't be reached says nothing about the registration, so the device must not
    // be blocked and the token stays as it was.
    EXPECT_FALSE(state(page)._deviceRegistrationRequired);
    EXPECT_EQ(state(page)._loginData.token, GetParam().storedToken);
}

INSTANTIATE_TEST_SUITE_P(
    Page, RenewalNetworkFailure,
    ::testing::Values(
        NetworkFailureCase{"WithAToken", "tok-old", true,
                           "Automatska obnova tokena trenutno nije uspela; koristim postojeći token. "},
        NetworkFailureCase{"WithoutAToken", "", false, "Automatska obnova tokena nije uspela: "}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    // Empty: the server's own refusal of an unknown device key.
    QString faultText;
    QString expectedText;
};

class RenewalRefusedAsNotRegistered : public PageLoginTest,
                                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RenewalRefusedAsNotRegistered, BlocksTheDeviceAndStopsAllWork) {
    // Countdown and interval are both 50 seconds, long enough that neither fires by itself during
    // the test. What stops them is the refusal.
    storeSignedIn({.autoStartSeconds = 50, .checkIntervalSeconds = 50});
    loadPage();
    // Signed in, counting down and in automatic mode, when the server drops
    // the registration.
    qor::SyncLoginData login = state(page)._loginData;
    // There are two ways to the same refusal. An empty faultText swaps the device key, so the
    // server itself rejects it; otherwise the key stays valid and a rule answers 401 with the
    // given text.
    if (GetParam().faultText.isEmpty()) {
        login.userToken = "someone-elses-key";
    }
    state(page)._loginData = login;
    state(page)._lastTokenRenewal.reset();
    page->_scheduleAutoStart();
    ASSERT_TRUE(state(page)._autoStartPending);
    // The flag is set by hand, which gives the refusal an automatic mode to switch off without a
    // real cycle running.
    state(page)._autoRunning = true;
    if (!GetParam().faultText.isEmpty()) {
        server->addFault({{"path", "/sync/login/renew"},
                          {"status", 401},
                          {"body", {{"ok", false}, {"detail", qor::ss(GetParam().faultText)}}}});
    }
    markLog();

    EXPECT_FALSE(runTask(routines(page)._renewToken()));
    EXPECT_EQ(logSinceMark(),
              QStringList{"Uređaj više nije prijavljen. Sinhronizacija je blokirana do nove prijave. " +
                          GetParam().expectedText});
    EXPECT_TRUE(state(page)._deviceRegistrationRequired);
    EXPECT_FALSE(state(page)._autoStartPending);
    EXPECT_EQ(state(page)._autoStartTimer, nullptr);
    EXPECT_FALSE(state(page)._autoRunning);
    EXPECT_EQ(state(page)._draftWatchTimer, nullptr);
    EXPECT_EQ(state(page)._loginData.token, "");
    // What names the registered device stays.
    EXPECT_EQ(state(page)._loginData.pib, kPib);
    EXPECT_EQ(state(page)._loginData.userToken, login.userToken);
    EXPECT_EQ(state(page)._loginData.registeredDeviceName, "TEST-PC");
    // The stored copy is read back as well: a token cleared only in memory would return at the
    // next start.
    const auto stored = runTask(qor::SyncStorage(platform.store).loadLogin());
    EXPECT_EQ(stored.token, "");
    EXPECT_EQ(stored.pib, kPib);

    // Blocked: no request, no sync.
    server->clearFaults();
    // renewals() reads the first rule, so the list is emptied before the counter is added. A count
    // of 0 then shows that the blocked page gave up without asking the server.
    countRenewals();
    EXPECT_FALSE(runTask(routines(page)._renewToken()));
    EXPECT_EQ(renewals(), 0);
    EXPECT_FALSE(routines(page)._deviceReadyForSync());
}

INSTANTIATE_TEST_SUITE_P(Page, RenewalRefusedAsNotRegistered,
                         ::testing::Values(RefusalCase{"UnknownDeviceKey", "", kNotRegistered},
                                           RefusalCase{"CapitalLetterText", "Računar nije registrovan.",
                                                       "Računar nije registrovan."}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PhraseCase {
    const char* name;
    QString text;
    bool registration;
};

class RegistrationPhrases : public ::testing::TestWithParam<PhraseCase> {};

// The text alone decides. The rows vary the case, also in letters such as Š and Đ, and one spells
// "Računar" without its diacritic. An expired token and a refused connection must give false,
// because they don't mean that the registration is lost.
TEST_P(RegistrationPhrases, AreRecognisedWithoutRegardToCase) {
    EXPECT_EQ(qor::PageTestAccess::isRegistrationDeviceError(GetParam().text), GetParam().registration);
}

INSTANTIATE_TEST_SUITE_P(
    Page, RegistrationPhrases,
    ::testing::Values(PhraseCase{"NoLongerRegistered", "Uređaj VIŠE NIJE REGISTROVAN.", true},
                      PhraseCase{"NotForTheOperator", "Nije registrovan za operatera 00", true},
                      PhraseCase{"DeviceNotRegistered", "UREĐAJ NIJE REGISTROVAN", true},
                      PhraseCase{"ComputerWithoutDiacritics", "Racunar nije registrovan", true},
                      PhraseCase{"ComputerCapital", "Računar nije registrovan.", true},
                      PhraseCase{"SignedOut", "Uređaj je Odjavljen.", true},
                      PhraseCase{"Blocked", "Nalog je BLOKIRAN", true},
                      PhraseCase{"ExpiredToken", "Token je istekao. Obnovite prijavu.", false},
                      PhraseCase{"Network", "Connection refused", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageLoginTest, LoginWithAnEmailedCodeStoresItRefreshesFirmsAndStartsTheWatch) {
    storeSettings(serverSettings());
    loadPage();
    ASSERT_FALSE(routines(page)._deviceReadyForSync());
    // Stands in for the dialog and goes through the real exchange: request a code, read it from
    // the server, confirm it. The code can be read only after the request has been awaited. The
    // settings come by value, so the coroutine keeps its own copy across the awaits.
    dialogs->loginFlow = [this](qor::SyncSettings settings,
                                qor::SyncLoginData) -> QCoro::Task<std::optional<qor::SyncLoginData>> {
        qor::SyncApiClient client(settings);
        co_await client.requestLoginCode(kEmail, kPib);
        const QString code = server->newestCode(kPib);
        co_return co_await client.confirmLoginCode(code, kEmail, kPib);
    };
    markLog();
    runTask(page->_login());
    const QStringList log = logSinceMark();
    // Further lines may follow, so the size is a lower bound. The three indexes fix the order:
    // login first, then the firms fetched with it, then the folder watch.
    ASSERT_GE(log.size(), 3);
    EXPECT_EQ(log[0], "Login OK. USER_ID=7, OPER_ID=00, APL=ORF");
    EXPECT_EQ(log[1], "Firme sa WEB-a osvežene: 3.");
    EXPECT_EQ(log[2], "Nadzor pripremljenih XML foldera uključen. Interval: 10 sekundi.");
    EXPECT_TRUE(routines(page)._deviceReadyForSync());
    EXPECT_NE(state(page)._draftWatchTimer, nullptr);
    const auto stored = runTask(qor::SyncStorage(platform.store).loadLogin());
    EXPECT_EQ(stored, state(page)._loginData);
    EXPECT_EQ(state(page)._firms.size(), 3);
}

TEST_F(PageLoginTest, ALoginDialogClosedWithoutResultChangesNothing) {
    storeSettings(serverSettings());
    loadPage();
    markLog();
    runTask(page->_login());
    EXPECT_TRUE(logSinceMark().isEmpty());
    EXPECT_EQ(state(page)._loginData, qor::SyncLoginData{});
    // The dialog was offered once, so the unchanged login is due to its missing result and not to
    // a login that stopped before the dialog.
    EXPECT_EQ(dialogs->loginsOffered.size(), 1);
}

TEST_F(PageLoginTest, ConfirmedLogoutSignsTheDeviceOutEverywhere) {
    storeSignedIn();
    loadPage();
    dialogs->yesNoAnswers = {true};
    markLog();
    runTask(page->_logout());
    EXPECT_EQ(dialogs->questions, QList<qor::YesNoQuestion>{qor::logoutQuestion()});
    EXPECT_EQ(logSinceMark(),
              (QStringList{"Uređaj je odjavljen sa servera.",
                           "Računar je odjavljen. Za sledeći rad potrebna je prijava email kodom."}));
    EXPECT_EQ(state(page)._loginData, qor::SyncLoginData{});
    EXPECT_TRUE(state(page)._deviceRegistrationRequired);
    EXPECT_FALSE(state(page)._logoutInProgress);
    EXPECT_FALSE(state(page)._busy);
    EXPECT_FALSE(platform.store->getString(qor::prefkeys::loginPib).has_value());
    // The device id outlives the logout, unlike the login fields, so a later sign-in from this
    // computer can present the same id.
    EXPECT_EQ(platform.store->getString(qor::prefkeys::persistentDeviceId), kDeviceId);
    // The server no longer knows the workstation.
    const qor::Json dump = server->admin("GET", "/admin/dump");
    EXPECT_TRUE(dump.value("devices", qor::Json::array()).empty()) << dump["devices"].dump();
}

TEST_F(PageLoginTest, DecliningTheLogoutKeepsTheLoginButWorkStaysOff) {
    storeSignedIn({.checkIntervalSeconds = 50});
    loadPage();
    page->_startAuto();
    // The repeat timer shows that automatic mode is in place. Logging out before it exists would
    // leave nothing for the check on _repeatTimer to prove.
    ASSERT_TRUE(waitUntil([&] { return state(page)._repeatTimer != nullptr; }));
    ASSERT_NE(state(page)._draftWatchTimer, nullptr);
    dialogs->yesNoAnswers = {false};
    markLog();
    runTask(page->_logout());
    // Work is stopped before the question is asked, so a "no" comes too late to save it. The login
    // survives, but the timers stay off and automatic mode has to be started again.
    EXPECT_EQ(logSinceMark(), QStringList{"Sinhronizacija je prekinuta zbog zahteva za odjavu uređaja."});
    EXPECT_TRUE(routines(page)._deviceReadyForSync());
    EXPECT_TRUE(platform.store->getString(qor::prefkeys::loginPib).has_value());
    EXPECT_FALSE(state(page)._autoRunning);
    EXPECT_EQ(state(page)._repeatTimer, nullptr);
    EXPECT_EQ(state(page)._draftWatchTimer, nullptr);
    EXPECT_FALSE(state(page)._logoutInProgress);
    EXPECT_FALSE(state(page)._busy);
}

TEST_F(PageLoginTest, LogoutFromAWorkstationWhoseRegistrationMovedOnIsRefused) {
    qor::SyncLoginData login = seededLogin();
    // The server doesn't know this key, so the logout ends at the registration check, before any
    // question. The spaces around the device name show that it is trimmed for both the log and the
    // dialog.
    login.userToken = "key-of-an-older-registration";
    login.registeredDeviceName = " STARI-PC ";
    storeSettings(serverSettings());
    storeLogin(login);
    loadPage();
    server->addFault({{"path", "/sync/login/logout"}, {"delay_ms", 1}, {"times", 0}});
    markLog();
    runTask(page->_logout());
    const QString refusal =
        "Odjava nije moguća: ovaj računar nije registrovan za QOR Sync Manager. Sinhronizacija je "
        "blokirana do nove prijave. Odjava mora biti izvršena na prethodno registrovanom uređaju: "
        "STARI-PC.";
    EXPECT_TRUE(logSinceMark().contains(refusal));
    ASSERT_EQ(dialogs->informations.size(), 1);
    EXPECT_EQ(dialogs->informations[0].title, "Odjava nije moguća");
    EXPECT_EQ(dialogs->informations[0].text, "Ovaj računar nije registrovan za QOR Sync Manager.\n\nOdjava "
                                             "se ne može izvršiti sa ovog računara, jer "
                                             "bi se time odjavila postojeća registracija. Odjavu treba "
                                             "izvršiti na uređaju na kome je registracija "
                                             "aktivna: STARI-PC.");
    EXPECT_EQ(dialogs->informations[0].buttonLabel, "U redu");
    EXPECT_TRUE(dialogs->questions.isEmpty());
    // The counting rule was never hit: no logout request went out, as it would have ended the
    // registration held by the other device.
    EXPECT_EQ(server->faultsApplied(), QList<int>{0});
    EXPECT_TRUE(state(page)._deviceRegistrationRequired);
    EXPECT_EQ(state(page)._loginData.token, "");
    EXPECT_FALSE(state(page)._logoutInProgress);
    EXPECT_FALSE(state(page)._busy);
}

TEST_F(PageLoginTest, AnUnknownDeviceNameIsCalledThePreviouslyRegisteredDevice) {
    qor::SyncLoginData login = seededLogin();
    login.userToken = "key-of-an-older-registration";
    login.registeredDeviceName = "";
    storeSettings(serverSettings());
    storeLogin(login);
    loadPage();
    runTask(page->_logout());
    ASSERT_EQ(dialogs->informations.size(), 1);
    // With no name to show, the sentence ends in a general phrase instead of an empty gap after
    // the colon.
    EXPECT_TRUE(dialogs->informations[0].text.endsWith("aktivna: prethodno registrovani uređaj."));
}

struct LogoutFailureCase {
    const char* name;
    QString path;
    QString expected;
};

class LogoutFailure : public PageLoginTest, public ::testing::WithParamInterface<LogoutFailureCase> {};

TEST_P(LogoutFailure, KeepsTheLoginAndReleasesTheButtons) {
    storeSignedIn();
    loadPage();
    dialogs->yesNoAnswers = {true};
    // Added after the load, so the start-up renewal doesn't use the rule up. The path picks the
    // step that fails: the renewal call that checks the registration before the question, or the
    // logout request after the "yes". That check reaches the server although the last renewal is
    // seconds old.
    server->addFault({{"path", qor::ss(GetParam().path)},
                      {"status", 500},
                      {"body", {{"ok", false}, {"detail", "Baza je zauzeta."}}}});
    markLog();
    runTask(page->_logout());
    EXPECT_EQ(logSinceMark().last(), GetParam().expected);
    EXPECT_TRUE(state(page)._loginData.hasRegistration());
    EXPECT_TRUE(platform.store->getString(qor::prefkeys::loginPib).has_value());
    // A status of 500 is no verdict on the registration, unlike the 401 refusal, so the login is
    // kept and the user can try again.
    EXPECT_FALSE(state(page)._deviceRegistrationRequired);
    EXPECT_FALSE(state(page)._logoutInProgress);
    EXPECT_FALSE(state(page)._busy);
}

INSTANTIATE_TEST_SUITE_P(Page, LogoutFailure,
                         ::testing::Values(
                             LogoutFailureCase{
                                 "RegistrationCheck", "/sync/login/renew",
                                 "Odjava je otkazana: nije moguće proveriti registraciju ovog računara. "
                                 "Baza je zauzeta."},
                             LogoutFailureCase{"LogoutRequest", "/sync/login/logout",
                                               "Odjava uređaja nije uspela: Baza je zauzeta."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageLoginTest, LogoutDuringASyncStopsItFirst) {
    storeSignedIn({.checkIntervalSeconds = 0});
    storeFirms({plainFirm("9", "001")});
    loadPage();
    // The load refreshes the firms from the server, so the one firm to be synchronised is put back
    // by hand before the cycle starts.
    state(page)._firms = {std::make_shared<qor::SyncFirm>(plainFirm("9", "001"))};
    script->holds = {"both"};
    page->_startAuto();
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "both"; }));
    // This copy keeps the runner reachable after the page has dropped its own pointer, which is
    // needed to ask it whether it was cancelled.
    const auto runner = state(page)._activeRunner;
    dialogs->yesNoAnswers = {false};
    markLog();
    // The detached logout runs up to its first suspension before control returns, so the next
    // checks see the page right after the cancellation.
    qor::startDetached(page->_logout());
    // Cut off before the registration check even answers.
    EXPECT_TRUE(runner->cancelled());
    EXPECT_EQ(state(page)._activeRunner, nullptr);
    EXPECT_EQ(logSinceMark(), QStringList{"Sinhronizacija je prekinuta zbog zahteva za odjavu uređaja."});
    EXPECT_TRUE(state(page)._logoutInProgress);
    // A second logout while one runs does nothing.
    runTask(page->_logout());
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    EXPECT_EQ(logSinceMark(), QStringList{"Sinhronizacija je prekinuta zbog zahteva za odjavu uređaja."});
    // Two logouts led to one question, so the second returned before asking. A single scripted
    // answer is therefore enough.
    EXPECT_EQ(dialogs->questions.size(), 1);
}

TEST_F(PageLoginTest, ARenewalThatAnswersAfterALogoutDoesNotBringTheLoginBack) {
    storeSignedIn();
    loadPage();
    state(page)._lastTokenRenewal.reset();
    server->addFault({{"path", "/sync/login/renew"}, {"delay_ms", 400}});
    bool done = false;
    // Starts as true, so that the final EXPECT_FALSE can pass only if the renewal really returned
    // false.
    bool answer = true;
    // The coroutine writes to locals of this test by reference, so the test has to wait for done
    // before it ends.
    auto renewal = [&]() -> QCoro::Task<> {
        answer = co_await routines(page)._renewToken();
        done = true;
    };
    qor::startDetached(renewal());
    // The renewal waits at the server; the logout's own check and request
    // go through at once.
    // (A rule for one request leaves the list once it has acted.)
    ASSERT_TRUE(waitUntil([&] { return server->faultsApplied().isEmpty(); }));
    dialogs->yesNoAnswers = {true};
    runTask(page->_logout());
    ASSERT_EQ(state(page)._loginData, qor::SyncLoginData{});
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // The late answer carries a token for a login that is gone. It is reported as a failure and
    // written neither to memory nor to the store, where it would revive a signed-out device.
    EXPECT_FALSE(answer);
    EXPECT_EQ(state(page)._loginData, qor::SyncLoginData{});
    EXPECT_FALSE(platform.store->getString(qor::prefkeys::loginPib).has_value());
    EXPECT_FALSE(platform.store->getString(qor::prefkeys::loginToken).has_value());
}

} // namespace
