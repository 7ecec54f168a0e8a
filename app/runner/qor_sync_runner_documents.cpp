// Server documents: the files of a firm's e-delivery notes and e-invoices
// are mirrored into the eRacuni tree beside the RUV folder, one year per
// folder. The local files decide what is downloaded: a copy of the right
// size that is not older than the server's (2 seconds of tolerance for file
// systems with coarse times) is left alone. Nothing is deleted locally.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "platform/errors.h"
#include "platform/native_path.h"
#include "runner/file_stage_helpers.h"
#include "runner/qor_sync_runner.h"

#include <QDir>
#include <QFileInfo>

namespace qor {

namespace {

// A member as trimmed text; missing and null give nullopt.
std::optional<QString> memberText(const Json& entry, const char* key) {
    // A member that exists but holds only blanks gives an empty string, not nullopt, so the
    // defaults given by callers through value_or don't apply to it.
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
        return std::nullopt;
    }
    return textForm(*it).trimmed();
}

} // namespace

// The layout of the tree depends on whether SYS\FIRME.INI exists. That is looked up on each call,
// so the answer follows the disk and is not remembered.
QString QorSyncRunner::_documentLocalPath(const QString& localFirm, const QString& module,
                                          const QString& relativePath, const QString& year) const {
    const QString ruv = _settings.normalizedRuvPath();
    const bool firmList = QFileInfo::exists(nativePath(ruv + QStringLiteral("SYS\\FIRME.INI")));
    return filestages::documentLocalPath(ruv, firmList, localFirm, module, relativePath, year);
}

QCoro::Task<QorSyncResult> QorSyncRunner::downloadServerDocuments(SyncFirm firm, QStringList modules) {
    if (_cancelled) {
        co_return _cancelledResult();
    }
    const QStringList wanted = filestages::distinctModules(modules);
    // Both the switch in the settings and an empty module list end the stage as a success, before
    // the firm is checked and before any request is sent.
    if (!_settings.downloadServerDocuments || wanted.isEmpty()) {
        co_return QorSyncResult{.ok = true,
                                .message = QStringLiteral("Preuzimanje dokumenata je isključeno.")};
    }
    if (firm.localFirm.trimmed().isEmpty()) {
        co_return QorSyncResult{.message = QStringLiteral("Firma nije uparena sa Lokal_ID.")};
    }
    const QString firmId = firm.firmId.trimmed();
    const QString year = _settings.year.trimmed();
    const FirmCall call{.firmId = firmId, .year = year, .token = _token};

    qint64 downloaded = 0;
    qint64 unchanged = 0;
    QStringList errors;
    QStringList storageTypes;
    for (const QString& module : wanted) {
        if (_cancelled) {
            co_return _cancelledResult();
        }
        Json manifest;
        // Lives for the whole module and is shared by the manifest request and all its entries, so
        // a value left in it affects the entries that follow.
        std::optional<QString> failure;
        try {
            manifest = co_await _api.fetchDocumentManifest(call, module);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (failure) {
            errors.append(module + QStringLiteral(": ") + *failure);
            // A manifest that can't be fetched costs only its own module; the next one is still
            // tried, and the error makes the final result not ok.
            continue;
        }
        const QString storageType =
            manifest.is_object() ? memberText(manifest, "storage_type").value_or(QString()) : QString();
        // Each storage type is kept once, in the order met, for the closing message.
        if (!storageType.isEmpty() && !storageTypes.contains(storageType)) {
            storageTypes.append(storageType);
        }
        const Json files = manifest.is_object() && manifest.contains("files") ? manifest["files"] : Json();
        // An answer without a list of files is passed over as a module with nothing to mirror and
        // adds no error.
        if (!files.is_array()) {
            continue;
        }

        for (const Json& entry : files) {
            // Looked at before every entry, so a cancel during a download takes effect once that
            // file is finished. Files already written stay in place.
            if (_cancelled) {
                co_return _cancelledResult();
            }
            if (!entry.is_object()) {
                continue;
            }
            QString relativePath = memberText(entry, "relative_path").value_or(QString());
            // Done before the path is checked, so the check, the local path and the download
            // request all work with the same text, with forward slashes only.
            relativePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
            relativePath = relativePath.trimmed();
            const QString source = memberText(entry, "source").value_or(QStringLiteral("WEB")).toUpper();
            // Two readings of the size: this one is 0 when the member is absent and is compared
            // with the local file, while the optional one below is used to check the downloaded
            // bytes.
            const qint64 size = entry.contains("size_bytes") ? SyncApiClient::_asInt(entry["size_bytes"]) : 0;
            const std::optional<qint64> expectedSize = filestages::manifestSize(entry);
            const auto modifiedText = memberText(entry, "modified_at");
            // Without a modification time the value stays empty and the comparison with the local
            // file gets no server time.
            const auto modified = modifiedText ? filestages::parseModifiedAt(*modifiedText) : std::nullopt;

            // The path comes from the server and becomes part of a local file name, so it must
            // pass this check before any path is formed. A bad entry is reported and the others go
            // on.
            if (!filestages::isUsableRelativePath(module, relativePath, year)) {
                errors.append(module + QStringLiteral(": neispravna putanja ") + relativePath);
                continue;
            }

            QString localPath;
            bool needed = true;
            try {
                localPath = _documentLocalPath(firm.localFirm, module, relativePath, year);
                const QFileInfo local(nativePath(localPath));
                // A file that does not exist locally is always needed; for an existing one the
                // size and time decide.
                needed = !(local.exists() && filestages::isDocumentUnchanged(
                                                 local.size(), local.lastModified(), size, modified));
            } catch (const std::exception& e) {
                failure = errorText(e);
            }
            if (failure) {
                // The layout itself is wrong; the other entries would fail alike.
                errors.append(module + QStringLiteral(": ") + *failure);
                break;
            }
            if (!needed) {
                ++unchanged;
                continue;
            }

            try {
                const QByteArray bytes =
                    co_await _api.downloadDocumentFile(firmId, module, relativePath, source, _token);
                // A short or padded answer never takes the final name; the
                // next cycle asks for the file again.
                failure = filestages::downloadSizeError(bytes.size(), expectedSize);
                // A size error skips the write, so an existing local copy stays as it was and the
                // error is listed below.
                if (!failure) {
                    const QString target = nativePath(localPath);
                    const QString folder = QFileInfo(target).absolutePath();
                    // Creates the missing parent folders too and also succeeds when the folder is
                    // already there.
                    if (!QDir().mkpath(folder)) {
                        throw PlatformError(PlatformError::Kind::FileSystem,
                                            folder + QStringLiteral(": cannot create the folder"));
                    }
                    filestages::writeThroughDownloadFile(target, bytes, modified);
                    // Counted only after the write returned without an exception.
                    ++downloaded;
                }
            } catch (const std::exception& e) {
                failure = errorText(e);
            }
            if (failure) {
                errors.append(module + QLatin1Char('/') + relativePath + QStringLiteral(": ") + *failure);
                // Must be emptied here: the variable outlives this entry, and a leftover value
                // would make the next entry look like a layout fault and end the module.
                failure.reset();
            }
        }
    }

    QString message = QStringLiteral("Dokumenta");
    if (!storageTypes.isEmpty()) {
        message += QStringLiteral(" (") + storageTypes.join(QLatin1Char('/')) + QLatin1Char(')');
    }
    // With 3 files fetched, 12 left alone, 1 error and storage type X the message reads "Dokumenta
    // (X): preuzeto 3, nepromenjeno 12, greške 1."
    message += QStringLiteral(": preuzeto ") + QString::number(downloaded) +
               QStringLiteral(", nepromenjeno ") + QString::number(unchanged);
    if (!errors.isEmpty()) {
        message += QStringLiteral(", greške ") + QString::number(errors.size());
    }
    message += QLatin1Char('.');
    // A single error makes the result not ok, although the other files were mirrored. The log
    // holds one line per error.
    co_return QorSyncResult{
        .ok = errors.isEmpty(), .message = message, .log = errors.join(QLatin1Char('\n'))};
}

} // namespace qor
