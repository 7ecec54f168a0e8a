#pragma once

#include <QLoggingCategory>

// The developer log of the ui module (stderr by default; QT_LOGGING_RULES
// selects). Never the user's activity log, and never a secret.
Q_DECLARE_LOGGING_CATEGORY(lcUi)
