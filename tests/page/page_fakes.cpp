/*
 * Gives page tests a desktop and a sync runner that record what they are asked and answer from
 * prepared data. Window and tray calls are logged first and refused afterwards, so a refused call
 * still shows in the lists. Dialogs answer from queues or callbacks, and a yes/no question can
 * stay open until the test answers. Runners from one factory share a single RunnerScript; their
 * operations pass through enter(), which logs, waits and throws as scripted, before a result is
 * looked up.
 */
#include "page/page_fakes.h"

#include "core/errors.h"

#include <QCoroTimer>
#include <chrono>
#include <stdexcept>

namespace qortest {

using namespace std::chrono_literals;

namespace {

// Compares only the text before the first colon: "skipTaskbar" in failOn refuses both
// "skipTaskbar:0" and "skipTaskbar:1", while an entry that has a colon itself can't match.
void failIfAsked(const QSet<QString>& failOn, const QString& call) {
    if (failOn.contains(call.section(QLatin1Char(':'), 0, 0))) {
        throw qor::PlainError(QStringLiteral("desktop refused ") + call);
    }
}

} // namespace

void FakeWindow::record(const QString& call) {
    calls << call;
    if (journal) {
        *journal << QStringLiteral("window ") + call;
    }
    failIfAsked(failOn, call);
}

void FakeWindow::waitUntilReadyToShow(const qor::WindowOptions& o, std::function<void()> ready) {
    // Recorded before anything is stored, so a refusal leaves options and readyCallback as they
    // were. The callback is kept here without being run.
    record(QStringLiteral("readyToShow"));
    options = o;
    readyCallback = std::move(ready);
}

void FakeTray::record(const QString& call) {
    calls << call;
    if (journal) {
        *journal << QStringLiteral("tray ") + call;
    }
    failIfAsked(failOn, call);
}

// Flattens the menu to one string: entry a, a separator and entry b are recorded as "menu:a,-,b".
// To refuse it, failOn needs just "menu".
void FakeTray::setContextMenu(const QList<qor::TrayMenuEntry>& entries) {
    QStringList keys;
    for (const auto& entry : entries) {
        keys << (entry.separator ? QStringLiteral("-") : entry.key);
    }
    record(QStringLiteral("menu:") + keys.join(QLatin1Char(',')));
}

// Searches the inherited currentMenu(), because setContextMenu() here keeps only the keys as text.
// The first match wins; -1 means no entry has the key.
int FakeTray::idOf(const QString& key) const {
    for (const auto& entry : currentMenu()) {
        if (entry.key == key) {
            return entry.id;
        }
    }
    return -1;
}

QCoro::Task<bool> FakeDialogs::askYesNo(qor::YesNoQuestion question) {
    questions << question;
    if (holdQuestions) {
        _open = true;
        // Drops an answer given before this question opened, so answer() has to be called while
        // questionOpen() is true.
        _answer.reset();
        while (!_answer) {
            co_await QCoro::sleepFor(2ms);
        }
        _open = false;
        co_return *_answer;
    }
    co_return yesNoAnswers.isEmpty() ? false : yesNoAnswers.takeFirst();
}

QCoro::Task<> FakeDialogs::showInformation(qor::InformationMessage message) {
    informations << message;
    co_return;
}

QCoro::Task<std::optional<qor::SyncLoginData>> FakeDialogs::login(qor::SyncSettings settings,
                                                                  qor::SyncLoginData login) {
    loginsOffered << login;
    // A set loginFlow takes precedence and leaves the queued loginResults untouched.
    if (loginFlow) {
        co_return co_await loginFlow(settings, login);
    }
    co_return loginResults.isEmpty() ? std::nullopt : loginResults.takeFirst();
}

QCoro::Task<std::optional<qor::SyncSettings>> FakeDialogs::editSettings(qor::SyncSettings settings) {
    settingsOffered << settings;
    co_return settingsResults.isEmpty() ? std::nullopt : settingsResults.takeFirst();
}

QCoro::Task<std::optional<qor::SyncFirm>> FakeDialogs::editFirm(qor::SyncFirm firm) {
    firmsOffered << firm;
    co_return fillFirm ? fillFirm(firm) : std::nullopt;
}

QCoro::Task<> FakeStartWithSystem::setEnabled(bool enabled) {
    // Recorded before the failure is thrown, so failed attempts are in calls too.
    calls << enabled;
    if (failure) {
        throw qor::PlainError(*failure);
    }
    co_return;
}

ScriptedRunner::ScriptedRunner(std::shared_ptr<RunnerScript> script, qor::SyncSettings s, QString t)
    : settings(std::move(s)), token(std::move(t)), _script(std::move(script)) {
    // Goes through _script because the parameter has already been moved from.
    ++_script->runnersMade;
}

// A held operation notices the flag at its next 2 ms poll. The flag is not reset, so later
// operations of this runner also end as cancelled.
void ScriptedRunner::cancel() {
    _cancelled = true;
    ++_script->cancels;
}

QCoro::Task<bool> ScriptedRunner::enter(QString op, QString firm, QString detail) {
    auto script = _script;
    // "both" for firm "001" is logged as "both 001"; "clearLogs" has no firm, and trimming removes
    // the space left behind.
    script->calls << (op + QLatin1Char(' ') + firm +
                      (detail.isEmpty() ? QString() : QLatin1Char(' ') + detail))
                         .trimmed();
    const QString keyed = op + QLatin1Char('@') + firm;
    // A hold on "both" stops that operation for every firm, one on "both@001" for that firm only.
    // release() removes just the exact text it is given.
    while ((script->holds.contains(op) || script->holds.contains(keyed)) && !_cancelled) {
        script->waitingIn = op;
        co_await QCoro::sleepFor(2ms);
    }
    script->waitingIn.clear();
    // Checked before the scripted errors, so a cancelled runner reports the stop and not the
    // error.
    if (_cancelled) {
        co_return false;
    }
    for (const QString& key : {keyed, op}) {
        if (script->throws.contains(key)) {
            throw qor::SyncApiException(script->throws.value(key));
        }
    }
    co_return true;
}

QCoro::Task<qor::QorSyncResult> ScriptedRunner::stage(QString op, qor::SyncFirm firm, QString detail) {
    const QString local = firm.localFirm;
    if (!co_await enter(op, local, detail)) {
        co_return qor::QorSyncResult{.ok = false,
                                     .message = QStringLiteral("Sinhronizacija je zaustavljena.")};
    }
    const QString keyed = op + QLatin1Char('@') + local;
    if (_script->results.contains(keyed)) {
        co_return _script->results.value(keyed);
    }
    if (_script->results.contains(op)) {
        co_return _script->results.value(op);
    }
    co_return qor::QorSyncResult{.ok = true, .message = op + QStringLiteral(" OK")};
}

QCoro::Task<> ScriptedRunner::clearAllSyncLogs() {
    // The false that enter() gives after a cancel is not used here, so a cancelled call returns
    // normally.
    co_await enter(QStringLiteral("clearLogs"), QString());
}

QCoro::Task<QStringList> ScriptedRunner::pcSourceTableNames() {
    co_await enter(QStringLiteral("pcTables"), QString());
    // A copy: QCoro moves from an lvalue given to co_return.
    co_return QStringList(_script->pcTables);
}

QCoro::Task<QMap<QString, QString>> ScriptedRunner::fetchPcTablesDtLast(qor::FirmCall call,
                                                                        QStringList tables) {
    // The firm here is the server's firmId, not the local number, so a hold or error for one firm
    // is keyed "dtLast@" plus that id.
    co_await enter(QStringLiteral("dtLast"), call.firmId,
                   tables.join(QLatin1Char(',')) + QLatin1Char(' ') + call.year);
    QMap<QString, QString> stamps;
    for (const auto& table : tables) {
        stamps[table.toLower()] = QStringLiteral("00000000000000");
    }
    co_return stamps;
}

QCoro::Task<qor::QorSyncResult> ScriptedRunner::runStage(const qor::FirmStage& stage, qor::StageInput input) {
    QString op = QLatin1String(stage.key);
    if (!input.kind.isEmpty()) {
        op += QLatin1Char(':') + input.kind;
    }
    // The parameter stage hides the method of the same name, hence this->.
    return this->stage(op, input.firm, input.modules.join(QLatin1Char(',')));
}

qor::PageRunnerFactory scriptedRunners(std::shared_ptr<RunnerScript> script) {
    // The factory holds the script too, so the script lives at least as long as the factory and
    // counts add up across its runners.
    return [script](const qor::SyncSettings& settings, const QString& token) {
        return std::make_shared<ScriptedRunner>(script, settings, token);
    };
}

} // namespace qortest
