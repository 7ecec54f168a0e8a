/*
 * Mounts a small tmpfs over a folder so that tests can run out of space. The constructor either
 * mounts it or records the reason it could not, and the destructor unmounts only what was mounted.
 */
#include "support/small_disk.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

namespace qortest {

SmallDisk::SmallDisk(const QString& folder, int kibibytes) : _folder(folder) {
    QDir().mkpath(folder);
#ifdef Q_OS_LINUX
    const QByteArray options = "size=" + QByteArray::number(kibibytes) + "k,mode=0755";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) == 0) {
        _mounted = true;
    } else {
        _reason = QStringLiteral("cannot mount a small file system here: ") +
                  QString::fromLocal8Bit(std::strerror(errno));
    }
#else
    (void)kibibytes;
    _reason = QStringLiteral("a small file system is made only on Linux");
#endif
}

SmallDisk::~SmallDisk() {
#ifdef Q_OS_LINUX
    // MNT_DETACH takes the mount out of the tree even while files on it are still open.
    if (_mounted) {
        ::umount2(QFile::encodeName(_folder).constData(), MNT_DETACH);
    }
#endif
}

qint64 SmallDisk::freeBytes() const {
    QStorageInfo info(_folder);
    info.refresh();
    return info.bytesAvailable();
}

void SmallDisk::fill(qint64 leftBytes) const {
    QFile filler(QDir(_folder).filePath(QStringLiteral(".filler")));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    // With 65536 bytes free and 4096 to leave, 61440 are written. Opening in append mode lets a
    // repeated call add to the filler instead of emptying it first.
    const qint64 take = freeBytes() - leftBytes;
    if (take > 0) {
        filler.write(QByteArray(take, 'f'));
    }
}

} // namespace qortest
