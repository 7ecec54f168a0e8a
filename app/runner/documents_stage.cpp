#include "runner/documents_stage.h"

#include "api/sync_api_client.h"
#include "core/errors.h"
#include "platform/errors.h"
#include "platform/native_path.h"
#include "runner/file_stage_helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace qor {

namespace {

// A member as trimmed text; missing and null give nullopt.
std::optional<QString> memberText(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
        return std::nullopt;
    }
    return textForm(*it).trimmed();
}

// "relative_path" as the stage uses it: "\" made "/", trimmed.
QString relativePathOf(const Json& entry) {
    QString relativePath = memberText(entry, "relative_path").value_or(QString());
    relativePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return relativePath.trimmed();
}

} // namespace

DocumentsStage::DocumentsStage(const StageContext& context, SyncFirm firm, const QStringList& modules)
    : _context(context), _firm(std::move(firm)), _modules(filestages::distinctModules(modules)),
      _year(context.settings.year.trimmed()), _call{.firmId = _firm.firmId.trimmed(),
                                                    .year = _year,
                                                    .token = context.token} {}

QCoro::Task<QorSyncResult> DocumentsStage::run() {
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    if (!_context.settings.downloadServerDocuments || _modules.isEmpty()) {
        co_return QorSyncResult{.ok = true,
                                .message = QStringLiteral("Preuzimanje dokumenata je isključeno.")};
    }
    if (_firm.localFirm.trimmed().isEmpty()) {
        co_return QorSyncResult{.message = QStringLiteral("Firma nije uparena sa Lokal_ID.")};
    }
    std::optional<QorSyncResult> early;
    try {
        early = co_await _mirrorAll();
    } catch (...) {
        // What is on the disk keeps its true time; the rest is fetched
        // again.
        _settle();
        throw;
    }
    // Also when cancelled: the files already written are complete.
    _settle();
    if (early) {
        co_return *early;
    }
    co_return _summary();
}

void DocumentsStage::_settle() {
    for (const QString& folder : std::as_const(_temporaryFolders)) {
        QDir().rmdir(folder);
    }
    _temporaryFolders.clear();
    if (_pending.empty()) {
        return;
    }
    const std::optional<QString> failure = syncThenStamp(_pending);
    _pending.clear();
    _pendingBytes = 0;
    if (failure) {
        // The files stay with their provisional time and are fetched again.
        _errors.append(*failure);
    }
}

QCoro::Task<std::optional<QorSyncResult>> DocumentsStage::_mirrorAll() {
    // All manifests first: entries of two modules can meet in one folder.
    QList<std::pair<QString, Json>> entries;
    for (const QString& module : _modules) {
        if (_context.cancelled()) {
            co_return std::optional<QorSyncResult>(QorSyncRunner::_cancelledResult());
        }
        const std::optional<Json> manifest = co_await _manifest(module);
        if (!manifest) {
            continue;
        }
        const Json files =
            manifest->is_object() && manifest->contains("files") ? manifest->at("files") : Json();
        if (!files.is_array()) {
            continue;
        }
        for (const Json& entry : files) {
            if (entry.is_object()) {
                entries.append({module, entry});
            }
        }
    }
    const QList<std::optional<QString>> shared = _sharedFiles(entries);
    QString skippedModule;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (_context.cancelled()) {
            co_return std::optional<QorSyncResult>(QorSyncRunner::_cancelledResult());
        }
        const auto& [module, entry] = entries.at(i);
        if (module == skippedModule) {
            continue;
        }
        if (shared.at(i)) {
            _errors.append(module + QLatin1Char('/') + relativePathOf(entry) + QStringLiteral(": ") +
                           *shared.at(i));
            continue;
        }
        if (co_await _mirror(module, entry) == Next::Module) {
            skippedModule = module;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Json>> DocumentsStage::_manifest(QString module) {
    Json manifest;
    std::optional<QString> failure;
    try {
        manifest = co_await _context.api.fetchDocumentManifest(_call, module);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        _errors.append(module + QStringLiteral(": ") + *failure);
        co_return std::nullopt;
    }
    const QString storageType =
        manifest.is_object() ? memberText(manifest, "storage_type").value_or(QString()) : QString();
    // Each storage type is kept once, in the order first seen, for the brackets in the summary.
    if (!storageType.isEmpty() && !_storageTypes.contains(storageType)) {
        _storageTypes.append(storageType);
    }
    co_return std::optional<Json>(std::move(manifest));
}

QList<std::optional<QString>>
DocumentsStage::_sharedFiles(const QList<std::pair<QString, Json>>& entries) const {
    QList<std::optional<QString>> keys;
    QHash<QString, QList<qsizetype>> byKey;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        keys.append(
            filestages::documentLocalKey(entries.at(i).first, relativePathOf(entries.at(i).second), _year));
        if (keys.last()) {
            byKey[*keys.last()].append(i);
        }
    }
    QList<std::optional<QString>> faults(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QList<qsizetype> same = keys.at(i) ? byKey.value(*keys.at(i)) : QList<qsizetype>();
        if (same.size() < 2) {
            continue;
        }
        const qsizetype other = same.first() == i ? same.at(1) : same.first();
        faults[i] = QStringLiteral("isti lokalni fajl kao ") + entries.at(other).first + QLatin1Char('/') +
                    relativePathOf(entries.at(other).second) + QStringLiteral(", nijedan nije preuzet.");
    }
    return faults;
}

QCoro::Task<DocumentsStage::Next> DocumentsStage::_mirror(QString module, Json entry) {
    const QString relativePath = relativePathOf(entry);
    const QString source = memberText(entry, "source").value_or(QStringLiteral("WEB")).toUpper();
    const qint64 size = entry.contains("size_bytes") ? SyncApiClient::_asInt(entry["size_bytes"]) : 0;
    const std::optional<qint64> expectedSize = filestages::manifestSize(entry);
    const auto modifiedText = memberText(entry, "modified_at");
    const auto modified = modifiedText ? filestages::parseModifiedAt(*modifiedText) : std::nullopt;

    if (!filestages::isUsableRelativePath(module, relativePath, _year)) {
        _errors.append(module + QStringLiteral(": neispravna putanja ") + relativePath);
        co_return Next::Entry;
    }

    QString localPath;
    bool needed = true;
    std::optional<QString> failure;
    try {
        localPath = _localPath(module, relativePath);
        const QFileInfo local(nativePath(localPath));
        needed = !(local.exists() &&
                   filestages::isDocumentUnchanged(local.size(), local.lastModified(), size, modified));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        _errors.append(module + QStringLiteral(": ") + *failure);
        co_return Next::Module;
    }
    if (!needed) {
        ++_unchanged;
        co_return Next::Entry;
    }

    try {
        const QString target = nativePath(localPath);
        const QString folder = QFileInfo(target).absolutePath();
        if (!QDir().mkpath(folder)) {
            throw PlatformError(PlatformError::Kind::FileSystem,
                                folder + QStringLiteral(": cannot create the folder"));
        }
        // The temporary file waits in a folder of our own that no entry may
        // name, so it never stands in for a listed file. Made once a stage
        // for every folder that gets files, and removed at the stage's end.
        const QString temporaryFolder =
            QDir(folder).filePath(QString::fromLatin1(filestages::kDocumentTemporaryFolder));
        if (!_temporaryFolders.contains(temporaryFolder)) {
            if (!QDir().mkpath(temporaryFolder)) {
                throw PlatformError(PlatformError::Kind::FileSystem,
                                    temporaryFolder + QStringLiteral(": cannot create the folder"));
            }
            _temporaryFolders.insert(temporaryFolder);
        }
        // Whether each file waits for the disk is decided by what a torn one
        // would cost. A file whose bytes had not all reached the disk when
        // the power went is shown by the file system as a prefix: cut short
        // (which the size check of the next pass fetches again) or filled
        // to its size with zeros (which only the time can tell). So a file
        // with a server time takes its name without waiting, carrying a
        // provisional time a day before the server's that the unchanged
        // check rejects; its true time is set only after one wait for the
        // disk for many files (_settle). A crash in between leaves only
        // files that the next pass fetches again. A file without a server
        // time is judged by its size alone, so it waits for the disk before
        // it takes its name.
        const bool later = modified.has_value();
        filestages::DownloadFile file(target, QDir(temporaryFolder).filePath(QFileInfo(target).fileName()),
                                      later ? filestages::DiskWait::Later : filestages::DiskWait::EachFile);
        // The file streams to its temporary name; a server that sends more
        // than the manifest says is stopped just past that.
        // An empty answer is the file when the manifest says it is empty or
        // gives no size (which counts as 0); for a larger file it is refused.
        const bool mayBeEmpty = expectedSize.value_or(0) == 0;
        const qint64 received = co_await _context.api.downloadDocumentFile(
            _call.firmId, module, relativePath, source, _call.token, file.device(),
            filestages::documentDownloadLimit(expectedSize), mayBeEmpty);
        // A short or padded answer never takes the final name; the next
        // cycle asks for the file again.
        failure = filestages::downloadSizeError(received, expectedSize);
        if (!failure) {
            file.commit(modified);
            ++_downloaded;
            if (later) {
                _pending.push_back(PendingStamp{.path = target, .modified = *modified});
                _pendingBytes += received;
                if (_pending.size() >= kPendingFiles || _pendingBytes >= kPendingBytes) {
                    _settle();
                }
            }
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        _errors.append(module + QLatin1Char('/') + relativePath + QStringLiteral(": ") + *failure);
    }
    co_return Next::Entry;
}

// Whether SYS\FIRME.INI exists is passed on as a flag that takes part in the layout. It is looked
// up anew for each entry.
QString DocumentsStage::_localPath(const QString& module, const QString& relativePath) const {
    const QString ruv = _context.settings.normalizedRuvPath();
    const bool firmList = QFileInfo::exists(nativePath(ruv + QStringLiteral("SYS\\FIRME.INI")));
    return filestages::documentLocalPath(ruv, firmList, _firm.localFirm, module, relativePath, _year);
}

// A single error makes the whole result not ok, even when other files arrived. With types X and Y,
// 2 downloads, 5 unchanged files and 1 error the message reads "Dokumenta (X/Y): preuzeto 2,
// nepromenjeno 5, greške 1."
QorSyncResult DocumentsStage::_summary() const {
    QString message = QStringLiteral("Dokumenta");
    if (!_storageTypes.isEmpty()) {
        message += QStringLiteral(" (") + _storageTypes.join(QLatin1Char('/')) + QLatin1Char(')');
    }
    message += QStringLiteral(": preuzeto ") + QString::number(_downloaded) +
               QStringLiteral(", nepromenjeno ") + QString::number(_unchanged);
    if (!_errors.isEmpty()) {
        message += QStringLiteral(", greške ") + QString::number(_errors.size());
    }
    message += QLatin1Char('.');
    return QorSyncResult{.ok = _errors.isEmpty(), .message = message, .log = _errors.join(QLatin1Char('\n'))};
}

QCoro::Task<QorSyncResult> QorSyncRunner::downloadServerDocuments(SyncFirm firm, QStringList modules) {
    const StageContext context = _stageContext();
    DocumentsStage stage(context, std::move(firm), modules);
    co_return co_await stage.run();
}

const FirmStage stages::documentsDownload{"documents", [](QorSyncRunner& runner, StageInput input) {
                                              return runner.downloadServerDocuments(std::move(input.firm),
                                                                                    std::move(input.modules));
                                          }};

} // namespace qor
