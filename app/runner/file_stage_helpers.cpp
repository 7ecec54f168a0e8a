/*
 * Holds the rules the file stages share and the code that puts their files in place. Receipt rows
 * are read under either key case and reshaped into ERAC rows. A manifest path is checked by
 * isUsableRelativePath(), laid out by documentPathParts() and joined below the year folder by
 * documentLocalPath(), so the check and the layout must change together. Size and time then decide
 * whether the local copy still counts. Both ways of writing use a temporary name first and end in
 * replaceFile(). Outside DownloadFile no function keeps state between calls.
 */
#include "runner/file_stage_helpers.h"

#include "core/errors.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/name_part.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qor::filestages {

namespace {

const QChar kBackslash = QLatin1Char('\\');

// A null member counts as absent, which lets rowText() go on to the upper-case key when the
// lower-case one is null.
bool hasMember(const Json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && !it->is_null();
}

// Length of the root of a Windows path text: "C:\" 3, "C:" 2, "\" 1,
// "\\server\share" up to the separator after the share, otherwise 0.
qsizetype rootLength(const QString& path) {
    // For "\\srv\share\x" the separators after the server and the share are at 5 and 11, so the
    // root is the 11 characters "\\srv\share". With no separator after the share the whole text is
    // the root.
    if (path.startsWith(QStringLiteral("\\\\"))) {
        const qsizetype server = path.indexOf(kBackslash, 2);
        if (server < 0) {
            return path.size();
        }
        const qsizetype share = path.indexOf(kBackslash, server + 1);
        return share < 0 ? path.size() : share;
    }
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter()) {
        return path.size() > 2 && path.at(2) == kBackslash ? 3 : 2;
    }
    return path.startsWith(kBackslash) ? 1 : 0;
}

} // namespace

// ---- Fiscal receipts -----------------------------------------------------------

QString rowText(const Json& row, const char* lowerKey) {
    if (!row.is_object()) {
        return {};
    }
    if (hasMember(row, lowerKey)) {
        return textForm(row.at(lowerKey));
    }
    const std::string upper = QString::fromLatin1(lowerKey).toUpper().toStdString();
    if (hasMember(row, upper.c_str())) {
        return textForm(row.at(upper));
    }
    return {};
}

// Digits are gathered across separators, not just from the start of the text: "2024-05-03T10:20"
// with limit 8 gives "20240503". A text with fewer digits gives a shorter result, without padding.
QString leadingDigits(const QString& text, int limit) {
    QString digits;
    for (const QChar c : text) {
        if (digits.size() >= limit) {
            break;
        }
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            digits += c;
        }
    }
    return digits;
}

std::optional<PfrParts> splitPfr(const QString& pfr) {
    const qsizetype dash = pfr.lastIndexOf(QLatin1Char('-'));
    // No dash gives -1 and a leading one 0, so one test covers both, and neither half can be
    // empty. "AB-CD-15" splits into "AB-CD" and "15".
    if (dash <= 0 || dash == pfr.size() - 1) {
        return std::nullopt;
    }
    return PfrParts{.idParent = pfr.left(dash), .id = pfr.mid(dash + 1)};
}

std::optional<Json> fiscalEracRow(const Json& fiscalRow, const QString& year) {
    const QString pfr = rowText(fiscalRow, "pfr").trimmed().toUpper();
    const QString tip = rowText(fiscalRow, "tip").trimmed().toUpper();
    if (tip != QLatin1String("PP") && tip != QLatin1String("AP")) {
        return std::nullopt;
    }
    const auto parts = splitPfr(pfr);
    if (pfr.isEmpty() || !parts) {
        return std::nullopt;
    }
    Json row = Json::object();
    row["eserv"] = "F";
    row["box"] = "I";
    // The PFR was upper-cased before the split, so "ab-cd-15" gives id and brdok "15", id_parent
    // "AB-CD" and file "AB-CD-15.html", in the same letter case that distinctDeletedPfrs()
    // returns.
    row["id"] = ss(parts->id);
    row["id_parent"] = ss(parts->idParent);
    row["brdok"] = ss(parts->id);
    row["code"] = tip == QLatin1String("PP") ? "380" : "386";
    row["pib"] = ss(rowText(fiscalRow, "fpib").trimmed());
    row["naziv"] = ss(rowText(fiscalRow, "fnaziv").trimmed());
    row["file"] = ss(pfr + QStringLiteral(".html"));
    row["path"] = "";
    row["datizd"] = ss(leadingDigits(rowText(fiscalRow, "datum").trimmed(), 8));
    // Fourteen digits reach down to the second: "2024-05-03 10:20:30.456" gives "20240503102030",
    // the fraction cut off.
    row["dt_last"] = ss(leadingDigits(rowText(fiscalRow, "dt_last").trimmed(), 14));
    row["god"] = ss(year);
    return row;
}

QStringList distinctDeletedPfrs(const QList<Json>& deletedRows) {
    QStringList pfrs;
    for (const Json& row : deletedRows) {
        const QString pfr = rowText(row, "pfr").trimmed().toUpper();
        if (!pfr.isEmpty() && !pfrs.contains(pfr)) {
            pfrs.append(pfr);
        }
    }
    return pfrs;
}

// ---- Server documents ------------------------------------------------------------

QString ruvParentFolder(const QString& normalizedRuvPath) {
    QString folder = normalizedRuvPath;
    folder.replace(QLatin1Char('/'), kBackslash);
    const qsizetype root = rootLength(folder);
    // Stopping at the root keeps the separator of "C:\", which would otherwise turn into the
    // drive-relative "C:".
    while (folder.size() > root && folder.endsWith(kBackslash)) {
        folder.chop(1);
    }
    if (folder.size() <= root) {
        return folder; // a root is its own parent
    }
    const qsizetype last = folder.lastIndexOf(kBackslash);
    // The last separator belongs to the root itself, or there is none. "C:\RUVSQL" has root 3 and
    // its separator at 2, so the parent is "C:\"; a bare "RUVSQL" has root 0 and none, so it is
    // ".".
    if (last < root) {
        return root > 0 ? folder.left(root) : QStringLiteral(".");
    }
    QString parent = folder.left(last);
    // Doubled separators leave some at the end of the parent: "C:\RUV\\RUVSQL" is first cut to
    // "C:\RUV\" and then to "C:\RUV".
    while (parent.size() > root && parent.endsWith(kBackslash)) {
        parent.chop(1);
    }
    return parent;
}

QString joinPath(const QString& a, const QString& b) {
    if (a.isEmpty()) {
        return b;
    }
    return a.endsWith(kBackslash) ? a + b : a + kBackslash + b;
}

// The year and "_DAY_CACHE" must match exactly, IN and OUT in any letter case. For a module other
// than EOTP and the year 2024, "2024/in/a.pdf" gives Inbox, a.pdf, and "_DAY_CACHE/b.xml" gives
// Inbox, SEF, XML, b.xml. The box name is lost, so IN and OUT files of the same name get the same
// parts.
QStringList documentPathParts(const QString& module, const QString& relativePath, const QString& year) {
    QString normalized = relativePath;
    normalized.replace(kBackslash, QLatin1Char('/'));
    QStringList parts = normalized.split(QLatin1Char('/'));
    if (module == QLatin1String("EOTP")) {
        if (!parts.isEmpty() && parts.first() == year) {
            parts.removeFirst();
        }
        return parts;
    }
    if (!parts.isEmpty() && parts.first() == QLatin1String("_DAY_CACHE")) {
        parts.removeFirst();
        return QStringList{QStringLiteral("Inbox"), QStringLiteral("SEF"), QStringLiteral("XML")} + parts;
    }
    if (!parts.isEmpty() && parts.first() == year) {
        parts.removeFirst();
    }
    if (!parts.isEmpty()) {
        const QString box = parts.first().toUpper();
        if (box == QLatin1String("IN") || box == QLatin1String("OUT")) {
            parts.removeFirst();
        }
    }
    return QStringList{QStringLiteral("Inbox")} + parts;
}

bool isUsableRelativePath(const QString& module, const QString& relativePath, const QString& year) {
    QString normalized = relativePath;
    normalized.replace(kBackslash, QLatin1Char('/'));
    const QStringList parts = normalized.split(QLatin1Char('/'));
    // The test runs on the parts as given, so a year or box folder that the layout drops later
    // must pass it too.
    if (!std::all_of(parts.begin(), parts.end(), stages::isSafePathPart)) {
        return false;
    }
    const QString temporaryKey = windowsNameKey(QString::fromLatin1(kDocumentTemporaryFolder));
    if (std::any_of(parts.begin(), parts.end(),
                    [&](const QString& part) { return windowsNameKey(part) == temporaryKey; })) {
        return false;
    }
    // Something must name the file below the folders the layout adds.
    const QStringList below = documentPathParts(module, relativePath, year);
    // These counts mirror the folders documentPathParts() puts in front and must follow any change
    // there. "2024/IN" of an invoice leaves only Inbox, 1 > 1 fails and the path is refused;
    // "2024/IN/a.pdf" leaves 2 parts and passes.
    const qsizetype added = module == QLatin1String("EOTP")                ? 0
                            : parts.first() == QLatin1String("_DAY_CACHE") ? 3
                                                                           : 1;
    return below.size() > added;
}

std::optional<QString> documentLocalKey(const QString& module, const QString& relativePath,
                                        const QString& year) {
    QString normalized = relativePath;
    normalized.replace(kBackslash, QLatin1Char('/'));
    const QStringList parts = normalized.split(QLatin1Char('/'));
    // A looser test than isUsableRelativePath(): it refuses only parts that name nothing or step
    // through folders, so a key does not mean that documentLocalPath() accepts the path.
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            return std::nullopt;
        }
    }
    return windowsPathKey(documentPathParts(module, normalized, year));
}

QString documentLocalPath(const QString& normalizedRuvPath, bool firmListExists, const QString& localFirm,
                          const QString& module, const QString& relativePath, const QString& year) {
    // The year becomes a folder name in both layouts, so it is checked first. The firm number is
    // checked only where it names a folder.
    if (!stages::isSafePathPart(year)) {
        throw PlainError(stages::unsafeYearText(year));
    }
    const QString eRacuni = joinPath(ruvParentFolder(normalizedRuvPath), QStringLiteral("eRacuni"));
    QString folder;
    if (firmListExists) {
        // Padding only widens: "7" becomes "007" and a longer number stays whole. With
        // "C:\RUV\RUVSQL\", year 2024 and the EOTP path "2024/a.xml", firm 7 gets
        // "C:\RUV\eRacuni\F_007\2024\a.xml".
        const QString firm = localFirm.trimmed().rightJustified(3, QLatin1Char('0'));
        if (!stages::isUsableLocalFirm(localFirm.trimmed())) {
            throw PlainError(stages::unsafeLocalFirmText(localFirm.trimmed()));
        }
        folder = joinPath(joinPath(eRacuni, QStringLiteral("F_") + firm), year);
    } else {
        folder = joinPath(eRacuni, year);
    }
    if (!isUsableRelativePath(module, relativePath, year)) {
        throw PlainError(QStringLiteral("neispravna putanja ") + relativePath);
    }
    for (const QString& part : documentPathParts(module, relativePath, year)) {
        folder = joinPath(folder, part);
    }
    return folder;
}

std::optional<QDateTime> parseModifiedAt(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-?(\d{2})-?(\d{2})(?:[Tt ](\d{2})(?::?(\d{2})(?::?(\d{2})(?:[.,](\d+))?)?)?)?)"
        R"(\s*(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$)"));
    // Groups that did not take part are captured as empty and read as 0, so a date alone means
    // midnight and "20240503 10" means 10:00.
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Padded and cut to exactly three digits, the fraction reads as milliseconds: "5" gives 500
    // and "123456" gives 123.
    const QString fraction = (m.captured(7) + QStringLiteral("000")).left(3);
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), fraction.toInt());
    // The pattern checks only the digit counts; a date such as 2024-02-30 or an hour of 24 is
    // turned away here.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    if (m.hasCaptured(8)) {
        return QDateTime(date, time, QTimeZone::utc());
    }
    if (m.hasCaptured(9)) {
        const int hours = m.captured(10).toInt();
        const int minutes = m.captured(11).toInt();
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes alike: "-02:30" is -(7200 + 1800) = -9000 seconds.
        const int sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
        return QDateTime(date, time, QTimeZone(sign * (hours * 3600 + minutes * 60)));
    }
    return QDateTime(date, time);
}

bool isDocumentUnchanged(qint64 localSize, const QDateTime& localModified, qint64 size,
                         const std::optional<QDateTime>& modified) {
    if (localSize != size) {
        return false;
    }
    if (!modified) {
        return true;
    }
    // Compared as instants, so the zones need not match. A copy 1.5 s older than the server's
    // passes and one 2.5 s older fails; a newer one passes however much newer it is.
    return localModified.toMSecsSinceEpoch() >= modified->toMSecsSinceEpoch() - 2000;
}

QStringList distinctModules(const QStringList& modules) {
    QStringList out;
    for (const QString& module : modules) {
        // Compared after trimming and upper-casing, so " erac" and "ERAC" are one module. A blank
        // name stays in the list as an empty entry.
        const QString name = module.trimmed().toUpper();
        if (!out.contains(name)) {
            out.append(name);
        }
    }
    return out;
}

std::optional<qint64> manifestSize(const Json& entry) {
    const auto it = entry.find("size_bytes");
    if (it == entry.end()) {
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        // Unsigned values above INT64_MAX are capped before the cast, which would otherwise turn
        // them negative.
        return it->is_number_unsigned() ? qint64(std::min<quint64>(it->get<quint64>(), INT64_MAX))
                                        : it->get<qint64>();
    }
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        // 9.2e18 lies just below 2^63, so the cast that follows stays in range; infinities and NaN
        // are refused as well.
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) {
            return std::nullopt;
        }
        return qint64(value);
    }
    if (it->is_string()) {
        bool ok = false;
        // Text must be a whole integer: " 120 " gives 120, while "12.5" gives no size, although
        // the number 12.5 gives 12.
        const qint64 value = textForm(*it).trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(value) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<QString> downloadSizeError(qint64 received, const std::optional<qint64>& expected) {
    if (!expected || *expected == received) {
        return std::nullopt;
    }
    return QStringLiteral("preuzeto %1 bajtova, a manifest navodi %2; fajl nije sačuvan.")
        .arg(received)
        .arg(*expected);
}

// ---- Local drafts ------------------------------------------------------------------

bool isDraftTooFresh(const QDateTime& modified, const QDateTime& now) {
    // A time in the future gives a negative distance and so counts as fresh. At 2999 ms the file
    // still waits, at 3000 ms it may go.
    return modified.msecsTo(now) < 3000;
}

void sortDraftPaths(QStringList& paths) {
    // Stable, so paths that differ only in letter case keep the order they came in.
    std::stable_sort(paths.begin(), paths.end(),
                     [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
}

// ---- Writing --------------------------------------------------------------------

void writeThroughDownloadFile(const QString& path, const QByteArray& bytes,
                              const std::optional<QDateTime>& modified) {
    writeThroughTemporary(path, path + QStringLiteral(".download"), bytes, modified);
}

void writeThroughTemporary(const QString& path, const QString& temporary, const QByteArray& bytes,
                           const std::optional<QDateTime>& modified) {
    // Does not return: it removes the temporary file before raising, so both failures below leave
    // the old file alone and nothing beside it.
    const auto fail = [&](const QString& what) {
        QFile::remove(temporary);
        throw PlatformError(PlatformError::Kind::FileSystem, what);
    };
    if (const auto failure = writeThroughTemporaryFile(temporary, bytes, {.modified = modified})) {
        fail(temporary + QStringLiteral(": ") + failure->error);
    }
    // One step replaces an old file, so the final name always holds a
    // complete file.
    if (const std::optional<QString> error = replaceFile(temporary, path)) {
        fail(path + QStringLiteral(": ") + *error);
    }
}

DownloadFile::DownloadFile(const QString& path, const QString& temporary, DiskWait wait)
    : _path(path), _wait(wait) {
    if (wait == DiskWait::EachFile) {
        auto file = std::make_unique<QSaveFile>(temporary);
        // With the fallback off, open() fails where QSaveFile cannot make its own side file,
        // rather than writing straight into the target.
        file->setDirectWriteFallback(false);
        _file = std::move(file);
    } else {
        // The temporary name is in a folder of the stage's own, so the file
        // itself is written; QSaveFile would wait for the disk at commit.
        _file = std::make_unique<QFile>(temporary);
    }
    // Raising here skips the destructor, as the object was never completed; only the members are
    // cleaned up.
    if (!_file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            _file->fileName() + QStringLiteral(": ") + fileErrorText(*_file));
    }
}

DownloadFile::~DownloadFile() {
    if (_committed) {
        return;
    }
    // Until its own commit() a QSaveFile has written nothing under the temporary name, so
    // cancelling is enough and there is no file to remove by hand.
    if (auto* save = dynamic_cast<QSaveFile*>(_file.get())) {
        if (save->isOpen()) {
            save->cancelWriting();
        }
        return;
    }
    // Closed first, because Windows does not normally delete a file that is still open. This also
    // clears up after a Later commit that failed before its rename.
    _file->close();
    QFile::remove(_file->fileName());
}

QIODevice& DownloadFile::device() {
    return *_file;
}

void DownloadFile::commit(const std::optional<QDateTime>& modified) {
    const QString temporary = _file->fileName();
    // Buffered bytes go out before the time is set; a write after it would move the time again.
    if (!_file->flush()) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            temporary + QStringLiteral(": ") + fileErrorText(*_file));
    }
    if (_wait == DiskWait::Later) {
        // Without its provisional time the file could pass as unchanged
        // before its bytes are on the disk: no time, no rename.
        if (modified &&
            !_file->setFileTime(provisionalDocumentTime(*modified), QFileDevice::FileModificationTime)) {
            throw PlatformError(PlatformError::Kind::FileSystem,
                                temporary + QStringLiteral(": ") + fileErrorText(*_file));
        }
        // The time needs the open file, the rename a closed one, so the close stands between them.
        // close() returns nothing, and a late write failure shows only in error().
        _file->close();
        if (_file->error() != QFileDevice::NoError) {
            throw PlatformError(PlatformError::Kind::FileSystem,
                                temporary + QStringLiteral(": ") + fileErrorText(*_file));
        }
    } else {
        if (modified) {
            // After the last write, so nothing moves the time again.
            _file->setFileTime(*modified, QFileDevice::FileModificationTime);
        }
        // Set before the call, so the destructor leaves the file alone whatever happens; a failure
        // removes the temporary name right here. The cast holds because the constructor makes a
        // QSaveFile for EachFile.
        _committed = true;
        if (!static_cast<QSaveFile&>(*_file).commit()) {
            QFile::remove(temporary);
            throw PlatformError(PlatformError::Kind::FileSystem,
                                temporary + QStringLiteral(": ") + fileErrorText(*_file));
        }
    }
    // From here the clean-up is no longer the destructor's task, so a failed rename has to remove
    // the temporary file itself.
    _committed = true;
    // One step replaces an old file, so the final name always holds a
    // complete file.
    if (const std::optional<QString> error = replaceFile(temporary, _path)) {
        QFile::remove(temporary);
        throw PlatformError(PlatformError::Kind::FileSystem, _path + QStringLiteral(": ") + *error);
    }
}

// The day must stay well above the 2 seconds isDocumentUnchanged() allows, or a provisional file
// would pass as finished.
QDateTime provisionalDocumentTime(const QDateTime& modified) {
    return modified.addDays(-1);
}

qint64 documentDownloadLimit(const std::optional<qint64>& expected) {
    if (!expected) {
        return kDocumentUnknownSizeLimit;
    }
    // The clamp turns a negative size into 0 and holds a huge one at 1 GiB before the margin is
    // added. A size of 1000 allows 1000 + 65536 = 66536 bytes, so a slightly longer download still
    // ends and downloadSizeError() can name both numbers.
    return std::clamp<qint64>(*expected, 0, kDocumentUnknownSizeLimit) + kDocumentSizeMargin;
}

} // namespace qor::filestages
