/*
 * Builds the window around one sync page and redraws it from that page's view: a title bar, an
 * information line, the firm table, a control row, a log panel and a floating message bar. Clicks
 * go out to page routines, some of them started detached, and the results come back as page
 * signals that setPage() connects. A state change redraws everything through refresh(), while a
 * new log line or a changed firm takes a shorter path. The log view is edited in step with the
 * page's log by four counters, so those must change together with the view's text.
 */
#include "ui/main_window.h"

#include "core/async.h"
#include "page/desktop_shell.h"
#include "platform/system_info.h"
#include "ui/firm_table.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QVBoxLayout>
#include <optional>

namespace qor {

namespace {

// The path is built from the executable's folder, not the working directory, so assets are found
// wherever the program is started from.
QString assetPath(const QString& name) {
    return QFileInfo(systemInfo().executablePath()).absolutePath() + QStringLiteral("/data/assets/") + name;
}

// The button comes back without a parent; adding it to a layout gives it one. Auto-default is off
// so that Enter, pressed elsewhere in a surrounding dialog, doesn't click it.
QPushButton* actionButton(const QString& name, const QString& text = QString()) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

// refresh() calls this on every page state change, so an unchanged text costs one comparison and
// asks for no new size hint or layout.
void setTextIfChanged(QAbstractButton* button, const QString& text) {
    if (button->text() != text) {
        button->setText(text);
    }
}

void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
    }
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    // The logging category is read once, here: switching it on later installs no filter for a
    // window that already exists.
    if (parent && lcUiCost().isDebugEnabled()) {
        // Inside a host window, the paints of the whole window (this one
        // included) go to the host's top-level window, not to event() here.
        parent->window()->installEventFilter(this);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_buildTitleBar());

    _body = new QWidget;
    auto* body = new QVBoxLayout(_body);
    body->setContentsMargins(16, 10, 16, 12);
    body->setSpacing(8);
    _info = new QLabel;
    _info->setObjectName(QStringLiteral("informationLine"));
    _info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _info->setWordWrap(true);
    body->addWidget(_info);
    // It holds index 1 of the body, between the information line at 0 and the control row at 2,
    // which is where setPage() inserts the firm table.
    body->addWidget(new QWidget, 0); // placeholder for the table until a page is bound
    body->addWidget(_buildControlRow());
    body->addWidget(_buildLogPanel());
    layout->addWidget(_body, 1);

    // The bar is a child of the window but in none of its layouts, so it can float over the other
    // widgets. Its size and position therefore have to be set by hand in _placeMessageBar().
    _messageBar = new QFrame(this);
    _messageBar->setObjectName(QStringLiteral("messageBar"));
    styleMessageBar(_messageBar);
    auto* barLayout = new QHBoxLayout(_messageBar);
    barLayout->setContentsMargins(16, 10, 16, 10);
    _messageText = new QLabel;
    _messageText->setObjectName(QStringLiteral("messageText"));
    _messageText->setWordWrap(true);
    barLayout->addWidget(_messageText);
    _messageBar->hide();
    _messageTimer.setSingleShot(true);
    connect(&_messageTimer, &QTimer::timeout, _messageBar, &QWidget::hide);
}

QWidget* MainWindow::_buildTitleBar() {
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("titleBar"));
    // A style rule, not a palette: the buttons keep the window's outline.
    bar->setStyleSheet(QStringLiteral("QFrame#titleBar { background: #eceff1; }"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(10);

    auto* logo = new QLabel;
    logo->setObjectName(QStringLiteral("logo"));
    logo->setFixedSize(108, 48);
    logo->setAlignment(Qt::AlignCenter);
    const QPixmap picture(assetPath(QStringLiteral("ruv_logo.png")));
    // Without a readable picture the label stays empty but keeps its fixed 108 x 48 box, so the
    // title doesn't move.
    if (!picture.isNull()) {
        // Fitted into the box in device pixels, so it stays sharp on a
        // scaled display.
        const qreal ratio = logo->devicePixelRatioF();
        // With a ratio of 2 the limit is 216 x 96 pixels: a 400 x 100 picture becomes 216 x 54,
        // and the ratio set on it below makes it take 108 x 27 on screen. Without that ratio it
        // would be laid out at twice the size.
        QPixmap fitted =
            picture.scaled(QSize(108, 48) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        fitted.setDevicePixelRatio(ratio);
        logo->setPixmap(fitted);
    }
    row->addWidget(logo);

    auto* title = new QLabel(QStringLiteral("QOR Sync Manager"));
    title->setObjectName(QStringLiteral("title"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setBold(true);
    title->setFont(titleFont);
    row->addWidget(title);

    auto* version = new QLabel(QStringLiteral("ver.") + kAppVersion);
    version->setObjectName(QStringLiteral("version"));
    mute(version);
    QFont small = version->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    version->setFont(small);
    row->addWidget(version, 0, Qt::AlignBottom);
    row->addStretch(1);

    // This button and the autostart one get no text here because theirs depends on the page's
    // state; refresh() sets it, also while no page is bound.
    _signIn = actionButton(QStringLiteral("signIn"));
    _settings = actionButton(QStringLiteral("settings"), QStringLiteral("Podešavanja"));
    _refreshFirms = actionButton(QStringLiteral("refreshFirms"), QStringLiteral("Osveži firme"));
    _autoStart = actionButton(QStringLiteral("autoStart"));
    _exit = actionButton(QStringLiteral("exit"), QStringLiteral("Izlaz"));
    for (QPushButton* b : {_signIn, _settings, _refreshFirms, _autoStart, _exit}) {
        row->addWidget(b);
    }
    connect(_signIn, &QPushButton::clicked, this, &MainWindow::_onSignInClicked);
    connect(_settings, &QPushButton::clicked, this, [this] {
        if (_page) {
            startDetached(_page->_openSettings(), "settings");
        }
    });
    connect(_refreshFirms, &QPushButton::clicked, this, [this] {
        if (_page) {
            startDetached(_page->_refreshFirmsFromWeb(), "firm refresh");
        }
    });
    connect(_autoStart, &QPushButton::clicked, this, &MainWindow::_onAutoStartClicked);
    connect(_exit, &QPushButton::clicked, this, [this] {
        if (_page) {
            startDetached(_page->_requestExit(), "exit request");
        }
    });
    return bar;
}

QWidget* MainWindow::_buildControlRow() {
    auto* rowWidget = new QWidget;
    rowWidget->setObjectName(QStringLiteral("controlRow"));
    rowWidget->setFixedHeight(48);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);

    auto* yearLabel = new QLabel(QStringLiteral("Godina"));
    yearLabel->setObjectName(QStringLiteral("yearLabel"));
    _year = new QLineEdit;
    _year->setObjectName(QStringLiteral("year"));
    _year->setFixedWidth(160);
    _year->setInputMethodHints(Qt::ImhDigitsOnly);
    yearLabel->setBuddy(_year);
    // textEdited comes from the user's typing and not from setText(), so the year that refresh()
    // writes into the field isn't sent back to the page.
    connect(_year, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (_page) {
            _page->_setYearText(text);
        }
    });
    row->addWidget(yearLabel);
    row->addWidget(_year);
    row->addStretch(1);

    _main = actionButton(QStringLiteral("main"));
    emphasise(_main);
    _main->setMinimumWidth(180);
    connect(_main, &QPushButton::clicked, this, &MainWindow::_onMainClicked);
    row->addWidget(_main);
    row->addStretch(1);

    _addFirm = actionButton(QStringLiteral("addFirm"), QStringLiteral("Dodaj firmu"));
    connect(_addFirm, &QPushButton::clicked, this, [this] {
        if (_page) {
            startDetached(_page->_addFirm(), "add firm");
        }
    });
    row->addWidget(_addFirm);
    row->addSpacing(12);
    _onlyActive = new QCheckBox(QStringLiteral("Prikaži samo aktivne"));
    _onlyActive->setObjectName(QStringLiteral("onlyActive"));
    // clicked, unlike toggled, isn't emitted by setChecked(), so refresh() can correct the box
    // without calling the page again.
    connect(_onlyActive, &QCheckBox::clicked, this, [this](bool checked) {
        if (_page) {
            _page->_setShowOnlyActive(checked);
        }
        // Reads the value back from the page, so the box shows what the page holds even if that
        // differs from the click, and the table is brought up to date at once.
        refresh();
    });
    row->addWidget(_onlyActive);
    return rowWidget;
}

QWidget* MainWindow::_buildLogPanel() {
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("logPanel"));
    styleLogPanel(panel);
    panel->setFixedHeight(180);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(10, 6, 10, 8);
    column->setSpacing(4);

    auto* top = new QHBoxLayout;
    top->addStretch(1);
    _clearLog = actionButton(QStringLiteral("clearLog"), QStringLiteral("Obriši log"));
    // The desktop theme's icon is used where there is one, else the trash icon of the widget
    // style.
    _clearLog->setIcon(
        QIcon::fromTheme(QStringLiteral("edit-delete"), style()->standardIcon(QStyle::SP_TrashIcon)));
    _clearLog->setFlat(true);
    connect(_clearLog, &QPushButton::clicked, this, [this] {
        if (_page) {
            _page->_clearLog();
        }
    });
    top->addWidget(_clearLog);
    column->addLayout(top);

    _log = new QPlainTextEdit;
    _log->setObjectName(QStringLiteral("log"));
    _log->setReadOnly(true);
    _log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _log->setFont(logFont());
    _log->setFrameShape(QFrame::NoFrame);
    _log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _log->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Nobody undoes a read-only log; each appended line would otherwise
    // stay on the undo stack for the life of the program.
    _log->setUndoRedoEnabled(false);
    column->addWidget(_log, 1);
    _logPaintTimer.setSingleShot(true);
    // Ends a pause begun by _holdLogPaint(). Enabling updates schedules one repaint that shows all
    // lines added meanwhile, and restarting the clock makes the next interval count from this
    // paint.
    connect(&_logPaintTimer, &QTimer::timeout, this, [this] {
        ScreenCost::Scope cost(_cost);
        _log->setUpdatesEnabled(true);
        _logPaintedAt.start();
    });

    _countdownDivider = new QFrame;
    _countdownDivider->setFrameShape(QFrame::HLine);
    _countdownDivider->setFrameShadow(QFrame::Plain);
    _countdownDivider->setStyleSheet(QStringLiteral("color: #cfd8dc;"));
    column->addWidget(_countdownDivider);
    _countdown = new QLabel;
    _countdown->setObjectName(QStringLiteral("countdown"));
    _countdown->setFont(logFont());
    column->addWidget(_countdown);
    return panel;
}

// Moves the window to another page. The old page's signals are cut first, so nothing it emits
// later can redraw this window, and the closing refresh() draws the new page's state.
void MainWindow::setPage(SyncHomePage* page) {
    if (_page) {
        disconnect(_page, nullptr, this, nullptr);
    }
    _page = page;
    // Another page's log: the view starts again from nothing.
    _log->clear();
    // These counters describe what the view holds, so they go to zero with its text. If the new
    // page's log has been cleared before, its clear count differs from 0 and _refreshLog() loads
    // the whole text.
    _shownClears = 0;
    _shownEnd = 0;
    _shownFromChars = 0;
    _shownEndChars = 0;
    // The cast holds because the constructor gives _body a QVBoxLayout.
    auto* body = static_cast<QVBoxLayout*>(_body->layout());
    if (_firmTable) {
        body->removeWidget(_firmTable);
        delete _firmTable;
        _firmTable = nullptr;
    } else if (QLayoutItem* placeholder = body->takeAt(1)) {
        delete placeholder->widget();
        delete placeholder;
    }
    if (page) {
        _firmTable = new FirmTable(page);
        // The stretch of 1 gives the table the spare height; the control row and the log panel
        // have fixed heights.
        body->insertWidget(1, _firmTable, 1);
        connect(page, &SyncHomePage::stateChanged, this, &MainWindow::refresh);
        // The text goes in first and the painting is held afterwards, so a held view already
        // contains the line. A full refresh() is avoided here, since log lines can come quickly
        // and the table doesn't depend on them.
        connect(page, &SyncHomePage::logAppended, this, [this] {
            ScreenCost::Scope cost(_cost);
            _refreshLog();
            _clearLog->setEnabled(!_page->view().log().isEmpty());
            _holdLogPaint();
        });
        connect(page, &SyncHomePage::firmChanged, this, [this](const SyncFirm* firm) {
            ScreenCost::Scope cost(_cost);
            if (_firmTable) {
                _firmTable->refreshFirm(firm);
            }
        });
        // Scrolling is a separate request from the page because appending alone leaves the reader
        // where they were.
        connect(page, &SyncHomePage::logScrollRequested, this, [this] {
            ScreenCost::Scope cost(_cost);
            QScrollBar* bar = _log->verticalScrollBar();
            bar->setValue(bar->maximum());
        });
    }
    refresh();
}

// A name or PIB made only of blanks is left out with its label: user 12 with no name and PIB 555
// gives "Korisnik: 12    PIB: 555". Of the token, the line tells just whether there is one, not
// its text.
QString MainWindow::informationLine(const PageView& page) {
    QString line = QStringLiteral("Server: ") + page.settings().serverUrl + QStringLiteral("    Korisnik: ") +
                   page.loginData().userId;
    if (!page.webUserName().trimmed().isEmpty()) {
        line += QStringLiteral(" - ") + page.webUserName();
    }
    if (!page.webUserPib().trimmed().isEmpty()) {
        line += QStringLiteral("    PIB: ") + page.webUserPib();
    }
    line += QStringLiteral("    RUV: ") + page.settings().normalizedRuvPath() +
            QStringLiteral("    Token: ") +
            (page.loginData().hasToken() ? QStringLiteral("OK") : QStringLiteral("nije prijavljen"));
    return line;
}

// Works from the page's view alone, so it can be called at any time and repeated without harm. The
// loop first sets all the controls to whether a page is bound; the rules further down then narrow
// that for single controls, so they must come after it.
void MainWindow::refresh() {
    ScreenCost::Scope cost(_cost);
    const bool bound = _page;
    for (QWidget* w : std::initializer_list<QWidget*>{_signIn, _settings, _refreshFirms, _autoStart, _year,
                                                      _main, _addFirm, _onlyActive, _clearLog}) {
        w->setEnabled(bound);
    }
    // Returns before the page is read, leaving the disabled buttons with neutral texts.
    if (!bound) {
        setTextIfChanged(_signIn, QStringLiteral("Prijava"));
        setTextIfChanged(_autoStart, QStringLiteral("AutoStart"));
        setTextIfChanged(_main, QStringLiteral("Sinhronizacija"));
        _countdownDivider->hide();
        _countdown->hide();
        return;
    }
    const PageView page = _page->view();
    const bool ready = page.deviceReadyForSync();

    const bool signedIn = page.signedIn();
    setTextIfChanged(_signIn, signedIn ? QStringLiteral("Odjava") : QStringLiteral("Prijava"));
    // Signing out is allowed while the page is busy, unless a logout is already running; signing
    // in has to wait until the page is idle.
    _signIn->setEnabled(signedIn ? !page.logoutInProgress() : !page.busy());
    _settings->setEnabled(!page.busy());
    _refreshFirms->setEnabled(!page.busy());

    setTextIfChanged(_autoStart, page.autoStartPending()
                                     ? QStringLiteral("AutoStart (%1)").arg(page.autoStartRemaining())
                                     : QStringLiteral("AutoStart"));
    // A pending countdown can be cancelled even while the page is busy, but a new one can't be
    // started then. An autoStartSeconds of 0 or less keeps the button disabled.
    const bool autoStartPossible = ready && !page.autoRunning() && page.settings().autoStartSeconds > 0;
    _autoStart->setEnabled(autoStartPossible && (page.autoStartPending() || !page.busy()));

    setTextIfChanged(_info, informationLine(page));

    // Setting the text would move the cursor to the end, so a field that already agrees with the
    // page is left alone while the user types.
    if (_year->text() != page.yearText()) {
        _year->setText(page.yearText());
    }
    _year->setEnabled(!page.autoRunning() && !page.busy());
    // During automatic work the button stops it and stays enabled even in the middle of a
    // synchronisation.
    if (page.autoRunning()) {
        setTextIfChanged(_main, QStringLiteral("Zaustavi rad"));
        _main->setEnabled(true);
    } else {
        setTextIfChanged(_main, QStringLiteral("Sinhronizacija"));
        _main->setEnabled(!page.busy() && ready);
    }
    _addFirm->setEnabled(!page.busy());
    if (_onlyActive->isChecked() != page.showOnlyActive()) {
        _onlyActive->setChecked(page.showOnlyActive());
    }

    _refreshLog();
    _clearLog->setEnabled(!page.log().isEmpty());
    _countdownDivider->setVisible(page.autoRunning());
    _countdown->setVisible(page.autoRunning());
    if (page.autoRunning()) {
        setTextIfChanged(
            _countdown,
            page.busy()
                ? QStringLiteral("Sinhronizacija je u toku...")
                : QStringLiteral("Ponovna sinhronizacija za %1 sekundi.").arg(page.repeatRemaining()));
    }
    if (_firmTable) {
        _firmTable->refresh();
    }
    _cost.pageBusy(page.busy());
}

// Brings the view in line with the page's log by the smallest edit: it cuts what was dropped at
// the front and appends what is new at the end. When the counters show that the view can't be a
// continuation of the log, it sets the whole text instead.
void MainWindow::_refreshLog() {
    const LogLines& log = _page->view().log();
    const bool follows = _shownClears == log.clears() && _shownEnd <= log.endNumber() &&
                         _shownEndChars <= log.endChars() && _shownFromChars <= log.droppedChars() &&
                         _shownEnd >= log.firstNumber();
    if (!follows) {
        _log->setPlainText(log.text());
    } else {
        if (log.droppedChars() > _shownFromChars) {
            // The page dropped its oldest block: so does the view, in one edit.
            QTextCursor cursor(_log->document());
            // The cursor starts at position 0, so this selects the front of the document. If the
            // view starts at character 1000 of the log and 1400 are now dropped, 400 go. This
            // needs droppedChars() to count a line break as one character, as the document does.
            cursor.setPosition(static_cast<int>(log.droppedChars() - _shownFromChars),
                               QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        if (log.endNumber() > _shownEnd) {
            // Appending keeps the reader's selection and scroll position.
            QTextCursor cursor(_log->document());
            cursor.movePosition(QTextCursor::End);
            // The text goes in as it is, with no line break added here, so textFrom() has to
            // supply the breaks.
            cursor.insertText(log.textFrom(_shownEnd));
        }
    }
    // Recorded after either path, so the next call starts from what the view now holds.
    _shownClears = log.clears();
    _shownEnd = log.endNumber();
    _shownFromChars = log.droppedChars();
    _shownEndChars = log.endChars();
}

// Limits how often a stream of log lines repaints the view. While the timer runs, further lines
// need nothing more, because its single repaint will show them too.
void MainWindow::_holdLogPaint() {
    if (_logPaintTimer.isActive()) {
        return;
    }
    // The clock is invalid until its first start, so the very first line is painted without
    // waiting.
    if (!_logPaintedAt.isValid() || _logPaintedAt.elapsed() >= kLogPaintInterval) {
        // The first line after a pause is painted when the event loop next
        // runs, as before.
        _logPaintedAt.start();
        return;
    }
    // The document has the line already; only its painting waits.
    _log->setUpdatesEnabled(false);
    // Waits for the rest of the interval: with an interval of 100 ms and the last paint 30 ms ago,
    // the view is painted again in 70 ms.
    _logPaintTimer.start(kLogPaintInterval - static_cast<int>(_logPaintedAt.elapsed()));
}

void MainWindow::_onSignInClicked() {
    if (!_page) {
        return;
    }
    if (_page->view().signedIn()) {
        startDetached(_page->_logout(), "logout");
    } else {
        startDetached(_page->_login(), "login");
    }
}

// Tests the same conditions as refresh() against the page's present state, which may have moved on
// since the button was last drawn. Cancelling comes before the busy test, so a pending start can
// be stopped at any time.
void MainWindow::_onAutoStartClicked() {
    if (!_page) {
        return;
    }
    const PageView page = _page->view();
    if (!page.deviceReadyForSync() || page.autoRunning() || page.settings().autoStartSeconds <= 0) {
        return;
    }
    if (page.autoStartPending()) {
        _page->_cancelAutoStart();
    } else if (!page.busy()) {
        _page->_scheduleAutoStart();
    }
}

// Stopping is tried first and doesn't depend on busy; starting needs an idle page and a ready
// device, as in refresh().
void MainWindow::_onMainClicked() {
    if (!_page) {
        return;
    }
    const PageView page = _page->view();
    if (page.autoRunning()) {
        _page->_stopAuto();
    } else if (!page.busy() && page.deviceReadyForSync()) {
        _page->_startAuto();
    }
}

// The text must be set before placing, since the bar's height follows from it. A message shown
// while another is up replaces it and restarts the timer, so it gets the full duration.
void MainWindow::showMessage(const QString& text) {
    _messageText->setText(text);
    _placeMessageBar();
    _messageBar->show();
    _messageBar->raise();
    _messageTimer.start(_messageDuration);
}

// The width is fixed before adjustSize() because the height of the wrapped text depends on it. A
// window 1000 wide gives min(968, 720) = 720 and a left edge at 140; one 200 wide gives 168,
// raised to 200, and a left edge at 0.
void MainWindow::_placeMessageBar() {
    const int width = std::min(this->width() - 32, 720);
    _messageBar->setFixedWidth(std::max(width, 200));
    _messageBar->adjustSize();
    _messageBar->move((this->width() - _messageBar->width()) / 2,
                      this->height() - _messageBar->height() - 16);
}

bool MainWindow::event(QEvent* event) {
    // Layout and painting of the whole window happen here.
    std::optional<ScreenCost::Scope> cost;
    if (event->type() == QEvent::UpdateRequest || event->type() == QEvent::LayoutRequest) {
        cost.emplace(_cost);
    }
    return QWidget::event(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only installed with the screen timing on. A filter sees an event only
    // before it is handled, so the host's layout and paint events are handed
    // on from here, inside the timing, and the original is taken.
    const bool layoutOrPaint =
        event->type() == QEvent::UpdateRequest || event->type() == QEvent::LayoutRequest;
    // sendEvent() below passes through this filter again; the flag lets that second pass reach the
    // widget instead of looping without end. Layout or paint events nested inside it also pass,
    // already covered by the running scope.
    if (!layoutOrPaint || _timingHostEvent || !watched->isWidgetType()) {
        return QWidget::eventFilter(watched, event);
    }
    ScreenCost::Scope cost(_cost);
    _timingHostEvent = true;
    QCoreApplication::sendEvent(watched, event);
    _timingHostEvent = false;
    // The event has been handled by the call above, so returning true keeps the widget from
    // getting it a second time.
    return true;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A hidden bar can be skipped, as showMessage() places it anew before showing it.
    if (_messageBar->isVisible()) {
        _placeMessageBar();
    }
}

} // namespace qor
