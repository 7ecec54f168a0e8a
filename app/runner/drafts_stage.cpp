/*
 * Sends the XML drafts of one firm and one type to the server and deletes each local file once its
 * upload has returned. run() first refuses a wrong type or firm, because both become part of the
 * folder path, then lists the folder, sorts out names that must not be sent and passes the others
 * to _sendOne one at a time. _sendOne turns its exceptions into a log line and an error count, so
 * one bad file does not hold up the next. The counters and _lines gathered on the way become the
 * result in _summary.
 */
#include "runner/drafts_stage.h"

#include "api/sync_api_client.h"
#include "core/errors.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/name_part.h"
#include "platform/native_path.h"
#include "runner/file_stage_helpers.h"
#include "runner/stage_firm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace qor {

namespace {

// The XML files of a folder, plain files only and no links followed, in the
// order they are sent. A folder that cannot be listed is an error.
QStringList draftFiles(const QString& folder) {
    QDir dir(folder);
    // An unreadable folder would otherwise give an empty list and pass for one without drafts.
    // run() does not catch this, so it ends the stage with the exception.
    if (!dir.isReadable()) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            QStringLiteral("Cannot list folder %1").arg(folder));
    }
    QStringList paths;
    // Qt leaves hidden files out unless asked for them.
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        const QString path = entry.absoluteFilePath();
        if (path.toLower().endsWith(QStringLiteral(".xml"))) {
            paths.append(path);
        }
    }
    filestages::sortDraftPaths(paths);
    return paths;
}

// Names that are not sent, with the reason: a name the Windows rule refuses,
// and every name that Windows would take for the same file as another one
// of the folder (possible on other systems). Such a file stays where it is.
QHash<QString, QString> nameFaults(const QStringList& paths) {
    // Two passes are needed: a clash shows only after every name has been grouped. With "A.xml"
    // and "a.xml" both land under one key, and each is refused with the other as the reason.
    QHash<QString, QStringList> byKey;
    QStringList names;
    for (const QString& path : paths) {
        const QString name = QFileInfo(path).fileName();
        names.append(name);
        byKey[windowsNameKey(name)].append(name);
    }
    QHash<QString, QString> faults;
    for (const QString& name : names) {
        const QStringList& same = byKey.value(windowsNameKey(name));
        if (!stages::isSafePathPart(name)) {
            faults.insert(name, QStringLiteral("neispravno ime fajla, XML nije poslat."));
        } else if (same.size() > 1) {
            // The first name of a group points to the second, the others point to the first, so a
            // file is never reported as clashing with itself.
            const QString other = same.first() == name ? same.at(1) : same.first();
            faults.insert(name, QStringLiteral("pod Windows-om isti fajl kao ") + other +
                                    QStringLiteral(", XML nije poslat."));
        }
    }
    return faults;
}

} // namespace

// A kind of " eotp " becomes "EOTP". _prefix is built from _type and _localFirm, so those two
// members must be declared before it in the class.
DraftsStage::DraftsStage(const StageContext& context, const QString& kind, const SyncFirm& firm)
    : _context(context), _type(kind.trimmed().toUpper()), _localFirm(firm.localFirm.trimmed()),
      _firmId(firm.firmId.trimmed()),
      _prefix(QStringLiteral("LOCAL ") + _type + QLatin1Char(' ') + _localFirm) {}

QCoro::Task<QorSyncResult> DraftsStage::run() {
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    if (auto refused = _refusal()) {
        co_return *refused;
    }
    const QString folder = _folder();
    // A missing folder is a normal state with nothing to send, hence ok and not an error.
    if (!QFileInfo(nativePath(folder)).isDir()) {
        co_return QorSyncResult{
            .ok = true, .message = _prefix + QStringLiteral(": folder ne postoji, nema XML fajlova.")};
    }
    const QStringList files = draftFiles(nativePath(folder));
    if (files.isEmpty()) {
        co_return QorSyncResult{.ok = true, .message = _prefix + QStringLiteral(": nema XML fajlova.")};
    }

    _lines = QStringList{_prefix + QStringLiteral(": pronađeno XML: ") + QString::number(files.size())};
    const QHash<QString, QString> refusedNames = nameFaults(files);
    for (const QString& path : files) {
        if (_context.cancelled()) {
            co_return QorSyncRunner::_cancelledResult();
        }
        const QString name = QFileInfo(path).fileName();
        // Counted as an error, so the stage does not end as ok while a file is held back by its
        // name.
        if (const auto fault = refusedNames.constFind(name); fault != refusedNames.constEnd()) {
            ++_errors;
            _lines.append(_prefix + QStringLiteral(": greška pri prenosu ") + name + QStringLiteral(": ") +
                          *fault);
            continue;
        }
        co_await _sendOne(path);
    }
    co_return _summary();
}

std::optional<QorSyncResult> DraftsStage::_refusal() const {
    if (_type != QLatin1String("EOTP") && _type != QLatin1String("ERAC")) {
        return QorSyncResult{.message = QStringLiteral("LOCAL tip mora biti EOTP ili ERAC.")};
    }
    // Both numbers are needed: the local one can name the folder, the WEB one goes with the
    // upload.
    if (_localFirm.isEmpty() || _firmId.isEmpty()) {
        return QorSyncResult{.message = QStringLiteral("LOCAL ") + _type +
                                        QStringLiteral(": nije povezana lokalna i WEB firma.")};
    }
    // The number names the firm's folder, whose files are read and deleted
    // as this firm's: "002." would be the folder of firm 002 under Windows.
    if (!stages::isUsableLocalFirm(_localFirm)) {
        return QorSyncResult{.message = QStringLiteral("LOCAL ") + _type + QStringLiteral(": ") +
                                        stages::unsafeLocalFirmText(_localFirm)};
    }
    return std::nullopt;
}

// With SYS\FIRME.INI present, type EOTP and firm 002 give QOR_SYNC\EOTP\002 under the RUV folder;
// without it the files are taken from QOR_SYNC\EOTP directly.
QString DraftsStage::_folder() const {
    const QString ruv = _context.settings.normalizedRuvPath();
    QString folder = ruv + QStringLiteral("QOR_SYNC\\") + _type;
    if (QFileInfo::exists(nativePath(ruv + QStringLiteral("SYS\\FIRME.INI")))) {
        folder += QLatin1Char('\\') + _localFirm;
    }
    return folder;
}

// path is a reference into the list in run(), which awaits this call at once and so keeps the
// string alive across the upload.
QCoro::Task<> DraftsStage::_sendOne(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    std::optional<QString> failure;
    try {
        const QFileInfo info(path);
        if (!info.exists()) {
            throw PlatformError(PlatformError::Kind::FileSystem, path + QStringLiteral(": no such file"));
        }
        // A file changed too recently may still be being written. It is left in place and counted
        // neither as sent nor as an error, so a later run finds it again.
        if (filestages::isDraftTooFresh(info.lastModified(), clock().now())) {
            _lines.append(_prefix + QStringLiteral(": čekam da se završi upis XML: ") + name);
            co_return;
        }
        // Must finish before the delete below: if the upload throws, the local file is still there
        // for another run.
        const LocalDraftUploadResult sent =
            co_await _context.api.uploadLocalDraftXml(_type, path, _firmId, _context.token);
        // Raised before the delete, so a file that was sent but could not be removed counts as
        // uploaded and as an error, but not as deleted.
        ++_uploaded;
        QFile file(path);
        if (!file.remove()) {
            throw PlatformError(PlatformError::Kind::FileSystem,
                                path + QStringLiteral(": ") + file.errorString());
        }
        ++_deleted;
        _lines.append(_prefix + QStringLiteral(": ") +
                      (sent.alreadyExists ? QStringLiteral("već prenet, obrisan lokalni XML")
                                          : QStringLiteral("prenesen i obrisan lokalni XML")) +
                      QStringLiteral(": ") + name);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        ++_errors;
        _lines.append(_prefix + QStringLiteral(": greška pri prenosu ") + name + QStringLiteral(": ") +
                      *failure);
    }
}

// Of five files with three sent and deleted, one too fresh and one refused, the message says 3
// sent, 3 deleted and 1 error, and ok is false. The fresh one shows only in the log.
QorSyncResult DraftsStage::_summary() const {
    QString message = _prefix + QStringLiteral(": preneto XML: ") + QString::number(_uploaded) +
                      QStringLiteral(", obrisano lokalno: ") + QString::number(_deleted);
    if (_errors > 0) {
        message += QStringLiteral(", greška: ") + QString::number(_errors);
    }
    return QorSyncResult{.ok = _errors == 0, .message = message, .log = _lines.join(QLatin1Char('\n'))};
}

// context is declared before the stage that refers to it, and both stay in this frame until run()
// is done.
QCoro::Task<QorSyncResult> QorSyncRunner::uploadLocalDrafts(QString kind, SyncFirm firm) {
    const StageContext context = _stageContext();
    DraftsStage stage(context, kind, firm);
    co_return co_await stage.run();
}

const FirmStage stages::draftsUpload{"drafts", [](QorSyncRunner& runner, StageInput input) {
                                         return runner.uploadLocalDrafts(std::move(input.kind),
                                                                         std::move(input.firm));
                                     }};

} // namespace qor
