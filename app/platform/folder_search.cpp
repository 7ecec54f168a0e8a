#include "platform/folder_search.h"

#include "platform/native_path.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#endif

namespace qor {

namespace {

QString joined(const QString& folder, const QString& name) {
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) {
        return folder + name;
    }
#ifdef Q_OS_WIN
    return folder + QLatin1Char('\\') + name;
#else
    return folder + QLatin1Char('/') + name;
#endif
}

#ifndef Q_OS_WIN

char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// `upper` against the bytes of an ASCII name upper-cased, from `at` on.
bool asciiEqualsAt(const char* name, size_t length, size_t at, const QString& upper) {
    if (at + size_t(upper.size()) > length) {
        return false;
    }
    for (qsizetype i = 0; i < upper.size(); ++i) {
        if (upper[i].unicode() != uchar(asciiUpper(name[at + size_t(i)]))) {
            return false;
        }
    }
    return true;
}

// The rule on a name as listed. An ASCII name upper-cases byte by byte, so
// it is matched without being decoded; others take the exact rule.
bool takes(const UpperNameRule& rule, const char* name, size_t length) {
    bool ascii = true;
    for (size_t i = 0; i < length && ascii; ++i) {
        ascii = uchar(name[i]) < 0x80;
    }
    if (!ascii) {
        return rule.matches(QFile::decodeName(QByteArray(name, qsizetype(length))));
    }
    if (rule.whole) {
        return length == size_t(rule.prefix.size()) && asciiEqualsAt(name, length, 0, rule.prefix);
    }
    return length >= size_t(rule.suffix.size()) && asciiEqualsAt(name, length, 0, rule.prefix) &&
           asciiEqualsAt(name, length, length - size_t(rule.suffix.size()), rule.suffix);
}

#endif

} // namespace

bool UpperNameRule::matches(const QString& name) const {
    const QString upper = name.toUpper();
    return whole ? upper == prefix : upper.startsWith(prefix) && upper.endsWith(suffix);
}

#ifdef Q_OS_WIN

bool searchFolder(const QString& folder, const UpperNameRule& rule,
                  const std::function<void(const FoundFile&)>& found) {
    // The system matches the hint against short names too, so every name
    // it gives is checked again; the hint only spares the others.
    const QString pattern = joined(extendedLengthPath(folder),
                                   rule.windowsHint.isEmpty() ? QStringLiteral("*") : rule.windowsHint);
    WIN32_FIND_DATAW data;
    const HANDLE handle = FindFirstFileExW(reinterpret_cast<const wchar_t*>(pattern.utf16()), FindExInfoBasic,
                                           &data, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Nothing matched in a folder that is there.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES;
    }
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            continue;
        }
        // Links are left out as Qt leaves them out: symbolic links and
        // mount points, not other kinds of reparse point.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
            continue;
        }
        const QString name = QString::fromWCharArray(data.cFileName);
        if (!rule.matches(name)) {
            continue;
        }
        // 100 ns since 1601 to milliseconds since 1970.
        const qint64 ticks =
            (qint64(data.ftLastWriteTime.dwHighDateTime) << 32) | qint64(data.ftLastWriteTime.dwLowDateTime);
        found(FoundFile{.path = joined(folder, name), .modifiedMs = ticks / 10000 - 11644473600000LL});
    } while (FindNextFileW(handle, &data));
    const DWORD error = GetLastError();
    FindClose(handle);
    return error == ERROR_NO_MORE_FILES;
}

#else

namespace {

// Each entry of a folder with the folder's descriptor; false when it cannot
// be opened or its listing fails part way.
bool eachEntry(const QByteArray& path, const std::function<void(int folderFd, const dirent& entry)>& each) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool listed = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            listed = errno == 0;
            break;
        }
        each(fd, *entry);
    }
    ::closedir(dir);
    return listed;
}

} // namespace

bool searchFolder(const QString& folder, const UpperNameRule& rule,
                  const std::function<void(const FoundFile&)>& found) {
    return eachEntry(QFile::encodeName(folder), [&](int fd, const dirent& entry) {
        // Only a plain file or one the listing cannot tell is looked at.
        if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) {
            return;
        }
        const size_t length = std::strlen(entry.d_name);
        if (!takes(rule, entry.d_name, length)) {
            return;
        }
        struct stat info {};
        if (::fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            return;
        }
        const qint64 modifiedMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        found(
            FoundFile{.path = joined(folder, QFile::decodeName(QByteArray(entry.d_name, qsizetype(length)))),
                      .modifiedMs = modifiedMs});
    });
}

#endif

FolderIndex::FolderIndex(QString folder, UpperNameRule scope)
    : _folder(std::move(folder)), _scope(std::move(scope)) {}

FolderIndex::~FolderIndex() {
    _forget();
}

#ifndef Q_OS_LINUX

// Without notices a search is a listing.
bool FolderIndex::search(const UpperNameRule& rule, const std::function<void(const FoundFile&)>& found) {
    return searchFolder(_folder, rule, found);
}

void FolderIndex::_forget() {}

#else

namespace {

// The folder as it stands: which folder, and when its names last changed.
std::optional<std::pair<ino_t, qint64>> folderStamp(const QString& folder) {
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return std::pair{info.st_ino, qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

} // namespace

void FolderIndex::_add(const char* name, size_t length) {
    if (takes(_scope, name, length)) {
        const QByteArray raw(name, qsizetype(length));
        _names.insert({QFile::decodeName(raw).toUpper(), raw});
    }
}

void FolderIndex::_remove(const char* name, size_t length) {
    const QByteArray raw(name, qsizetype(length));
    _names.erase({QFile::decodeName(raw).toUpper(), raw});
}

void FolderIndex::_forget() {
    if (_notices >= 0) {
        ::close(_notices);
    }
    _notices = -1;
    _watch = -1;
    _listed = false;
    _names.clear();
}

bool FolderIndex::_list() {
    _forget();
    // Watched before it is listed: a change while it is listed comes as a
    // notice too, and notices applied in order after the listing leave
    // each name as its last change left it.
    _notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const QByteArray path = QFile::encodeName(_folder);
    if (_notices >= 0) {
        _watch = ::inotify_add_watch(_notices, path.constData(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR);
    }
    const auto stamp = folderStamp(_folder);
    // Kinds are told when a name is searched: a notice gives none.
    const bool listed =
        eachEntry(path, [this](int, const dirent& entry) { _add(entry.d_name, std::strlen(entry.d_name)); });
    if (!listed || !stamp) {
        _forget();
        return false;
    }
    _seenChangeNs = stamp->second;
    _seenFolder = stamp->first;
    // Without a watch this listing serves this search only.
    _listed = _watch >= 0;
    return true;
}

bool FolderIndex::_takeNotices(bool& changed) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t size = ::read(_notices, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (size == 0) {
            return false;
        }
        for (ssize_t at = 0; at < size;) {
            const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + notice->len);
            // Notices were lost, or the folder itself went away or moved.
            if (notice->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                return false;
            }
            if (notice->wd != _watch || notice->len == 0) {
                continue;
            }
            changed = true;
            const size_t length = ::strnlen(notice->name, notice->len);
            if (notice->mask & (IN_CREATE | IN_MOVED_TO)) {
                _add(notice->name, length);
            } else if (notice->mask & (IN_DELETE | IN_MOVED_FROM)) {
                _remove(notice->name, length);
            }
        }
    }
}

bool FolderIndex::search(const UpperNameRule& rule, const std::function<void(const FoundFile&)>& found) {
    if (_listed) {
        bool changed = false;
        if (!_takeNotices(changed)) {
            _forget();
        } else {
            // Another folder in its place, or a change no notice told of.
            const auto stamp = folderStamp(_folder);
            if (!stamp || stamp->first != _seenFolder || (!changed && stamp->second != _seenChangeNs)) {
                _forget();
            } else {
                _seenChangeNs = stamp->second;
            }
        }
    }
    if (!_listed && !_list()) {
        return false;
    }
    const QByteArray folder = QFile::encodeName(_folder);
    for (auto it = _names.lower_bound({rule.prefix, QByteArray()});
         it != _names.end() && it->first.startsWith(rule.prefix); ++it) {
        if (rule.whole ? it->first.size() != rule.prefix.size() : !it->first.endsWith(rule.suffix)) {
            continue;
        }
        const QByteArray path = folder.endsWith('/') ? folder + it->second : folder + '/' + it->second;
        struct stat info {};
        if (::lstat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        found(FoundFile{.path = joined(_folder, QFile::decodeName(it->second)),
                        .modifiedMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000});
    }
    if (!_listed) {
        _names.clear();
    }
    return true;
}

#endif

} // namespace qor
