#include "ui/qt_desktop.h"

#include "platform/errors.h"
#include "ui/dialog_support.h"
#include "ui/firm_edit_dialog.h"
#include "ui/login_dialog.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"
#include "ui/windows_autostart.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace qor {

// ---- window ----------------------------------------------------------------

QtWindowManager::QtWindowManager(QWidget* window, QObject* parent) : WindowManager(parent), _window(window) {
    // The filter sees the window's events before the window does, which lets eventFilter() hold
    // back a close without a window class of its own.
    _window->installEventFilter(this);
}

QtWindowManager::~QtWindowManager() {
    if (_window) {
        _window->removeEventFilter(this);
    }
}

// Nothing is left to do here; the constructor already has the window and its filter.
void QtWindowManager::initialize() {}

// Returns at once, in spite of its name. Size, place and state are set now, while the callback is
// kept until markContentReady() has been called too.
void QtWindowManager::waitUntilReadyToShow(const WindowOptions& options, std::function<void()> ready) {
    if (_window) {
        _window->resize(options.size);
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        // screenAt() gives null when the pointer is on no screen; the primary one then stands in.
        if (!screen) {
            screen = QGuiApplication::primaryScreen();
        }
        if (screen && options.centerOnPointerScreen) {
            // The available area leaves out the taskbar. For an area of 1920 x 1040 at the origin
            // and a window of 1000 x 700, the top left corner becomes (460, 170).
            const QRect area = screen->availableGeometry();
            QRect frame(QPoint(), options.size);
            frame.moveCenter(area.center());
            _window->move(frame.topLeft());
        }
        _window->setWindowState(options.fullScreen ? Qt::WindowFullScreen : Qt::WindowNoState);
    }
    _ready = std::move(ready);
    _runReadyIfDue();
}

void QtWindowManager::markContentReady() {
    _contentReady = true;
    _runReadyIfDue();
}

// Called from both sides, since the callback and the content may come in either order; the first
// call finds one of them missing and does nothing.
void QtWindowManager::_runReadyIfDue() {
    if (!_contentReady || !_ready) {
        return;
    }
    // The callback runs from the event loop, after the caller has returned. Taking it out of
    // _ready makes it run once even if two timers were queued. With this object as context, the
    // timer is dropped when the manager is gone.
    QTimer::singleShot(0, this, [this] {
        if (auto ready = std::exchange(_ready, nullptr)) {
            ready();
        }
    });
}

void QtWindowManager::show() {
    if (_window && !_destroyed) {
        _window->show();
        // show() alone leaves a minimised window minimised.
        if (_window->isMinimized()) {
            _window->showNormal();
        }
    }
}

void QtWindowManager::hide() {
    if (!_window) {
        return;
    }
    // With neither a tray icon nor a taskbar button, a hidden window could not be brought back. If
    // no tray check was set, the window is simply hidden.
    if (_trayVisible && !_trayVisible()) {
        _window->showMinimized();
        return;
    }
    _window->hide();
}

void QtWindowManager::focus() {
    if (_window) {
        _window->raise();
        _window->activateWindow();
    }
}

void QtWindowManager::setSkipTaskbar(bool skip) {
    // The same rule as in hide(): the taskbar button stays as long as the tray shows no icon.
    if (skip && _trayVisible && !_trayVisible()) {
        skip = false;
    }
    _skipTaskbar = skip;
    if (!_window || _window->testAttribute(Qt::WA_DontShowOnScreen)) {
        return;
    }
    // A tool window has no taskbar button. Changing the flag hides a shown
    // window, so it is shown again where it was.
    if (_window->windowFlags().testFlag(Qt::Tool) != skip) {
        const bool visible = _window->isVisible();
        _window->setWindowFlag(Qt::Tool, skip);
        if (visible) {
            _window->show();
        }
    }
}

void QtWindowManager::setPreventClose(bool prevent) {
    _preventClose = prevent;
}

void QtWindowManager::destroy() {
    if (!_window) {
        throw PlatformError(PlatformError::Kind::FileSystem, QStringLiteral("the window is already gone"));
    }
    // The window object belongs to the application root, which deletes it
    // when the event loop has ended; here it leaves the screen for good.
    _preventClose = false;
    // From here on show() does nothing and isInFront() is false, although the window object still
    // exists.
    _destroyed = true;
    _window->hide();
}

bool QtWindowManager::isInFront() const {
    return _window && !_destroyed && _window->isVisible() && !_window->isMinimized() &&
           _window->isActiveWindow();
}

// While closing is prevented, the event is ignored and goes no further, and closeRequested()
// leaves the decision to the listener. Otherwise the window closes in the usual way.
bool QtWindowManager::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && event->type() == QEvent::Close && _preventClose) {
        event->ignore();
        emit closeRequested();
        return true;
    }
    return WindowManager::eventFilter(watched, event);
}

// ---- tray ------------------------------------------------------------------

QtTrayIcon::QtTrayIcon(QObject* parent) : TrayIcon(parent), _icon(new QSystemTrayIcon(this)) {
    // Only a plain click and a context request are passed on; double and middle clicks are
    // dropped.
    connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            emit iconEvent(TrayIconEvent::LeftPressed);
        } else if (reason == QSystemTrayIcon::Context) {
            emit iconEvent(TrayIconEvent::RightPressed);
        }
    });
}

QtTrayIcon::~QtTrayIcon() {
    // The menu has no parent and QSystemTrayIcon does not take ownership of it, so it is deleted
    // here.
    delete _menu;
}

// Checks the picture before changing anything, so the previous icon stays when this throws.
void QtTrayIcon::setIcon(const QString& path) {
    if (!_icon) {
        throw PlatformError(PlatformError::Kind::FileSystem, QStringLiteral("the tray icon is gone"));
    }
    const QIcon icon(path);
    // A QIcon made from a missing file need not be null, hence the test of the file and of the
    // sizes read from it.
    if (!QFileInfo::exists(path) || icon.availableSizes().isEmpty()) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            QStringLiteral("no tray icon picture at ") + path);
    }
    // Kept without the badge, so that setStatus() can switch the warning on and off from a clean
    // picture.
    _plainIcon = icon;
    _icon->setIcon(_warning ? withWarningBadge(icon) : icon);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        _icon->show();
    }
}

// The window manager's tray check ends here; the answer decides between hiding and minimising.
bool QtTrayIcon::isShown() const {
    return _icon && _icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayIcon::setToolTip(const QString& text) {
    if (_icon) {
        _icon->setToolTip(text);
    }
}

void QtTrayIcon::setContextMenu(const QList<TrayMenuEntry>& entries) {
    if (!_icon) {
        throw PlatformError(PlatformError::Kind::FileSystem, QStringLiteral("the tray icon is gone"));
    }
    auto* menu = new QMenu;
    for (const TrayMenuEntry& entry : entries) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(entry.label);
        action->setEnabled(entry.enabled);
        action->setData(entry.key);
        // The lambda needs a copy of the number: the loop's reference is gone by the time of a
        // click.
        const int id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] { emit menuItemClicked(id); });
    }
    // The new menu is set before the old one is deleted, so the icon never holds a deleted menu.
    _icon->setContextMenu(menu);
    delete _menu;
    _menu = menu;
}

void QtTrayIcon::setStatus(const TrayView& view) {
    if (!_icon) {
        return;
    }
    _icon->setToolTip(view.toolTip);
    // The badge is drawn only when the warning changes. Without a picture yet, the flag is just
    // remembered and setIcon() applies it later.
    if (view.warning != _warning) {
        _warning = view.warning;
        if (!_plainIcon.isNull()) {
            _icon->setIcon(_warning ? withWarningBadge(_plainIcon) : _plainIcon);
        }
    }
}

void QtTrayIcon::showBalloon(const TrayBalloon& balloon) {
    // A balloon that cannot be shown is dropped without an error.
    if (!_icon || !isShown() || !QSystemTrayIcon::supportsMessages()) {
        return;
    }
    _icon->showMessage(balloon.title, balloon.text,
                       balloon.warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, 10000);
}

// Draws the badge separately for each size the icon offers, so it is not a scaled copy. Sizes that
// give no pixmap are skipped.
QIcon QtTrayIcon::withWarningBadge(const QIcon& icon) {
    QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty()) {
        sizes = {QSize(16, 16), QSize(32, 32)};
    }
    QIcon badged;
    for (const QSize& size : std::as_const(sizes)) {
        QPixmap pixmap = icon.pixmap(size);
        if (pixmap.isNull()) {
            continue;
        }
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The badge takes 55% of the shorter side, but at least 6 pixels. At 16 x 16 that is 8.8,
        // placed from 7.2 to 16 in both directions; at 10 x 10 the 5.5 is raised to 6.
        const qreal side = std::max<qreal>(6, std::min(size.width(), size.height()) * 0.55);
        const QRectF mark(size.width() - side, size.height() - side, side, side);
        painter.setPen(QPen(Qt::white, std::max<qreal>(1, side / 10)));
        painter.setBrush(QColor(0xd3, 0x2f, 0x2f));
        painter.drawEllipse(mark.adjusted(0.5, 0.5, -0.5, -0.5));
        // The exclamation mark: a bar and a dot.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        const qreal bar = side / 7;
        // The bar runs from 20% to 58% of the badge's height and the dot is centred at 75%. For a
        // side of 8.8 that is about 1.8 to 5.1, and 6.6.
        painter.drawRect(QRectF(mark.center().x() - bar / 2, mark.top() + side * 0.2, bar, side * 0.38));
        painter.drawEllipse(QPointF(mark.center().x(), mark.top() + side * 0.75), bar * 0.7, bar * 0.7);
        // Painting has to be finished before the pixmap is handed to the icon.
        painter.end();
        badged.addPixmap(pixmap);
    }
    return badged;
}

// Afterwards setIcon() and setContextMenu() throw, while the tooltip, status and balloon calls do
// nothing. A second call has no effect.
void QtTrayIcon::destroy() {
    if (_icon) {
        _icon->hide();
        delete _icon;
        _icon = nullptr;
    }
}

// ---- dialogs ---------------------------------------------------------------

namespace {

// A small modal dialog: title, text and a row of buttons, the last one
// emphasised. With two buttons Return presses the first, harmless one.
// Completes with the index of the button pressed, or -1 when it was closed
// another way.
QCoro::Task<int> askWithButtons(QWidget* parent, QString title, QString text, QStringList labels) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("questionDialog"));
    dialog->setWindowTitle(title);
    QBoxLayout* layout = nullptr;
    dialogColumn(dialog, 420, &layout);
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("questionText"));
    label->setWordWrap(true);
    layout->addWidget(label);
    auto chosen = std::make_shared<int>(-1);
    QList<QPushButton*> buttons;
    for (int i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(labels[i]);
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, chosen, i] {
            *chosen = i;
            dialog->accept();
        });
        buttons.append(button);
    }
    if (buttons.size() == 2) {
        addButtonRow(layout, buttons[0], buttons[1], ReturnPresses::Plain);
    } else if (buttons.size() == 1) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        emphasise(buttons[0]);
        buttons[0]->setDefault(true);
        row->addWidget(buttons[0]);
        layout->addSpacing(8);
        layout->addLayout(row);
    }
    co_await openAndWait(dialog);
    if (dialog) {
        dialog->deleteLater();
    }
    co_return *chosen;
}

} // namespace

QtPageDialogs::QtPageDialogs(QWidget* parent) : _parent(parent) {}

QCoro::Task<bool> QtPageDialogs::askYesNo(YesNoQuestion question) {
    const QStringList labels{question.noLabel, question.yesLabel};
    const int chosen = co_await askWithButtons(_parent, question.title, question.text, labels);
    // "No" is index 0 and "yes" index 1. Closing the dialog another way gives -1, which counts as
    // no.
    co_return chosen == 1;
}

QCoro::Task<> QtPageDialogs::showInformation(InformationMessage message) {
    const QStringList labels{message.buttonLabel};
    // The index is of no interest here: pressing the button and closing the dialog mean the same.
    co_await askWithButtons(_parent, message.title, message.text, labels);
}

// Like the two below, takes its data by value and moves it on, so the caller need not keep it
// alive while the dialog is open.
QCoro::Task<std::optional<SyncLoginData>> QtPageDialogs::login(SyncSettings settings, SyncLoginData login) {
    co_return co_await LoginDialog::ask(_parent, std::move(settings), std::move(login));
}

QCoro::Task<std::optional<SyncSettings>> QtPageDialogs::editSettings(SyncSettings settings) {
    co_return co_await SettingsDialog::ask(_parent, std::move(settings));
}

QCoro::Task<std::optional<SyncFirm>> QtPageDialogs::editFirm(SyncFirm firm) {
    co_return co_await FirmEditDialog::ask(_parent, std::move(firm));
}

// ---- message bar, start with Windows ------------------------------------------

QtMessageBar::QtMessageBar(MainWindow* window) : _window(window) {}

void QtMessageBar::showMessage(const QString& text) {
    // Without a window the message is dropped.
    if (_window) {
        _window->showMessage(text);
    }
}

QCoro::Task<> WindowsStartWithSystem::setEnabled(bool enabled) {
    // Waiting here means the task completes only once the change has been carried out.
    co_await WindowsAutoStart::setEnabled(enabled);
}

} // namespace qor
