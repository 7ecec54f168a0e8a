#include "runner/fiscal_stage.h"

#include "api/sync_api_client.h"
#include "core/errors.h"
#include "dbf/dbf_writer.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/name_part.h"
#include "platform/native_path.h"
#include "runner/file_stage_helpers.h"
#include "runner/fiscal_render.h"
#include "runner/qor_sync_ini.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_firm.h"
#include "runner/table_stage_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QXmlStreamReader>
#include <algorithm>
#include <utility>
#include <vector>

namespace qor {

namespace {

const QString kErac = QStringLiteral("ERAC");
const QString kWeb = QStringLiteral("WEB");

// The fields of the fiscal delete file.
QList<DbfField> fiscalDeleteFields() {
    // The names are the same keys that _removeDeleted puts into each record, so a change here has
    // to be made there too.
    return {DbfField{.name = QStringLiteral("PFR"), .type = QStringLiteral("C"), .length = 40},
            DbfField{.name = QStringLiteral("DT_LAST"), .type = QStringLiteral("C"), .length = 14}};
}

// Creates a folder of the RUV side with its parents.
void makeFolder(const QString& ruvStylePath) {
    const QString folder = nativePath(ruvStylePath);
    // mkpath also succeeds when the folder is already there, so callers need no check of their own
    // before writing.
    if (!QDir().mkpath(folder)) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            folder + QStringLiteral(": cannot create the folder"));
    }
}

// Whether a copy under its final name must be made (again).
//
// The copies are written without a sync to disk of their own: a receipt
// has two of them and a busy firm thousands, and waiting for the disk on
// each was a quarter of a receipt's time. A copy is written to its
// ".download" name and renamed, so what can be torn is only a copy whose
// bytes had not all reached the disk when the power went. File systems
// show such a file as a prefix of the copy: cut short (to nothing, too) or
// filled up to its size with zeros. Neither may pass as a copy, since a copy
// that is present is never made again: so a copy counts only when it holds
// its own beginning and its own end ("%PDF-" ... "%%EOF", "<!DOCTYPE html>"
// ... "</div></body></html>", trailing line ends allowed). A torn copy then
// is made again by the next pass, from the receipt XML the server still has.
enum class CopyKind { Html, Pdf };

bool endsWithMark(QByteArray tail, const QByteArray& mark) {
    while (!tail.isEmpty() && (tail.back() == '\r' || tail.back() == '\n' || tail.back() == ' ' ||
                               tail.back() == '\t' || tail.back() == '\f')) {
        tail.chop(1);
    }
    return tail.endsWith(mark);
}

bool copyNeeded(const QString& ruvStylePath, CopyKind kind) {
    static const QByteArray htmlHead = QByteArrayLiteral("<!DOCTYPE html>");
    static const QByteArray htmlEnd = QByteArrayLiteral("</div></body></html>");
    // A page rendered from an answer that had no journal (a gateway's error
    // page, a cut XML) ends with an empty <pre> element; no good receipt
    // gives one, since a receipt without a journal gets no copies at all.
    static const QByteArray emptyJournalEnd = QByteArrayLiteral("<pre></pre>\r\n</div></body></html>");
    static const QByteArray pdfHead = QByteArrayLiteral("%PDF-");
    static const QByteArray pdfEnd = QByteArrayLiteral("%%EOF");
    // Enough for the marks and the line ends after them; every cycle looks
    // at every current receipt, so only the two ends are read.
    constexpr qint64 kTail = 64;

    QFile copy(nativePath(ruvStylePath));
    if (!copy.open(QIODevice::ReadOnly)) {
        // Missing; one that exists but cannot be read is left alone, its
        // write would fail the same way.
        return !copy.exists();
    }
    const qint64 size = copy.size();
    if (size == 0) {
        return true;
    }
    const QByteArray& head = kind == CopyKind::Html ? htmlHead : pdfHead;
    const QByteArray& end = kind == CopyKind::Html ? htmlEnd : pdfEnd;
    if (copy.read(head.size()) != head) {
        return true;
    }
    if (!copy.seek(std::max<qint64>(0, size - kTail))) {
        return true;
    }
    const QByteArray tail = copy.read(kTail);
    if (!endsWithMark(tail, end)) {
        return true;
    }
    return kind == CopyKind::Html && tail.endsWith(emptyJournalEnd);
}

// The receipt XML as the copies need it: one well-formed document with a
// journal. A gateway page, a cut answer or any other text gets no copy, so
// that no copy is ever made from it and kept.
void checkReceiptXml(const QString& xml) {
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        reader.readNext();
    }
    if (reader.hasError()) {
        throw PlainError(QStringLiteral("XML fiskalnog računa nije ispravan (red %1, kolona %2).")
                             .arg(reader.lineNumber())
                             .arg(reader.columnNumber()));
    }
    if (FiscalRender::_xmlTagText(xml, QStringLiteral("journal")).isEmpty()) {
        throw PlainError(QStringLiteral("XML fiskalnog računa ne sadrži žurnal."));
    }
}

// Writes the copies of one receipt, all or none: each goes to its temporary
// ".download" file first, and only when every one is complete are they
// renamed to their names. A failure removes what this call made. No copy
// waits for the disk: a torn one is found and made again (copyNeeded).
void writeCopies(const std::vector<std::pair<QString, QByteArray>>& copies) {
    std::vector<QString> targets;
    targets.reserve(copies.size());
    for (const auto& copy : copies) {
        targets.push_back(nativePath(copy.first));
    }
    size_t written = 0;
    size_t renamed = 0;
    const auto fail = [&](const QString& what) {
        for (size_t i = renamed; i < written; ++i) {
            QFile::remove(targets[i] + QStringLiteral(".download"));
        }
        for (size_t i = 0; i < renamed; ++i) {
            QFile::remove(targets[i]);
        }
        throw PlatformError(PlatformError::Kind::FileSystem, what);
    };
    for (; written < copies.size(); ++written) {
        const QString temporary = targets[written] + QStringLiteral(".download");
        if (const auto failure = writeWholeFile(temporary, copies[written].second)) {
            fail(temporary + QStringLiteral(": ") + failure->error);
        }
    }
    for (; renamed < copies.size(); ++renamed) {
        const QString temporary = targets[renamed] + QStringLiteral(".download");
        if (const std::optional<QString> error = replaceFile(temporary, targets[renamed])) {
            fail(targets[renamed] + QStringLiteral(": ") + *error);
        }
    }
}

// Sets a member of a row under the key it already has (lower or upper case).
void setMember(Json& row, const char* lowerKey, const QString& value) {
    // The upper-case key is used only when the row has it and lacks the lower-case one. A row with
    // just "PATH" gets that member replaced rather than a second one named "path"; a row with
    // neither gets the lower-case key.
    const std::string upper = QString::fromLatin1(lowerKey).toUpper().toStdString();
    if (!row.contains(lowerKey) && row.contains(upper)) {
        row[upper] = ss(value);
    } else {
        row[lowerKey] = ss(value);
    }
}

// The names of a receipt's copies in EFISK: base (empty when the row names
// none) and the HTML file; the PDF is base + ".pdf".
struct CopyNames {
    QString base;
    QString file;
};

CopyNames copyNames(const Json& row) {
    const QString idParent = filestages::rowText(row, "id_parent").trimmed();
    const QString id = filestages::rowText(row, "id").trimmed();
    QString file = filestages::rowText(row, "file").trimmed();
    QString base;
    if (file.toLower().endsWith(QStringLiteral(".html"))) {
        base = file.chopped(5);
    } else if (!idParent.isEmpty() && !id.isEmpty()) {
        base = idParent + QLatin1Char('-') + id;
    }
    if (file.isEmpty() || !file.toLower().endsWith(QStringLiteral(".html"))) {
        file = base + QStringLiteral(".html");
    }
    return CopyNames{.base = base, .file = file};
}

// For each row, a copy of another row that Windows would take for one of
// its own (same name but for case or final dots and blanks); nullopt for
// the others. The same receipt listed twice is no such case.
QList<std::optional<QString>> sharedCopies(const QList<Json>& rows) {
    QHash<QString, QStringList> byKey;
    QList<QStringList> names;
    for (const Json& row : rows) {
        const CopyNames copy = copyNames(row);
        names.append(copy.base.isEmpty() ? QStringList()
                                         : QStringList{copy.file, copy.base + QStringLiteral(".pdf")});
        for (const QString& name : names.last()) {
            QStringList& same = byKey[windowsNameKey(name)];
            if (!same.contains(name)) {
                same.append(name);
            }
        }
    }
    QList<std::optional<QString>> shared(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        for (const QString& name : names.at(i)) {
            const QStringList& same = byKey.value(windowsNameKey(name));
            if (same.size() > 1) {
                shared[i] = same.first() == name ? same.at(1) : same.first();
                break;
            }
        }
    }
    return shared;
}

} // namespace

// The initializers of _year and _call read members set before them, so _firm, _year and _call must
// stay declared in that order in the class. The firm number is read from _firm because the
// parameter has been moved from by then. The context is kept as a reference and must outlive the
// stage.
FiscalStage::FiscalStage(const StageContext& context, SyncFirm firm)
    : _context(context), _firm(std::move(firm)),
      _year(context.settings.year.trimmed()), _call{.firmId = _firm.firmId.trimmed(),
                                                    .year = _year,
                                                    .token = context.token} {}

QCoro::Task<QorSyncResult> FiscalStage::run() {
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    if (auto stop = co_await _checkEracTable()) {
        co_return *stop;
    }
    if (auto stop = _checkFirmAndYear()) {
        co_return *stop;
    }
    // Deleted receipts first, so that a receipt deleted and listed again
    // ends up present.
    if (auto stop = co_await _removeDeleted()) {
        co_return *stop;
    }
    // The list stays here because prepareCopies writes the path and file name into these same
    // rows, and _import then puts them into the DBF.
    QList<Json> rows = co_await _currentRows();
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    // Deletions have already been applied at this point, so their count and log are reported even
    // though there is nothing to import.
    if (rows.isEmpty()) {
        const QString message = _deleted == 0 ? QStringLiteral("FISK OK, nema novih računa.")
                                              : QStringLiteral("FISK OK, obrisano lokalno: ") +
                                                    QString::number(_deleted) +
                                                    QStringLiteral(", nema aktuelnih računa.");
        co_return QorSyncResult{.ok = true, .message = message, .log = _deleteLog, .changed = _deleted};
    }
    const QorSyncResult prepared = co_await prepareCopies(rows);
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    // One receipt without its copies is enough to end here, and then no row is imported. Copies
    // already written stay on disk, so the next run makes only those still missing.
    if (!prepared.ok) {
        co_return prepared;
    }
    const QorSyncResult import = co_await _import(rows);
    if (!import.ok) {
        co_return import;
    }
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    co_return _summary(prepared, import);
}

QCoro::Task<std::optional<QorSyncResult>> FiscalStage::_checkEracTable() {
    QorSyncTableConfig config;
    std::optional<QString> iniError;
    try {
        const QList<QorSyncTableConfig> tables =
            co_await QorSyncIni::readFile(_context.settings.qorSyncIniPath());
        config = QorSyncIni::requireTable(tables, kErac);
    } catch (const std::exception& e) {
        iniError = errorText(e);
    }
    if (iniError) {
        co_return QorSyncResult{.message = stages::iniErrorMessage(*iniError)};
    }
    if (auto fault = stages::webTableFault(config, kErac, QStringLiteral("ESERV,BOX,ID"))) {
        co_return QorSyncResult{.message = *fault};
    }
    co_return std::nullopt;
}

std::optional<QorSyncResult> FiscalStage::_checkFirmAndYear() {
    // The firm number and the year both name the exchange files in the sync
    // folder.
    StageContext::OpenedFirm opened = _context.openFirm(_firm, stages::unsafeLocalFirmText);
    if (opened.stop) {
        return opened.stop;
    }
    _localFirm = std::move(opened.localFirm);
    if (!stages::isSafePathPart(_year)) {
        return QorSyncResult{.message = stages::unsafeYearText(_year)};
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QorSyncResult>> FiscalStage::_removeDeleted() {
    const QList<Json> deletedRows = co_await _context.api.fetchFiscalDeleted(_call);
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    // This list decides whether there is anything to do and is what gets acknowledged; the DBF
    // records are built separately from the fetched rows.
    const QStringList deletedPfrs = filestages::distinctDeletedPfrs(deletedRows);
    if (deletedPfrs.isEmpty()) {
        co_return std::nullopt;
    }
    std::vector<Json> records;
    for (const Json& row : deletedRows) {
        // Rows with a blank PFR are left out, and the others are written trimmed and in upper
        // case, so " ab-1 " becomes "AB-1". Repeated numbers are not dropped here.
        const QString pfr = filestages::rowText(row, "pfr").trimmed().toUpper();
        if (!pfr.isEmpty()) {
            records.push_back(
                Json{{"PFR", ss(pfr)}, {"DT_LAST", ss(filestages::rowText(row, "dt_last").trimmed())}});
        }
    }
    const DbfWriter writer(fiscalDeleteFields());
    makeFolder(_context.settings.syncFolderPath());
    filestages::writeThroughDownloadFile(
        _context.runner.exchangeFilePath(_localFirm, QStringLiteral("FISK_DELETE.DBF")),
        writer.encode(records));

    const QorSyncResult run = co_await _context.runner.runQorSync(QStringLiteral("FISK_DELETE"), _localFirm,
                                                                  QStringList(kErac), kWeb);
    if (!run.ok) {
        co_return run;
    }
    // A cancel seen here leaves before the acknowledgement, although the local run has already
    // succeeded.
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    _deleteLog = run.log;
    co_await _context.api.ackFiscalDeleted(_call, deletedPfrs);
    // Set after the acknowledgement has returned, so an exception from that call leaves the count
    // at 0 and passes out of run(). The count is that of the acknowledged numbers, not of the DBF
    // records.
    _deleted = deletedPfrs.size();
    co_return std::nullopt;
}

QCoro::Task<QList<Json>> FiscalStage::_currentRows() {
    const QList<Json> listed = co_await _context.api.fetchFiscalList(_call);
    QList<Json> rows;
    for (const Json& fiscalRow : listed) {
        // A listed receipt for which no ERAC row comes back is skipped without an error, so the
        // result can be empty even when the server's list is not.
        if (auto row = filestages::fiscalEracRow(fiscalRow, _year)) {
            rows.append(std::move(*row));
        }
    }
    co_return rows;
}

QCoro::Task<QorSyncResult> FiscalStage::prepareCopies(QList<Json>& rows) {
    if (rows.isEmpty()) {
        co_return QorSyncResult{.ok = true, .message = QStringLiteral("FISK: nema novih računa.")};
    }
    _efisk = _context.settings.normalizedRuvPath() + QStringLiteral("EFISK\\");
    makeFolder(_efisk);
    const QList<std::optional<QString>> shared = sharedCopies(rows);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (_context.cancelled()) {
            co_return QorSyncRunner::_cancelledResult();
        }
        co_await _prepareCopy(rows[i], shared.at(i));
    }

    QString message = QStringLiteral("FISK iz XML: HTML ") + QString::number(_htmlNew) +
                      QStringLiteral(" novo/") + QString::number(_htmlExisting) +
                      QStringLiteral(" postoji; PDF ") + QString::number(_pdfNew) + QStringLiteral(" novo/") +
                      QString::number(_pdfExisting) + QStringLiteral(" postoji");
    if (!_errors.isEmpty()) {
        message += QStringLiteral("; greške ") + QString::number(_errors.size());
    }
    message += QLatin1Char('.');
    co_return QorSyncResult{.ok = _errors.isEmpty(),
                            .message = message,
                            .log = (_lines + _errors).join(QLatin1Char('\n')),
                            .changed = _changed};
}

QCoro::Task<> FiscalStage::_prepareCopy(Json& row, std::optional<QString> shared) {
    const CopyNames names = copyNames(row);
    const QString& base = names.base;
    const QString& file = names.file;
    if (base.isEmpty()) {
        _errors.append(QStringLiteral("FISK: nedostaje PFR za ID=") +
                       filestages::rowText(row, "id").trimmed());
        co_return;
    }
    // The receipt number comes from the server and names the copies.
    if (!stages::isSafePathPart(file) || !stages::isSafePathPart(base + QStringLiteral(".pdf"))) {
        _errors.append(QStringLiteral("FISK ") + base +
                       QStringLiteral(": PFR ne može biti naziv fajla, kopije nisu napravljene."));
        co_return;
    }
    if (shared) {
        _errors.append(QStringLiteral("FISK ") + base + QStringLiteral(": pod Windows-om isti fajl kao ") +
                       *shared + QStringLiteral(", kopije nisu napravljene."));
        co_return;
    }
    setMember(row, "path", _efisk);
    setMember(row, "file", file);

    const QString htmlPath = _efisk + file;
    const QString pdfPath = _efisk + base + QStringLiteral(".pdf");
    const bool htmlNeeded = copyNeeded(htmlPath, CopyKind::Html);
    const bool pdfNeeded = copyNeeded(pdfPath, CopyKind::Pdf);
    if (htmlNeeded || pdfNeeded) {
        ++_changed;
    }
    _htmlExisting += htmlNeeded ? 0 : 1;
    _pdfExisting += pdfNeeded ? 0 : 1;
    if (!htmlNeeded && !pdfNeeded) {
        _lines.append(QStringLiteral("FISK ") + base + QStringLiteral(": HTML postoji, PDF postoji -> ") +
                      _efisk);
        co_return;
    }

    std::optional<QString> failure;
    try {
        const QString xml = co_await _context.api.downloadFiskXml(_call, base);
        checkReceiptXml(xml);
        // Both copies are made in memory before either is written.
        std::vector<std::pair<QString, QByteArray>> copies;
        if (htmlNeeded) {
            copies.emplace_back(htmlPath,
                                FiscalRender::fiskHtmlFileBytes(FiscalRender::_fiskHtmlFromXml(xml, base)));
        }
        if (pdfNeeded) {
            co_await _loadReceiptFont();
            QByteArray pdf = FiscalRender::fiskPdfFromXml(xml, *_font);
            if (pdf.isEmpty()) {
                throw PlainError(QStringLiteral("lokalno formiran PDF je prazan"));
            }
            copies.emplace_back(pdfPath, std::move(pdf));
        }
        writeCopies(copies);
        _htmlNew += htmlNeeded ? 1 : 0;
        _pdfNew += pdfNeeded ? 1 : 0;
        const auto state = [](bool made) {
            return made ? QStringLiteral("kreiran") : QStringLiteral("postoji");
        };
        _lines.append(QStringLiteral("FISK ") + base + QStringLiteral(": XML preuzet; HTML ") +
                      state(htmlNeeded) + QStringLiteral(", PDF ") + state(pdfNeeded) +
                      QStringLiteral(" -> ") + _efisk);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        _errors.append(QStringLiteral("FISK ") + base + QStringLiteral(": ") + *failure);
    }
}

QCoro::Task<> FiscalStage::_loadReceiptFont() {
    // Loaded once for the stage; a font that cannot be loaded fails every
    // PDF of the stage with the same error, as it would one by one.
    if (!_font && !_fontError) {
        try {
            _font = co_await FiscalRender::prepareReceiptFont(FiscalRender::fiscalFontFiles());
        } catch (...) {
            _fontError = std::current_exception();
        }
    }
    if (_fontError) {
        std::rethrow_exception(_fontError);
    }
}

// The import file is complete before the local program is started on it, and a cancel between the
// two leaves the program unstarted. The program's result is returned unchanged.
QCoro::Task<QorSyncResult> FiscalStage::_import(const QList<Json>& rows) {
    makeFolder(_context.settings.syncFolderPath());
    const QByteArray image = co_await _context.runner._makeEracDbf(rows);
    filestages::writeThroughDownloadFile(
        _context.runner.exchangeFilePath(_localFirm, QStringLiteral("ERAC_IMPORT.DBF")), image);
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    co_return co_await _context.runner.runQorSync(QStringLiteral("IMPORT"), _localFirm, QStringList(kErac),
                                                  kWeb);
}

QorSyncResult FiscalStage::_summary(const QorSyncResult& prepared, const QorSyncResult& import) const {
    QStringList logs;
    // The logs are joined in the order the steps ran, and blank ones are left out so that they add
    // no empty lines.
    for (const QString& log : QStringList{_deleteLog, prepared.log, import.log}) {
        if (!log.trimmed().isEmpty()) {
            logs.append(log);
        }
    }
    QStringList pieces;
    if (_deleted > 0) {
        pieces.append(QStringLiteral("obrisano: ") + QString::number(_deleted));
    }
    if (prepared.changed > 0) {
        pieces.append(QStringLiteral("novih računa: ") + QString::number(prepared.changed));
    }
    // With 2 deleted and 3 receipts that got copies, the message is "FISK OK, obrisano: 2, novih
    // računa: 3." and changed is 5.
    const QString message =
        pieces.isEmpty() ? QStringLiteral("FISK OK, nema novih računa.")
                         : QStringLiteral("FISK OK, ") + pieces.join(QStringLiteral(", ")) + QLatin1Char('.');
    return QorSyncResult{.ok = true,
                         .message = message,
                         .log = logs.join(QLatin1Char('\n')),
                         .maxDtLast = import.maxDtLast,
                         .changed = _deleted + prepared.changed};
}

// Takes a path in the RUV style and converts it here, so callers pass the same path they build for
// the rows.
void QorSyncRunner::atomicWrite(const QString& file, const QByteArray& bytes) {
    filestages::writeThroughDownloadFile(nativePath(file), bytes);
}

// The context and the stage live in this coroutine until the awaited run ends, which the stage's
// reference to the context requires.
QCoro::Task<QorSyncResult> QorSyncRunner::syncFiscal(SyncFirm firm) {
    const StageContext context = _stageContext();
    FiscalStage stage(context, std::move(firm));
    co_return co_await stage.run();
}

// The rows are taken by reference and changed in place, so the caller must keep the list alive
// until the task has finished.
QCoro::Task<QorSyncResult> QorSyncRunner::_prepareFiscalEracFiles(SyncFirm firm, QList<Json>& rows) {
    const StageContext context = _stageContext();
    FiscalStage stage(context, std::move(firm));
    co_return co_await stage.prepareCopies(rows);
}

const FirmStage stages::fiscalSync{"fiscal", [](QorSyncRunner& runner, StageInput input) {
                                       return runner.syncFiscal(std::move(input.firm));
                                   }};

} // namespace qor
