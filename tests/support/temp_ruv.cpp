/*
 * Keeps a RUV folder on disk for a test. The methods taking a relative path turn it into a real
 * one through path(), and text passes from writeAnsi through writeBytes, so one place maps names
 * and one creates the folders for written files.
 */
#include "support/temp_ruv.h"

#include "platform/native_path.h"
#include "platform/text_codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace qortest {

TempRuvFolder::TempRuvFolder() {
    QDir(_dir.path()).mkpath(QStringLiteral("SYS"));
}

QString TempRuvFolder::path(const QString& relative) const {
    return _dir.path() + QLatin1Char('/') + qor::nativePath(relative);
}

void TempRuvFolder::writeBytes(const QString& relative, const QByteArray& bytes) const {
    const QString target = path(relative);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << target.toStdString();
    f.write(bytes);
}

void TempRuvFolder::writeAnsi(const QString& relative, const QString& text) const {
    writeBytes(relative, qor::encodeWindows1250(text));
}

// A missing file and an empty one both give an empty array; exists() tells them apart.
QByteArray TempRuvFolder::readBytes(const QString& relative) const {
    QFile f(path(relative));
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return f.readAll();
}

bool TempRuvFolder::exists(const QString& relative) const {
    return QFileInfo::exists(path(relative));
}

void TempRuvFolder::mkdir(const QString& relative) const {
    QDir().mkpath(path(relative));
}

void TempRuvFolder::installProgram(const QString& sourcePath, const QString& relative) const {
    const QString target = path(relative);
    // QFile::copy refuses to overwrite, so a program installed earlier has to go first. Unlike
    // writeBytes, this creates no folders: the target's folder must exist already.
    QFile::remove(target);
    ASSERT_TRUE(QFile::copy(sourcePath, target))
        << sourcePath.toStdString() << " -> " << target.toStdString();
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ExeGroup);
}

} // namespace qortest
