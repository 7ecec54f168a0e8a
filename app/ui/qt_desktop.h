#pragma once

#include "platform/app_api.h"

#include "page/page_interfaces.h"

#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <functional>

class QMenu;
class QSystemTrayIcon;

namespace qor {

class MainWindow;

// The desktop window behind the page's window manager: a QWidget whose
// close button is intercepted while close prevention is on.
class QOR_APP_API QtWindowManager : public WindowManager {
    Q_OBJECT
public:
    explicit QtWindowManager(QWidget* window, QObject* parent = nullptr);
    ~QtWindowManager() override;

    void initialize() override;
    // Applies the options and calls `ready` once the window has content
    // (markContentReady()), from the event loop.
    void waitUntilReadyToShow(const WindowOptions& options, std::function<void()> ready) override;
    void show() override;
    void hide() override;
    void focus() override;
    void setSkipTaskbar(bool skip) override;
    void setPreventClose(bool prevent) override;
    void destroy() override;
    bool isInFront() const override;

    // The window's content is in place; a pending ready call may run.
    void markContentReady();

    // Tells whether a tray icon is there to bring a hidden window back.
    // Without one, hiding minimises and the taskbar button stays, so the
    // window can never be lost.
    void setTrayCheck(std::function<bool()> trayVisible) { _trayVisible = std::move(trayVisible); }

    bool preventClose() const { return _preventClose; }
    bool skipTaskbar() const { return _skipTaskbar; }
    QWidget* window() const { return _window; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _runReadyIfDue();

    QPointer<QWidget> _window;
    bool _preventClose = false;
    bool _skipTaskbar = false;
    bool _contentReady = false;
    bool _destroyed = false;
    std::function<void()> _ready;
    std::function<bool()> _trayVisible;
};

// The tray icon: a QSystemTrayIcon with a context menu built from the
// page's entries. Reports a left click as a press and a context request as
// a right press; the menu opens on a right click by itself.
class QOR_APP_API QtTrayIcon : public TrayIcon {
    Q_OBJECT
public:
    explicit QtTrayIcon(QObject* parent = nullptr);
    ~QtTrayIcon() override;

    // Fails when the file is missing or no picture.
    void setIcon(const QString& path) override;
    void setToolTip(const QString& text) override;
    void setContextMenu(const QList<TrayMenuEntry>& entries) override;
    void destroy() override;
    // The tooltip, and the icon with or without the warning badge.
    void setStatus(const TrayView& view) override;
    void showBalloon(const TrayBalloon& balloon) override;

    QSystemTrayIcon* systemTrayIcon() const { return _icon; }
    bool showsWarning() const { return _warning; }
    // The icon with a small warning mark in its lower right corner.
    static QIcon withWarningBadge(const QIcon& icon);
    // The icon stands in the notification area now.
    bool isShown() const;
    QMenu* menu() const { return _menu; }

private:
    QSystemTrayIcon* _icon = nullptr;
    QMenu* _menu = nullptr;
    QIcon _plainIcon;
    bool _warning = false;
};

// The page's modal dialogs, window-modal over the main window, each opened
// with open() and awaited.
class QOR_APP_API QtPageDialogs : public PageDialogs {
public:
    explicit QtPageDialogs(QWidget* parent);

    QCoro::Task<bool> askYesNo(YesNoQuestion question) override;
    QCoro::Task<> showInformation(InformationMessage message) override;
    QCoro::Task<std::optional<SyncLoginData>> login(SyncSettings settings, SyncLoginData login) override;
    QCoro::Task<std::optional<SyncSettings>> editSettings(SyncSettings settings) override;
    QCoro::Task<std::optional<SyncFirm>> editFirm(SyncFirm firm) override;

private:
    QPointer<QWidget> _parent;
};

// The message bar of the main window.
class QOR_APP_API QtMessageBar : public MessageBar {
public:
    explicit QtMessageBar(MainWindow* window);
    void showMessage(const QString& text) override;

private:
    QPointer<MainWindow> _window;
};

// Start with Windows through the "reg" tool.
class QOR_APP_API WindowsStartWithSystem : public StartWithSystem {
public:
    QCoro::Task<> setEnabled(bool enabled) override;
};

} // namespace qor
