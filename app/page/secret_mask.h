#pragma once

#include "core/sync_models.h"

#include <QString>
#include <QStringList>

namespace qor {

// Hides secrets in text that leaves the program (the activity log files,
// the support bundle). It hides the values the program held in this run,
// current and earlier ones alike (tokens, device keys, login codes), and
// anything shaped like a secret: a bearer token, a "token=" or "password:"
// value, a long hex or base64 run, a JWT. Each hidden value becomes "***".
// Lives on the main thread.
class SecretMask {
public:
    // What stands in for a hidden value.
    static const QString kHidden;
    static constexpr qsizetype kMaxRemembered = 64;

    // Remembers a value to hide from now on. Values shorter than four
    // characters after trimming are too common to hide; values shorter
    // than eight are hidden only as a whole word (a six-digit login code
    // must not eat into a change stamp). The token is renewed every few
    // seconds for weeks, so only the newest kMaxRemembered values are kept
    // (expired tokens still fall under the shapes).
    void remember(const QString& secret);
    // The token and the device key of a sign-in.
    void rememberLogin(const SyncLoginData& login);

    // The remembered values and the shapes.
    QString mask(const QString& text) const;
    // The remembered values only.
    QString maskValues(const QString& text) const;
    // The shapes only.
    static QString maskShapes(QString text);

    // Oldest first.
    const QStringList& remembered() const { return _recent; }

private:
    QStringList _recent;
    // The same, longest first, so that a secret holding another is hidden
    // whole.
    QStringList _secrets;
};

// The one mask of the process: the page feeds it the sign-in, the sign-in
// dialog the login code.
SecretMask& secretMask();

} // namespace qor
