#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace qortest {

// A RUV folder in a temporary directory, removed with the object. Paths are
// given as the system writes them ("SYS\\QOR_SYNC.INI") and mapped to the
// file system here.
class TempRuvFolder {
public:
    TempRuvFolder();

    bool isValid() const { return _dir.isValid(); }
    // The RUV path as settings hold it, ending with "/".
    QString ruvPath() const { return _dir.path() + QLatin1Char('/'); }
    // The file system path of a relative RUV path.
    QString path(const QString& relative = QString()) const;

    // Writes text in windows-1250 (the RUV side's code page), creating folders.
    void writeAnsi(const QString& relative, const QString& text) const;
    void writeBytes(const QString& relative, const QByteArray& bytes) const;
    QByteArray readBytes(const QString& relative) const;
    bool exists(const QString& relative) const;
    void mkdir(const QString& relative) const;

    // Copies a program of the build into the folder (as QOR_SYNC.EXE, say)
    // with its execute bits.
    void installProgram(const QString& sourcePath,
                        const QString& relative = QStringLiteral("QOR_SYNC.EXE")) const;

private:
    QTemporaryDir _dir;
};

} // namespace qortest
