#pragma once

// Finding a few files of a large folder by their names without asking the
// system about every other entry: the names are matched as they are listed
// and only the files taken are looked up.

#include <QString>
#include <functional>
#include <optional>

namespace qor {

// Which names a search takes, by the upper-cased name (QString::toUpper):
// with `whole` the name is exactly `prefix`; otherwise it begins with
// `prefix` and ends with `suffix` (the two may overlap). Both are given
// upper-cased.
struct UpperNameRule {
    QString prefix;
    QString suffix;
    bool whole = false;
    // A wildcard pattern ('*' and '?', case-insensitive) that every name the
    // rule takes matches; Windows lists only those. Empty: "*".
    QString windowsHint;

    bool matches(const QString& name) const;
};

struct FoundFile {
    // File system path: the folder joined with the name.
    QString path;
    // Milliseconds since the epoch, as the platform reports the file's last
    // write.
    qint64 modifiedMs = 0;
};

// Calls `found` for each plain file of `folder` (not recursive, no links,
// hidden files included) whose name the rule takes, in the folder's own
// order. False when the folder cannot be listed; `folder` is a file system
// path (see nativePath()).
bool searchFolder(const QString& folder, const UpperNameRule& rule,
                  const std::function<void(const FoundFile&)>& found);

} // namespace qor
