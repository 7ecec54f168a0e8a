#pragma once

#include "platform/app_api.h"

// What the main page asks of the desktop around it. The page calls these;
// the widget layer implements them with Qt, and the page's tests with fakes
// that record calls and answer as scripted. Nothing here includes a widget
// header.
//
// Every operation may throw (any std::exception); the page decides per call
// whether a failure is swallowed or reported. Operations that the page
// "waits for" are plain calls: a Qt implementation finishes them at once.

#include "core/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>

namespace qor {

// How the window is first laid out once it is ready to show.
struct WindowOptions {
    // Logical units.
    QSize size{1280, 720};
    // Centred in the visible area of the display that holds the mouse
    // pointer, or the primary display when none does.
    bool centerOnPointerScreen = true;
    bool titleBarWithButtons = true;
    bool fullScreen = false;
    bool transparentBackground = true;
};

// The desktop window of the program.
class QOR_APP_API WindowManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~WindowManager() override = default;

    virtual void initialize() = 0;
    // Calls `ready` once, when the window can be shown, after applying the
    // options. Returns at once.
    virtual void waitUntilReadyToShow(const WindowOptions& options, std::function<void()> ready) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    // true keeps the window off the taskbar.
    virtual void setSkipTaskbar(bool skip) = 0;
    // While on, the close button only raises closeRequested().
    virtual void setPreventClose(bool prevent) = 0;
    virtual void destroy() = 0;
    // The window is shown and has the focus: what the tray would tell is
    // on the screen already.
    virtual bool isInFront() const { return false; }

signals:
    // The user asked to close the window (close interception on).
    void closeRequested();
};

// One entry of the tray icon's context menu.
struct TrayMenuEntry {
    // Given when the menu is built; a click reports it.
    int id = 0;
    // "open_window", "exit_app"; empty for a separator.
    QString key;
    QString label;
    bool separator = false;
    bool enabled = true;

    bool operator==(const TrayMenuEntry&) const = default;
};

enum class TrayIconEvent { LeftPressed, LeftReleased, RightPressed, RightReleased };

// What the tray shows while nobody looks at the window: a tooltip of two
// lines (the title, then the state in a few words) and a warning badge on
// the icon.
struct TrayView {
    QString toolTip;
    bool warning = false;

    bool operator==(const TrayView&) const = default;
};

// A notification balloon beside the tray icon.
struct TrayBalloon {
    QString title;
    QString text;
    bool warning = false;

    bool operator==(const TrayBalloon&) const = default;
};

// The icon in the notification area.
class QOR_APP_API TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayIcon() override = default;

    virtual void setIcon(const QString& path) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setContextMenu(const QList<TrayMenuEntry>& entries) = 0;
    virtual void destroy() = 0;
    // The tooltip and the warning badge of the icon, as the page's state
    // changes.
    virtual void setStatus(const TrayView& view) = 0;
    virtual void showBalloon(const TrayBalloon& balloon) = 0;

    // Sets the menu and, once it was accepted, remembers it as the one that
    // menu clicks are looked up in.
    void applyContextMenu(const QList<TrayMenuEntry>& entries) {
        setContextMenu(entries);
        _currentMenu = entries;
    }
    const QList<TrayMenuEntry>& currentMenu() const { return _currentMenu; }
    std::optional<TrayMenuEntry> menuEntry(int id) const {
        for (const auto& entry : _currentMenu) {
            if (!entry.separator && entry.id == id) {
                return entry;
            }
        }
        return std::nullopt;
    }

signals:
    void iconEvent(qor::TrayIconEvent event);
    // A menu entry was clicked; `id` is the entry's identifier.
    void menuItemClicked(int id);

private:
    QList<TrayMenuEntry> _currentMenu;
};

// A modal yes/no question. The widget layer shows the title, the text and
// two buttons: the plain `noLabel` first, the emphasised `yesLabel` second.
struct YesNoQuestion {
    QString title;
    QString text;
    QString noLabel;
    QString yesLabel;
    // Whether a click outside the dialog closes it (as "no").
    bool dismissOnOutsideClick = true;

    bool operator==(const YesNoQuestion&) const = default;
};

// A modal message with a single button.
struct InformationMessage {
    QString title;
    QString text;
    QString buttonLabel;

    bool operator==(const InformationMessage&) const = default;
};

// The exit confirmation; `syncRunning` is the page's busy flag at the
// moment the question is asked.
YesNoQuestion exitQuestion(bool syncRunning);
// The confirmation before the device is signed out.
YesNoQuestion logoutQuestion();
// Shown when a logout is refused because the registration lives on
// another workstation; `device` names that workstation.
InformationMessage logoutFromOtherDeviceMessage(const QString& device);

// The page's modal dialogs. Each is opened without a nested event loop
// (open(), then the routine waits for the dialog's end) and resolves when
// the dialog closes. Closing a dialog in any way other than its
// confirming button gives "no" or no result.
class PageDialogs {
public:
    virtual ~PageDialogs() = default;

    virtual QCoro::Task<bool> askYesNo(YesNoQuestion question) = 0;
    virtual QCoro::Task<> showInformation(InformationMessage message) = 0;
    // The sign-in dialog: talks to the server itself and returns the new
    // sign-in, or nothing when closed without one.
    virtual QCoro::Task<std::optional<SyncLoginData>> login(SyncSettings settings, SyncLoginData login) = 0;
    // Returns the new settings with their limits applied, or nothing.
    virtual QCoro::Task<std::optional<SyncSettings>> editSettings(SyncSettings settings) = 0;
    // Returns the firm it was given, filled in, or nothing.
    virtual QCoro::Task<std::optional<SyncFirm>> editFirm(SyncFirm firm) = 0;
};

// The transient message bar at the bottom of the main window.
class MessageBar {
public:
    virtual ~MessageBar() = default;
    virtual void showMessage(const QString& text) = 0;
};

// Registration of the program to start with the user's session. Resolves
// when the change is done; throws when it could not be made.
class StartWithSystem {
public:
    virtual ~StartWithSystem() = default;
    virtual QCoro::Task<> setEnabled(bool enabled) = 0;
};

} // namespace qor

Q_DECLARE_METATYPE(qor::TrayIconEvent)
