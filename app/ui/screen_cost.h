#pragma once

#include <QElapsedTimer>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUiCost)

namespace qor {

// The main-thread time the window takes (redraws, log lines, layout and
// paints) over one run of the page's work. Off unless the qor.ui.cost
// category is, as the cycle benchmark turns it on; then each run's sum is
// written to the developer log when the run ends.
class ScreenCost {
public:
    // Times what happens while it lives; nested scopes count once.
    class Scope {
    public:
        explicit Scope(ScreenCost& cost);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ScreenCost* _cost = nullptr;
        QElapsedTimer _timer;
    };

    // Called on every redraw with whether the page is busy: a run is the
    // time from busy to idle.
    void pageBusy(bool busy);

private:
    int _depth = 0;
    bool _busy = false;
    qint64 _nanoseconds = 0;
    int _scopes = 0;
};

} // namespace qor
