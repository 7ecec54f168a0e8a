#pragma once

#include "platform/app_api.h"

#include "page/sync_home_page.h"
#include "ui/screen_cost.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qor {

class FirmTable;

// The program's one screen: title bar with the actions, the information
// line, the firm table, the control row, the log panel and the message
// bar. Every value comes from the page on each stateChanged(); every
// control calls a page routine.
class QOR_APP_API MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Binds the screen to its page and draws it; before this the window
    // is an empty frame.
    void setPage(SyncHomePage* page);
    SyncHomePage* page() const { return _page; }

    // Redraws everything from the page.
    void refresh();

    // The transient message bar at the bottom.
    void showMessage(const QString& text);
    // How long a message stays; tests shorten it.
    void setMessageDuration(std::chrono::milliseconds duration) { _messageDuration = duration; }

    FirmTable* firmTable() const { return _firmTable; }

    // The information line for a page state.
    static QString informationLine(const PageView& page);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* _buildTitleBar();
    QWidget* _buildControlRow();
    QWidget* _buildLogPanel();
    void _placeMessageBar();
    void _refreshLog();
    void _holdLogPaint();
    void _onSignInClicked();
    void _onAutoStartClicked();
    void _onMainClicked();

    QPointer<SyncHomePage> _page;
    QPushButton* _signIn = nullptr;
    QPushButton* _settings = nullptr;
    QPushButton* _refreshFirms = nullptr;
    QPushButton* _autoStart = nullptr;
    QPushButton* _exit = nullptr;
    QLabel* _info = nullptr;
    FirmTable* _firmTable = nullptr;
    QLineEdit* _year = nullptr;
    QPushButton* _main = nullptr;
    QPushButton* _addFirm = nullptr;
    QCheckBox* _onlyActive = nullptr;
    QPushButton* _clearLog = nullptr;
    QPlainTextEdit* _log = nullptr;
    QFrame* _countdownDivider = nullptr;
    QLabel* _countdown = nullptr;
    QFrame* _messageBar = nullptr;
    QLabel* _messageText = nullptr;
    QTimer _messageTimer;
    std::chrono::milliseconds _messageDuration{4000};
    // How far the view has read the page's log: its clears, the entry
    // number after the last shown one and the character positions of the
    // first and the end, so that it drops and appends only what changed.
    quint64 _shownClears = 0;
    qint64 _shownEnd = 0;
    qint64 _shownFromChars = 0;
    qint64 _shownEndChars = 0;
    // Painting the log panel costs many times more than taking a line into
    // its document, so during a burst of lines it is painted at most once
    // per kLogPaintInterval.
    static constexpr int kLogPaintInterval = 50;
    QTimer _logPaintTimer;
    QElapsedTimer _logPaintedAt;
    QWidget* _body = nullptr;
    ScreenCost _cost;
    // Set while a host window's layout or paint event is handed on under
    // the screen timing (see eventFilter).
    bool _timingHostEvent = false;
};

} // namespace qor
