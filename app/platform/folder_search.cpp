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

bool searchFolder(const QString& folder, const UpperNameRule& rule,
                  const std::function<void(const FoundFile&)>& found) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        // Only a plain file or one the listing cannot tell is looked at.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        const size_t length = std::strlen(entry->d_name);
        if (!takes(rule, entry->d_name, length)) {
            continue;
        }
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        const qint64 modifiedMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        found(
            FoundFile{.path = joined(folder, QFile::decodeName(QByteArray(entry->d_name, qsizetype(length)))),
                      .modifiedMs = modifiedMs});
    }
    ::closedir(dir);
    return listed;
}

#endif

} // namespace qor
