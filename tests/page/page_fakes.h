#pragma once

// Stand-ins for the desktop around the main page: they record every call
// and answer as the test scripted them. A dialog can also be held open
// until the test answers it, to look at the page while it waits.

#include "page/page_interfaces.h"
#include "page/page_runner.h"
#include "page/sync_home_page.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace qortest {

// Records "show", "hide", "focus", "skipTaskbar:1", "preventClose:1",
// "destroy", "initialize", "readyToShow"; throws on the operations named in
// `failOn` (by the name before ':').
class FakeWindow : public qor::WindowManager {
    Q_OBJECT
public:
    QStringList calls;
    QSet<QString> failOn;
    std::function<void()> readyCallback;
    std::optional<qor::WindowOptions> options;

    void initialize() override { record(QStringLiteral("initialize")); }
    void waitUntilReadyToShow(const qor::WindowOptions& o, std::function<void()> ready) override;
    void show() override { record(QStringLiteral("show")); }
    void hide() override { record(QStringLiteral("hide")); }
    void focus() override { record(QStringLiteral("focus")); }
    void setSkipTaskbar(bool skip) override { record(QStringLiteral("skipTaskbar:%1").arg(int(skip))); }
    void setPreventClose(bool prevent) override {
        record(QStringLiteral("preventClose:%1").arg(int(prevent)));
    }
    void destroy() override { record(QStringLiteral("destroy")); }
    bool isInFront() const override { return inFront; }

    void pressClose() { emit closeRequested(); }
    // The window is shown with the focus.
    bool inFront = false;

    // Every event of the desktop (window, tray, exit) in one order.
    std::shared_ptr<QStringList> journal;

private:
    void record(const QString& call);
};

class FakeTray : public qor::TrayIcon {
    Q_OBJECT
public:
    QStringList calls;
    QSet<QString> failOn;
    std::shared_ptr<QStringList> journal;

    void setIcon(const QString& path) override { record(QStringLiteral("icon:") + path); }
    void setToolTip(const QString& text) override { record(QStringLiteral("toolTip:") + text); }
    void setContextMenu(const QList<qor::TrayMenuEntry>& entries) override;
    void destroy() override { record(QStringLiteral("destroy")); }
    // Kept apart from `calls`: they follow every change of the page.
    void setStatus(const qor::TrayView& view) override { statuses << view; }
    void showBalloon(const qor::TrayBalloon& balloon) override { balloons << balloon; }
    QList<qor::TrayView> statuses;
    QList<qor::TrayBalloon> balloons;

    void press(qor::TrayIconEvent event) { emit iconEvent(event); }
    void clickMenu(int id) { emit menuItemClicked(id); }
    // The identifier of the entry with this key in the current menu.
    int idOf(const QString& key) const;

private:
    void record(const QString& call);
};

class FakeDialogs : public qor::PageDialogs {
public:
    // Answers in order; an empty queue answers "no" / no result.
    QList<bool> yesNoAnswers;
    QList<std::optional<qor::SyncLoginData>> loginResults;
    // When set, the sign-in dialog runs this instead (a real code flow).
    std::function<QCoro::Task<std::optional<qor::SyncLoginData>>(qor::SyncSettings, qor::SyncLoginData)>
        loginFlow;
    QList<std::optional<qor::SyncSettings>> settingsResults;
    // Fills the firm it is given; no result when empty.
    std::function<std::optional<qor::SyncFirm>(qor::SyncFirm)> fillFirm;

    // What the page asked.
    QList<qor::YesNoQuestion> questions;
    QList<qor::InformationMessage> informations;
    QList<qor::SyncLoginData> loginsOffered;
    QList<qor::SyncSettings> settingsOffered;
    QList<qor::SyncFirm> firmsOffered;

    // While set, a yes/no question stays open until answer() is called.
    bool holdQuestions = false;
    bool questionOpen() const { return _open; }
    void answer(bool yes) { _answer = yes; }

    QCoro::Task<bool> askYesNo(qor::YesNoQuestion question) override;
    QCoro::Task<> showInformation(qor::InformationMessage message) override;
    QCoro::Task<std::optional<qor::SyncLoginData>> login(qor::SyncSettings settings,
                                                         qor::SyncLoginData login) override;
    QCoro::Task<std::optional<qor::SyncSettings>> editSettings(qor::SyncSettings settings) override;
    QCoro::Task<std::optional<qor::SyncFirm>> editFirm(qor::SyncFirm firm) override;

private:
    bool _open = false;
    std::optional<bool> _answer;
};

class FakeMessageBar : public qor::MessageBar {
public:
    QStringList messages;
    void showMessage(const QString& text) override { messages << text; }
};

class FakeStartWithSystem : public qor::StartWithSystem {
public:
    QList<bool> calls;
    // Thrown as a plain error when set.
    std::optional<QString> failure;
    QCoro::Task<> setEnabled(bool enabled) override;
};

// What scripted runners answer and what they were asked. Shared by every
// runner a test's factory makes.
struct RunnerScript {
    // Results by operation, "export", "both", "eotp", "erac", "drafts:EOTP",
    // "drafts:ERAC", "fiscal", "documents"; a key with "@" + local firm
    // ("both@001") wins for that firm. Missing: ok with the message
    // "<op> OK".
    QMap<QString, qor::QorSyncResult> results;
    QStringList pcTables;
    // Operations (same keys, plus "clearLogs", "pcTables", "dtLast") that
    // throw; the value is the error's text.
    QMap<QString, QString> throws;
    // Operations that wait until released or cancelled, like a hanging
    // local program; a cancel makes them return the stopped result.
    QSet<QString> holds;
    void release(const QString& op) { holds.remove(op); }

    // "op firm [args]" for every call, in order.
    QStringList calls;
    int runnersMade = 0;
    int cancels = 0;
    // Set while some operation waits in a hold.
    QString waitingIn;
};

class ScriptedRunner : public qor::PageRunner {
public:
    ScriptedRunner(std::shared_ptr<RunnerScript> script, qor::SyncSettings settings, QString token);

    void cancel() override;
    bool cancelled() const override { return _cancelled; }
    QCoro::Task<> clearAllSyncLogs() override;
    QCoro::Task<QStringList> pcSourceTableNames() override;
    QCoro::Task<QMap<QString, QString>> fetchPcTablesDtLast(qor::FirmCall call, QStringList tables) override;
    // Records "<key>[:<kind>] <firm> [<modules>]" and answers from the script.
    QCoro::Task<qor::QorSyncResult> runStage(const qor::FirmStage& stage, qor::StageInput input) override;

    qor::SyncSettings settings;
    QString token;

private:
    // Records the call, waits in a hold, throws when scripted; false when a
    // cancel ended the hold.
    QCoro::Task<bool> enter(QString op, QString firm, QString detail = QString());
    QCoro::Task<qor::QorSyncResult> stage(QString op, qor::SyncFirm firm, QString detail = QString());

    std::shared_ptr<RunnerScript> _script;
    bool _cancelled = false;
};

qor::PageRunnerFactory scriptedRunners(std::shared_ptr<RunnerScript> script);

} // namespace qortest
