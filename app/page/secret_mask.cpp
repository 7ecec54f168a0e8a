#include "page/secret_mask.h"

#include <QRegularExpression>
#include <algorithm>
#include <functional>

namespace qor {

const QString SecretMask::kHidden = QStringLiteral("***");

namespace {

// Lengths count UTF-16 units after trimming: 3 is ignored, 4 to 7 is matched as a whole word, 8 or
// more is matched anywhere.
constexpr qsizetype kShortest = 4;
constexpr qsizetype kWholeWordBelow = 8;

bool isSeparator(QChar c) {
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

bool endsText(QChar c) {
    return c.isSpace() || c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('<') ||
           c == QLatin1Char('>');
}

// Whether text[start, end) is one part of a file system path: next to a
// separator, in a word that reads as a path (a backslash, which no web
// token holds, or a "/" path from its start, a drive or a "key=" prefix),
// never inside a web address. A long folder or file name is no secret;
// the secrets this program holds are masked by value wherever they stand.
bool isPathPart(const QString& text, qsizetype start, qsizetype end) {
    const bool before = start > 0 && isSeparator(text.at(start - 1));
    const bool after = end < text.size() && isSeparator(text.at(end));
    if (!before && !after) {
        return false;
    }
    qsizetype from = start;
    while (from > 0 && !endsText(text.at(from - 1))) {
        --from;
    }
    qsizetype to = end;
    while (to < text.size() && !endsText(text.at(to))) {
        ++to;
    }
    const QStringView word = QStringView(text).mid(from, to - from);
    if (word.contains(u"://")) {
        return false;
    }
    if (word.contains(QLatin1Char('\\'))) {
        return true;
    }
    const qsizetype slash = word.indexOf(QLatin1Char('/'));
    if (slash == 0) {
        return true;
    }
    const QChar lead = word.at(slash - 1);
    return lead == QLatin1Char('=') || lead == QLatin1Char(':') || lead == QLatin1Char('(') ||
           lead == QLatin1Char('[');
}

enum class PathParts { Hide, Keep };

// Replaces the `group` of every match for which `hide` holds.
QString replaceMatches(const QString& text, const QRegularExpression& pattern, int group,
                       const std::function<bool(QStringView)>& hide = {}, PathParts paths = PathParts::Hide) {
    QString out;
    qsizetype last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QStringView value = match.capturedView(group);
        if (value.isEmpty() || value == SecretMask::kHidden || (hide && !hide(value))) {
            continue;
        }
        if (paths == PathParts::Keep &&
            isPathPart(text, match.capturedStart(group), match.capturedEnd(group))) {
            continue;
        }
        out += QStringView(text).mid(last, match.capturedStart(group) - last);
        out += SecretMask::kHidden;
        last = match.capturedEnd(group);
    }
    if (last == 0) {
        return text;
    }
    out += QStringView(text).mid(last);
    return out;
}

// Random base64 text mixes cases and digits; words, paths and file names
// joined by "_" rarely do all three.
bool looksRandom(QStringView value) {
    bool upper = false;
    bool lower = false;
    bool digit = false;
    for (const QChar c : value) {
        upper = upper || c.isUpper();
        lower = lower || c.isLower();
        digit = digit || c.isDigit();
    }
    return upper && lower && digit;
}

} // namespace

void SecretMask::remember(const QString& secret) {
    const QString value = secret.trimmed();
    if (value.size() < kShortest || value == kHidden) {
        return;
    }
    // Remembering the newest value again needs no new sort.
    if (!_recent.isEmpty() && _recent.last() == value) {
        return;
    }
    // Moves a known value to the newest end, which keeps the list free of duplicates and drops
    // values by last use.
    _recent.removeOne(value);
    _recent.append(value);
    if (_recent.size() > kMaxRemembered) {
        _recent.removeFirst();
    }
    _secrets = _recent;
    std::stable_sort(_secrets.begin(), _secrets.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

void SecretMask::rememberLogin(const SyncLoginData& login) {
    remember(login.token);
    remember(login.userToken);
}

QString SecretMask::mask(const QString& text) const {
    // Known values go first, while they are still whole: a shape may stop at a comma or quote
    // inside a secret, and the rest would no longer match the remembered value.
    return maskShapes(maskValues(text));
}

QString SecretMask::maskValues(const QString& text) const {
    QString out = text;
    for (const QString& secret : _secrets) {
        if (secret.size() >= kWholeWordBelow) {
            out.replace(secret, kHidden);
        } else {
            // With the secret 123456, "code 123456." is masked but "20241234560000" is left alone,
            // because digits touch it there. escape() keeps pattern characters in the secret
            // literal.
            const QRegularExpression word(QStringLiteral("(?<![A-Za-z0-9])(") +
                                          QRegularExpression::escape(secret) +
                                          QStringLiteral(")(?![A-Za-z0-9])"));
            out = replaceMatches(out, word, 1);
        }
    }
    return out;
}

QString SecretMask::maskShapes(QString text) {
    static const QRegularExpression bearer(QStringLiteral("\\bBearer\\s+([^\\s\"',;]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression keyed(
        QStringLiteral("\\b(?:(?:access|refresh|user|login|api|auth)_?token|token|api[_-]?key|apikey|"
                       "loginApiQor|password|passwd|secret)\\b[\"']?\\s*[:=]\\s*[\"']?([^\\s\"',;&}]+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression code(QStringLiteral("(?:\"code\"\\s*:\\s*\"?|\\bcode=)(\\d{4,8})\\b"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression jwt(
        QStringLiteral("\\b(eyJ[A-Za-z0-9_-]{5,}\\.[A-Za-z0-9_-]{5,}\\.[A-Za-z0-9_-]*)"));
    static const QRegularExpression hex(
        QStringLiteral("(?<![A-Za-z0-9_])([0-9A-Fa-f]{32,})(?![A-Za-z0-9_])"));
    static const QRegularExpression opaque(
        QStringLiteral("(?<![A-Za-z0-9_-])([A-Za-z0-9_-]{40,})(?![A-Za-z0-9_-])"));

    text = replaceMatches(text, bearer, 1);
    text = replaceMatches(text, keyed, 1);
    text = replaceMatches(text, code, 1);
    // The shapes alone, unlike the keys and values above, can be a long
    // folder or file name.
    text = replaceMatches(text, jwt, 1, {}, PathParts::Keep);
    text = replaceMatches(text, hex, 1, {}, PathParts::Keep);
    return replaceMatches(text, opaque, 1, looksRandom, PathParts::Keep);
}

SecretMask& secretMask() {
    static SecretMask mask;
    return mask;
}

} // namespace qor
