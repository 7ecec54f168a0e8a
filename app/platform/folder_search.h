#pragma once

// Finding a few files of a large folder by their names without asking the
// system about every other entry: the names are matched as they are listed
// and only the files taken are looked up.

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <utility>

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

// The names of one folder that a `scope` rule takes, listed once and then
// kept up to date by the system's change notices, so that a search costs
// the names it takes rather than the whole folder. Where the system gives
// no notices (or not for this folder) every search lists the folder.
// search() answers as searchFolder() does, the files in the order of their
// upper-cased names; it looks only at names `scope` takes.
class FolderIndex {
public:
    FolderIndex(QString folder, UpperNameRule scope);
    ~FolderIndex();
    FolderIndex(const FolderIndex&) = delete;
    FolderIndex& operator=(const FolderIndex&) = delete;

    const QString& folder() const { return _folder; }
    bool search(const UpperNameRule& rule, const std::function<void(const FoundFile&)>& found);

private:
    // Upper-cased name and the name as the system gives it.
    using Name = std::pair<QString, QByteArray>;

    void _add(const char* name, size_t length);
    void _remove(const char* name, size_t length);
    bool _list();
    // Takes the notices that came since the last search; false when the
    // names can no longer be told from them.
    bool _takeNotices(bool& changed);
    void _forget();

    QString _folder;
    UpperNameRule _scope;
    std::set<Name> _names;
    bool _listed = false;
    int _notices = -1;
    int _watch = -1;
    // The folder's change time when last seen with nothing pending: a
    // change the notices missed (another machine's, on a shared folder)
    // moves it.
    qint64 _seenChangeNs = -1;
    quint64 _seenFolder = 0;
};

} // namespace qor
