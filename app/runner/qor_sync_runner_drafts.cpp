// Local drafts: the XML files that the local program prepares for the
// server (e-delivery notes, e-invoices) wait in a folder under the sync
// folder; each one is uploaded and deleted once the server has it. The
// folder itself is the queue, so a failed upload is simply tried again on
// the next pass, and a file changed in the last 3 seconds is left to the
// local program that may still be writing it.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/native_path.h"
#include "runner/file_stage_helpers.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_firm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qor {

namespace {

// The XML files of a folder, plain files only and no links followed, in the
// order they are sent. A folder that cannot be listed is an error.
QStringList draftFiles(const QString& folder) {
    QDir dir(folder);
    if (!dir.isReadable()) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            QStringLiteral("Cannot list folder %1").arg(folder));
    }
    QStringList paths;
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        const QString path = entry.absoluteFilePath();
        if (path.toLower().endsWith(QStringLiteral(".xml"))) {
            paths.append(path);
        }
    }
    filestages::sortDraftPaths(paths);
    return paths;
}

} // namespace

QCoro::Task<QorSyncResult> QorSyncRunner::uploadLocalDrafts(QString kind, SyncFirm firm) {
    if (_cancelled) {
        co_return _cancelledResult();
    }
    const QString type = kind.trimmed().toUpper();
    if (type != QLatin1String("EOTP") && type != QLatin1String("ERAC")) {
        co_return QorSyncResult{.message = QStringLiteral("LOCAL tip mora biti EOTP ili ERAC.")};
    }
    const QString localFirm = firm.localFirm.trimmed();
    const QString firmId = firm.firmId.trimmed();
    if (localFirm.isEmpty() || firmId.isEmpty()) {
        co_return QorSyncResult{.message = QStringLiteral("LOCAL ") + type +
                                           QStringLiteral(": nije povezana lokalna i WEB firma.")};
    }

    const QString ruv = _settings.normalizedRuvPath();
    QString folder = ruv + QStringLiteral("QOR_SYNC\\") + type;
    if (QFileInfo::exists(nativePath(ruv + QStringLiteral("SYS\\FIRME.INI")))) {
        // The firm number names a folder whose files are read and deleted.
        if (!stages::isSafePathPart(localFirm)) {
            co_return QorSyncResult{.message = QStringLiteral("LOCAL ") + type + QStringLiteral(": ") +
                                               stages::unsafeLocalFirmText(localFirm)};
        }
        folder += QLatin1Char('\\') + localFirm;
    }
    const QString prefix = QStringLiteral("LOCAL ") + type + QLatin1Char(' ') + localFirm;
    if (!QFileInfo(nativePath(folder)).isDir()) {
        co_return QorSyncResult{.ok = true,
                                .message = prefix + QStringLiteral(": folder ne postoji, nema XML fajlova.")};
    }
    const QStringList files = draftFiles(nativePath(folder));
    if (files.isEmpty()) {
        co_return QorSyncResult{.ok = true, .message = prefix + QStringLiteral(": nema XML fajlova.")};
    }

    QStringList lines{prefix + QStringLiteral(": pronađeno XML: ") + QString::number(files.size())};
    qint64 uploaded = 0;
    qint64 deleted = 0;
    qint64 errors = 0;
    for (const QString& path : files) {
        if (_cancelled) {
            co_return _cancelledResult();
        }
        const QString name = QFileInfo(path).fileName();
        std::optional<QString> failure;
        try {
            const QFileInfo info(path);
            if (!info.exists()) {
                throw PlatformError(PlatformError::Kind::FileSystem, path + QStringLiteral(": no such file"));
            }
            if (filestages::isDraftTooFresh(info.lastModified(), clock().now())) {
                lines.append(prefix + QStringLiteral(": čekam da se završi upis XML: ") + name);
                continue;
            }
            const LocalDraftUploadResult sent = co_await _api.uploadLocalDraftXml(type, path, firmId, _token);
            ++uploaded;
            QFile file(path);
            if (!file.remove()) {
                throw PlatformError(PlatformError::Kind::FileSystem,
                                    path + QStringLiteral(": ") + file.errorString());
            }
            ++deleted;
            lines.append(prefix + QStringLiteral(": ") +
                         (sent.alreadyExists ? QStringLiteral("već prenet, obrisan lokalni XML")
                                             : QStringLiteral("prenesen i obrisan lokalni XML")) +
                         QStringLiteral(": ") + name);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (failure) {
            ++errors;
            lines.append(prefix + QStringLiteral(": greška pri prenosu ") + name + QStringLiteral(": ") +
                         *failure);
        }
    }

    QString message = prefix + QStringLiteral(": preneto XML: ") + QString::number(uploaded) +
                      QStringLiteral(", obrisano lokalno: ") + QString::number(deleted);
    if (errors > 0) {
        message += QStringLiteral(", greška: ") + QString::number(errors);
    }
    co_return QorSyncResult{.ok = errors == 0, .message = message, .log = lines.join(QLatin1Char('\n'))};
}

} // namespace qor
