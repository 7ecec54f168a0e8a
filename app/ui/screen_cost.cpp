/*
 * Sums the time spent in outermost scopes and, when the page turns from busy to idle, logs that
 * sum.
 */
#include "ui/screen_cost.h"

Q_LOGGING_CATEGORY(lcUiCost, "qor.ui.cost", QtInfoMsg)

namespace qor {

ScreenCost::Scope::Scope(ScreenCost& cost) {
    if (!lcUiCost().isDebugEnabled()) {
        return;
    }
    _cost = &cost;
    if (cost._depth++ == 0) {
        _timer.start();
    }
}

ScreenCost::Scope::~Scope() {
    // A scope made while the category was off holds a null _cost and leaves the depth alone.
    if (_cost && --_cost->_depth == 0) {
        _cost->_nanoseconds += _timer.nsecsElapsed();
        ++_cost->_scopes;
    }
}

void ScreenCost::pageBusy(bool busy) {
    if (!lcUiCost().isDebugEnabled() || busy == _busy) {
        return;
    }
    _busy = busy;
    if (!busy) {
        qCDebug(lcUiCost, "screen work of the run: %.3f ms in %d steps", _nanoseconds / 1e6, _scopes);
    }
    // Cleared on both changes, so work done while idle stays out of the next run.
    _nanoseconds = 0;
    _scopes = 0;
}

} // namespace qor
