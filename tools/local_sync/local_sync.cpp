/*
 * Performs one synchronization command on a folder of DBF tables: export of changed rows, report
 * of stamps, import of rows, or deletion of fiscal rows. parseArguments checks the command line,
 * and run prepares the folder and the log before it hands the command to a Session. The Session
 * works table by table, so one table's failure becomes an error line and the others still run. Its
 * exit code is 0 for success, 1 when a table failed and 2 when the command could not be carried
 * out at all. Environment variables let a test provoke faults such as a hang, a shortened export
 * or a forced exit code.
 */
#include "local_sync.h"

#include "local_tables.h"

#include "core/errors.h"
#include "platform/file_io.h"
#include "platform/native_path.h"
#include "platform/text_codec.h"
#include "runner/qor_sync_ini.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace localsync {

namespace {

using namespace std::chrono_literals;

const QString kNoStamp = QStringLiteral("00000000000000");

QString env(const char* name) {
    return qEnvironmentVariable(name);
}

// Unset, blank and "0" mean off; any other text turns the flag on, even "false".
bool envFlag(const char* name) {
    const QString value = env(name).trimmed();
    return !value.isEmpty() && value != QStringLiteral("0");
}

// A program stopped while it wrote the export: the file's last bytes are
// missing while its header still counts every record.
void cutExportFault(const QString& path) {
    bool ok = false;
    const qint64 cut = env("QOR_LOCAL_SYNC_CUT_EXPORT").toLongLong(&ok);
    // An unset variable, text that is not a number and a count of zero or less all leave the file
    // whole.
    if (!ok || cut <= 0) {
        return;
    }
    QFile file(path);
    // The size is held at zero or above: a cut of 30 leaves 470 of 500 bytes, and a cut of 600
    // leaves an empty file.
    if (!file.resize(std::max<qint64>(0, file.size() - cut))) {
        throw TableError{QStringLiteral("ne mogu da skratim ") + QFileInfo(path).fileName()};
    }
}

// Accepts upper case only, so callers convert the name first. Dots and slashes are refused because
// the name becomes part of a file path.
bool isTableName(const QString& name) {
    static const QRegularExpression re(QStringLiteral("^[A-Z0-9_]+$"));
    return re.match(name).hasMatch();
}

// A plain file name, never a path: values from the command line and the
// environment become parts of file names.
bool isPlainFileName(const QString& name) {
    // "." and ".." contain no separator, so they need tests of their own. Both kinds of slash are
    // refused on every system.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// The program's log: Windows-1250 lines ending in CR LF, appended and
// flushed one by one so a killed run leaves what it had written.
class Log {
public:
    // Without a path the lines go to standard output.
    explicit Log(const QString& path, bool replace) {
        // Leaves the file without a name, which is how failed() tells output to the console from a
        // log that did not open.
        if (path.isEmpty()) {
            return;
        }
        _file.setFileName(path);
        const auto mode = QIODevice::WriteOnly | (replace ? QIODevice::Truncate : QIODevice::Append);
        _open = _file.open(mode);
    }
    bool failed() const { return !_file.fileName().isEmpty() && !_open; }
    QString error() const { return _file.errorString(); }
    // Why a line could not be written (a full disk), if one could not.
    const std::optional<QString>& writeError() const { return _writeError; }

    // Does not throw when a write fails. The error is kept and the work goes on; run looks at it
    // after the last line.
    void line(const QString& text) {
        const QByteArray bytes = qor::encodeWindows1250(text) + "\r\n";
        if (_open) {
            if (!qor::writeAll(_file, bytes) || !_file.flush()) {
                _writeError = qor::fileErrorText(_file);
            }
        } else {
            std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
            std::fflush(stdout);
        }
    }

private:
    QFile _file;
    bool _open = false;
    std::optional<QString> _writeError;
};

// The state of one run. It keeps references to the invocation and the log, so both must outlive
// it. The root must end in a slash, because paths are made by plain joining. _errors grows over
// the whole run and decides between exit codes 0 and 1.
class Session {
public:
    Session(const Invocation& inv, QString root, Log& log) : _inv(inv), _root(std::move(root)), _log(log) {}

    int execute(const QString& command);
    int errors() const { return _errors; }

private:
    // For firm 003, year 2025 and suffix ERAC_IMPORT.DBF this gives
    // QOR_SYNC/QORSYNC_003_2025_ERAC_IMPORT.DBF under the root. An empty firm stays empty here,
    // unlike in tablePath.
    QString syncFile(const QString& suffix) const {
        return _root + QStringLiteral("QOR_SYNC/QORSYNC_") + _inv.firm + QLatin1Char('_') + _inv.year +
               QLatin1Char('_') + suffix;
    }
    // An empty firm means the folder 000, so ERAC for 2025 is then DATA/000/2025/ERAC.DBF.
    QString tablePath(const QString& table) const {
        const QString firm = _inv.firm.isEmpty() ? QStringLiteral("000") : _inv.firm;
        return _root + QStringLiteral("DATA/") + firm + QLatin1Char('/') + _inv.year + QLatin1Char('/') +
               table + QStringLiteral(".DBF");
    }
    const QString& baseSqlText();
    const QList<qor::QorSyncTableConfig>& iniTables();

    void tableError(const QString& table, const QString& text) {
        _log.line(QStringLiteral("ERROR TABLE=") + table + QLatin1Char(' ') + text);
        ++_errors;
    }
    // Runs one table's step; its failure becomes that table's error line.
    template <typename Step>
    void guarded(const QString& table, Step&& step) {
        // TableError carries its message in a field of its own, so it is caught separately from
        // standard exceptions. Nothing derived from either leaves this function, which is what
        // lets the loops over tables continue.
        try {
            step();
        } catch (const TableError& e) {
            tableError(table, e.text);
        } catch (const std::exception& e) {
            tableError(table, qor::errorText(e));
        }
    }
    // COUNT is the number of rows stamped exactly MAX_DT_LAST: with the stamp
    // it tells the server which of the rows at that stamp the table already
    // holds. ROWS is the size of the table, for people reading the log.
    void stampLine(const QString& table, const QString& what, const LocalTable& local) {
        // With one row stamped 20250101120000 and two stamped 20250102090000, the line says
        // MAX_DT_LAST=20250102090000 COUNT=2 ROWS=3. A table without rows gives COUNT=0 ROWS=0.
        const QString newest = newestStamp(local.rows);
        const auto atNewest = std::count_if(local.rows.begin(), local.rows.end(),
                                            [&](const Json& row) { return rowStamp(row) == newest; });
        _log.line(QStringLiteral("TABLE=") + table + what + QStringLiteral(" MAX_DT_LAST=") + newest +
                  QStringLiteral(" COUNT=") + QString::number(atNewest) + QStringLiteral(" ROWS=") +
                  QString::number(local.rows.size()));
    }

    int exportChanges(const QString& pairs);
    void exportTable(const QString& table, const QString& stamp);
    int getStamps();
    int importFiles();
    void importTable(const QString& table);
    int fiscalDelete();

    const Invocation& _inv;
    QString _root;
    Log& _log;
    int _errors = 0;
    // This text and the parsed list below are loaded at first use and then kept for the run. A
    // command that needs neither file works without them.
    std::optional<QString> _baseSql;
    std::optional<QList<qor::QorSyncTableConfig>> _ini;
};

// Loads the file on the first call. A missing file throws and leaves the cache empty, so the next
// table that needs it tries again and gets its own error line.
const QString& Session::baseSqlText() {
    if (!_baseSql) {
        const auto text = readRuvTextFile(_root + QStringLiteral("SYS/BASE_SQL.INI"));
        if (!text) {
            throw TableError{QStringLiteral("ne postoji SYS\\BASE_SQL.INI")};
        }
        _baseSql = *text;
    }
    return *_baseSql;
}

// Cached in the same way as the SQL text. The returned reference points into this Session and
// stays valid as long as it does.
const QList<qor::QorSyncTableConfig>& Session::iniTables() {
    if (!_ini) {
        const auto text = readRuvTextFile(_root + QStringLiteral("SYS/QOR_SYNC.INI"));
        if (!text) {
            throw TableError{QStringLiteral("ne postoji SYS\\QOR_SYNC.INI")};
        }
        _ini = qor::QorSyncIni::parse(*text);
    }
    return *_ini;
}

// Checks the command and its source before any table is touched. Both refusals return 2, which
// keeps them apart from the 1 of a failed table.
int Session::execute(const QString& command) {
    const QString upper = command.toUpper();
    const bool pcCommand = upper.startsWith(QStringLiteral("DT_LAST:"));
    const bool webCommand = upper == QStringLiteral("GET") || upper == QStringLiteral("IMPORT") ||
                            upper == QStringLiteral("FISK_DELETE");
    if (!pcCommand && !webCommand) {
        _log.line(QStringLiteral("ERROR: nepoznata komanda ") + command);
        return 2;
    }
    const QString wanted = pcCommand ? QStringLiteral("PC") : QStringLiteral("WEB");
    // DT_LAST reads the local tables for export and needs PC; the other commands need WEB. Only
    // the part before the colon goes into the message, so a long list of pairs does not fill the
    // log.
    if (_inv.source != wanted) {
        _log.line(QStringLiteral("ERROR: komanda ") + upper.section(QLatin1Char(':'), 0, 0) +
                  QStringLiteral(" traži /SOURCE:") + wanted);
        return 2;
    }
    if (pcCommand) {
        // Skips the eight characters of "DT_LAST:". The original spelling is passed on, and
        // exportChanges converts the table names itself.
        return exportChanges(command.mid(8));
    }
    if (upper == QStringLiteral("GET")) {
        return getStamps();
    }
    if (upper == QStringLiteral("IMPORT")) {
        return importFiles();
    }
    return fiscalDelete();
}

// Takes pairs such as "ERAC:20250101120000,EOTP:20250102090000". A bad pair is logged and counted,
// and the remaining pairs are still exported; an empty list is refused as a whole.
int Session::exportChanges(const QString& pairs) {
    if (pairs.trimmed().isEmpty()) {
        _log.line(QStringLiteral("ERROR: DT_LAST bez tabela"));
        return 2;
    }
    // The fixed width of 14 digits matters: it makes comparing stamps as text the same as
    // comparing them as numbers.
    static const QRegularExpression stampRe(QStringLiteral("^[0-9]{14}$"));
    for (const QString& pair : pairs.split(QLatin1Char(','))) {
        const QStringList parts = pair.split(QLatin1Char(':'));
        const QString table = parts.value(0).trimmed().toUpper();
        // The name itself may be unusable here, so the error line has no TABLE= part and the error
        // is counted directly instead of through tableError.
        if (parts.size() != 2 || !isTableName(table)) {
            _log.line(QStringLiteral("ERROR: neispravan par tabela:DT_LAST ") + pair);
            ++_errors;
            continue;
        }
        const QString stamp = parts.at(1).trimmed();
        if (!stampRe.match(stamp).hasMatch()) {
            tableError(table, QStringLiteral("DT_LAST mora imati 14 cifara: ") + stamp);
            continue;
        }
        guarded(table, [&] { exportTable(table, stamp); });
    }
    return _errors > 0 ? 1 : 0;
}

// Writes the rows newer than the given stamp to an export file and reports the state of the whole
// table.
void Session::exportTable(const QString& table, const QString& stamp) {
    // An export file of an earlier run must never pass for this run's.
    const QString exportPath = syncFile(table + QStringLiteral("_EXPORT.DBF"));
    if (QFileInfo::exists(exportPath) && !QFile::remove(exportPath)) {
        throw TableError{QStringLiteral("ne mogu da obrišem ") + QFileInfo(exportPath).fileName()};
    }
    const QString path = tablePath(table);
    if (!QFileInfo::exists(path)) {
        // For this table a missing file is an error, while the others count as empty.
        if (table == QStringLiteral("XDEL_SIF")) {
            throw TableError{QStringLiteral("XDEL_SIF NE POSTOJI")};
        }
        // A table the program has not made yet is an empty one.
        stampLine(table, QStringLiteral(" EXPORT=0"), LocalTable{});
        return;
    }
    const LocalTable local = readDbfFile(path);
    // The field list is copied so that the export has the same columns as the table.
    LocalTable changed{.fields = local.fields, .rows = {}};
    for (const Json& row : local.rows) {
        // Strictly greater: a row stamped exactly at the limit is not exported. The COUNT in the
        // log line lets the receiver notice rows that share the newest stamp.
        if (rowStamp(row) > stamp) {
            changed.rows.push_back(row);
        }
    }
    // Without changed rows no file is written. The old one was removed above, so a missing file
    // agrees with EXPORT=0.
    if (!changed.rows.empty()) {
        writeDbfFile(exportPath, changed);
        cutExportFault(exportPath);
    }
    // Gets the full table, not the exported part, so the stamp and the counts describe everything
    // the table holds. The number after EXPORT= was taken in memory, so a deliberately shortened
    // file does not change it.
    stampLine(table, QStringLiteral(" EXPORT=") + QString::number(changed.rows.size()), local);
}

// Reads tables without changing them. An explicit list is used as given, and an empty one reports
// nothing and returns 0.
int Session::getStamps() {
    QStringList tables;
    if (_inv.tables) {
        tables = *_inv.tables;
    } else {
        // Without /TABLE: every table the server feeds.
        try {
            for (const auto& config : iniTables()) {
                if (config.source != QStringLiteral("PC") && config.name != QStringLiteral("XDEL_SIF")) {
                    tables << config.name;
                }
            }
        } catch (const TableError& e) {
            // Without the INI file there is no list of tables, so this ends the command with 2
            // instead of counting as one table's error.
            _log.line(QStringLiteral("ERROR: ") + e.text);
            return 2;
        } catch (const std::exception& e) {
            _log.line(QStringLiteral("ERROR: QOR_SYNC.INI: ") + qor::errorText(e));
            return 2;
        }
    }
    for (const QString& table : tables) {
        guarded(table, [&] {
            const QString path = tablePath(table);
            // A table whose file does not exist is reported as empty, not as an error.
            stampLine(table, QString(), QFileInfo::exists(path) ? readDbfFile(path) : LocalTable{});
        });
    }
    return _errors > 0 ? 1 : 0;
}

// Tables named on the command line must have an import file, or importTable reports an error.
// Without such a list, a missing file only means there is nothing to do, and the result is still
// 0.
int Session::importFiles() {
    QStringList tables;
    if (_inv.tables) {
        tables = *_inv.tables;
    } else {
        // Without /TABLE: the e-document tables whose import file is there.
        for (const QString& table : {QStringLiteral("EOTP"), QStringLiteral("ERAC")}) {
            if (QFileInfo::exists(syncFile(table + QStringLiteral("_IMPORT.DBF")))) {
                tables << table;
            }
        }
        if (tables.isEmpty()) {
            _log.line(QStringLiteral("IMPORT: nema import fajlova"));
        }
    }
    for (const QString& table : tables) {
        guarded(table, [&] { importTable(table); });
    }
    return _errors > 0 ? 1 : 0;
}

// Merges the rows of the import file into the table by key. All checks and the merge in memory
// come before the write, so an import file without a key field leaves the table as it was.
void Session::importTable(const QString& table) {
    const QString importPath = syncFile(table + QStringLiteral("_IMPORT.DBF"));
    if (!QFileInfo::exists(importPath)) {
        throw TableError{QStringLiteral("ne postoji ") + QFileInfo(importPath).fileName()};
    }
    const QStringList keys = qor::QorSyncIni::requireTable(iniTables(), table).keys;
    const LocalTable incoming = readDbfFile(importPath);
    for (const QString& key : keys) {
        // Without this check, rows lacking a key field could not be matched to the right local
        // rows. Field names are compared without regard to letter case.
        const bool present =
            std::any_of(incoming.fields.begin(), incoming.fields.end(), [&](const qor::DbfField& f) {
                return f.name.compare(key, Qt::CaseInsensitive) == 0;
            });
        if (!present) {
            throw TableError{QStringLiteral("import fajl nema polje ") + key};
        }
    }
    const QString path = tablePath(table);
    LocalTable local;
    if (QFileInfo::exists(path)) {
        local = readDbfFile(path);
    } else {
        // A table that does not exist yet takes its columns from BASE_SQL.INI, not from the import
        // file.
        local.fields = qor::BaseSqlIni::tableFields(baseSqlText(), table);
    }
    const UpsertCount count = upsert(local, incoming.rows, keys);
    // The whole table is written, not just the new rows. The stamp line follows it, so a failed
    // write gives an error line and not a stamp the table does not hold.
    writeDbfFile(path, local);
    stampLine(table,
              QStringLiteral(" IMPORT=") + QString::number(incoming.rows.size()) +
                  QStringLiteral(" DODATO=") + QString::number(count.inserted) +
                  QStringLiteral(" IZMENJENO=") + QString::number(count.updated),
              local);
}

// Removes from ERAC the rows marked "F" whose number is listed in FISK_DELETE.DBF. A missing list
// is an error even when ERAC itself does not exist.
int Session::fiscalDelete() {
    const QString table = QStringLiteral("ERAC");
    guarded(table, [&] {
        const QString deletePath = syncFile(QStringLiteral("FISK_DELETE.DBF"));
        if (!QFileInfo::exists(deletePath)) {
            throw TableError{QStringLiteral("ne postoji ") + QFileInfo(deletePath).fileName()};
        }
        QSet<QString> pfrs;
        for (const Json& row : readDbfFile(deletePath).rows) {
            const QString pfr = memberText(row, QStringLiteral("PFR")).toUpper();
            // Blank numbers are left out, and a repeated number has no further effect because this
            // is a set.
            if (!pfr.isEmpty()) {
                pfrs.insert(pfr);
            }
        }
        const QString path = tablePath(table);
        if (!QFileInfo::exists(path)) {
            stampLine(table, QStringLiteral(" FISK_DELETE=0"), LocalTable{});
            return;
        }
        LocalTable local = readDbfFile(path);
        const auto before = local.rows.size();
        std::erase_if(local.rows, [&](const Json& row) {
            const bool fiscal = memberText(row, QStringLiteral("ESERV")).toUpper() == QStringLiteral("F");
            // The number is put together from two fields: ID_PARENT "ab1" and ID "12" give
            // "AB1-12". Both sides are in upper case, so letter case does not matter.
            const QString pfr = (memberText(row, QStringLiteral("ID_PARENT")) + QLatin1Char('-') +
                                 memberText(row, QStringLiteral("ID")))
                                    .toUpper();
            return fiscal && pfrs.contains(pfr);
        });
        const auto removed = before - local.rows.size();
        // When nothing matched, the table file is not rewritten.
        if (removed > 0) {
            writeDbfFile(path, local);
        }
        stampLine(table, QStringLiteral(" FISK_DELETE=") + QString::number(removed), local);
    });
    return _errors > 0 ? 1 : 0;
}

// Appends one JSON array per run, so several runs give several lines. The arguments come in a
// fixed order with their parsed values, not as they were typed, and /TABLE: appears only if it was
// given. A file that cannot be opened is ignored and does not stop the run.
void recordInvocation(const QString& path, const Invocation& inv) {
    Json args = Json::array();
    args.push_back(qor::ss(QStringLiteral("/PG:") + inv.year));
    args.push_back(qor::ss(QStringLiteral("/FIRM:") + inv.firm));
    args.push_back(qor::ss(QStringLiteral("/PATH:") + inv.path));
    args.push_back(qor::ss(QStringLiteral("/SOURCE:") + inv.source));
    if (inv.tables) {
        args.push_back(qor::ss(QStringLiteral("/TABLE:") + inv.tables->join(QLatin1Char(','))));
    }
    args.push_back(qor::ss(QStringLiteral("/CMD:") + inv.command));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(QByteArray::fromStdString(args.dump()) + "\n");
    }
}

} // namespace

// Accepts the arguments in any order and fills error only when it returns nullopt. If an argument
// is repeated, the last one counts.
std::optional<Invocation> parseArguments(const QStringList& arguments, QString& error) {
    Invocation inv;
    // Presence is tracked apart from the value because an empty /FIRM: is allowed while a missing
    // one is not.
    bool seen[5] = {};
    for (const QString& argument : arguments) {
        // Matches the prefix in any letter case and stores the rest unchanged. Slot -1 is for the
        // optional argument, which has no place among the required ones.
        const auto take = [&](const char* prefix, int slot, QString& into) {
            const QString p = QLatin1String(prefix);
            if (!argument.startsWith(p, Qt::CaseInsensitive)) {
                return false;
            }
            into = argument.mid(p.size());
            if (slot >= 0) {
                seen[slot] = true;
            }
            return true;
        };
        QString tables;
        if (take("/PG:", 0, inv.year) || take("/FIRM:", 1, inv.firm) || take("/PATH:", 2, inv.path) ||
            take("/SOURCE:", 3, inv.source) || take("/CMD:", 4, inv.command)) {
            continue;
        }
        if (take("/TABLE:", -1, tables)) {
            // The list is created even when no name follows, so "/TABLE:" means no tables, while
            // leaving the argument out lets the command choose them.
            inv.tables = QStringList();
            for (const QString& name : tables.split(QLatin1Char(','))) {
                if (!name.trimmed().isEmpty()) {
                    *inv.tables << name.trimmed().toUpper();
                }
            }
            continue;
        }
        error = QStringLiteral("nepoznat argument: ") + argument;
        return std::nullopt;
    }
    // The order must match the slot numbers used above, because the index picks the name for the
    // message.
    static const char* const names[] = {"/PG:", "/FIRM:", "/PATH:", "/SOURCE:", "/CMD:"};
    for (int i = 0; i < 5; ++i) {
        if (!seen[i]) {
            error = QStringLiteral("nedostaje ") + QLatin1String(names[i]);
            return std::nullopt;
        }
    }
    inv.year = inv.year.trimmed();
    inv.firm = inv.firm.trimmed();
    inv.source = inv.source.trimmed().toUpper();
    inv.command = inv.command.trimmed();
    static const QRegularExpression yearRe(QStringLiteral("^[0-9]{4}$"));
    // Up to 16 characters, possibly none. Dots and slashes are excluded because the firm becomes a
    // folder name and part of file names.
    static const QRegularExpression firmRe(QStringLiteral("^[A-Za-z0-9_-]{0,16}$"));
    if (!yearRe.match(inv.year).hasMatch()) {
        error = QStringLiteral("neispravan /PG:") + inv.year;
        return std::nullopt;
    }
    if (!firmRe.match(inv.firm).hasMatch()) {
        error = QStringLiteral("neispravan /FIRM:") + inv.firm;
        return std::nullopt;
    }
    if (inv.source != QStringLiteral("PC") && inv.source != QStringLiteral("WEB")) {
        error = QStringLiteral("neispravan /SOURCE:") + inv.source;
        return std::nullopt;
    }
    if (inv.tables) {
        for (const QString& name : *inv.tables) {
            if (!isTableName(name)) {
                error = QStringLiteral("neispravna tabela u /TABLE: ") + name;
                return std::nullopt;
            }
        }
    }
    return inv;
}

// Sets up the folder and the log, applies the test switches and runs the command. Failures before
// the log is open go to standard error and return 2.
int run(const Invocation& inv) {
    // The RUV folder is the one /PATH: names; a path this system cannot use
    // (a Windows drive, say) leaves the working folder, where the bridge
    // starts the program.
    QString root = qor::nativePath(inv.path);
    if (root.trimmed().isEmpty() || !QFileInfo(root).isDir()) {
        root = QDir::currentPath();
    }
    // Made absolute and given a trailing slash, which the path functions of Session rely on.
    root = QDir(root).absolutePath() + QLatin1Char('/');

    const QString firmUpper = inv.firm.toUpper();
    // An empty firm and 000 share QORSYNC.LOG; firm 003 writes to QORSYNC_003.LOG.
    QString logName = firmUpper.isEmpty() || firmUpper == QStringLiteral("000")
                          ? QStringLiteral("QORSYNC.LOG")
                          : QStringLiteral("QORSYNC_") + inv.firm + QStringLiteral(".LOG");
    if (qEnvironmentVariableIsSet("QOR_LOCAL_SYNC_LOG_NAME")) {
        logName = env("QOR_LOCAL_SYNC_LOG_NAME").trimmed();
        // A variable that is set but blank is refused as well, because an empty name is not a file
        // name.
        if (!isPlainFileName(logName)) {
            std::fprintf(stderr, "qor_sync_local: QOR_LOCAL_SYNC_LOG_NAME is not a file name\n");
            return 2;
        }
    }
    const QString syncFolder = root + QStringLiteral("QOR_SYNC/");
    if (!QDir().mkpath(syncFolder)) {
        std::fprintf(stderr, "qor_sync_local: cannot create %s\n", qPrintable(syncFolder));
        return 2;
    }
    Log log(envFlag("QOR_LOCAL_SYNC_NO_LOG") ? QString() : syncFolder + logName,
            envFlag("QOR_LOCAL_SYNC_REPLACE_LOG"));
    if (log.failed()) {
        std::fprintf(stderr, "qor_sync_local: cannot open the log: %s\n", qPrintable(log.error()));
        return 2;
    }
    // Recorded before the hang and before the command, so a run that is killed or fails still
    // leaves its line.
    if (qEnvironmentVariableIsSet("QOR_LOCAL_SYNC_RECORD")) {
        recordInvocation(env("QOR_LOCAL_SYNC_RECORD"), inv);
    }

    log.line(envFlag("QOR_LOCAL_SYNC_LOWERCASE_START") ? QStringLiteral("[start] = ") + inv.command
                                                       : QStringLiteral("[START]=") + inv.command);
    log.line(QStringLiteral("FIRMA=") + inv.firm + QStringLiteral(" GODINA=") + inv.year +
             QStringLiteral(" SOURCE=") + inv.source);
    if (qEnvironmentVariableIsSet("QOR_LOCAL_SYNC_ERROR_LINE")) {
        log.line(env("QOR_LOCAL_SYNC_ERROR_LINE"));
    }

    if (qEnvironmentVariableIsSet("QOR_LOCAL_SYNC_PID")) {
        // Lets a test see whether this run outlives the program that started it.
        QFile pidFile(env("QOR_LOCAL_SYNC_PID"));
        if (pidFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            pidFile.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        }
    }

    if (envFlag("QOR_LOCAL_SYNC_HANG")) {
        // Waits to be killed, but never outlives a forgotten test for long.
        bool ok = false;
        // Text that is not a number, zero and negative values all fall back to 120 seconds.
        int seconds = env("QOR_LOCAL_SYNC_HANG_SECONDS").toInt(&ok);
        if (!ok || seconds <= 0) {
            seconds = 120;
        }
        // A steady clock keeps the limit right even if the system time is changed while waiting.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        log.line(QStringLiteral("ERROR: niko nije prekinuo rad posle ") + QString::number(seconds) +
                 QStringLiteral(" s"));
        // Returns without running the command and without an [END] line; the tables stay
        // untouched.
        return 124;
    }

    Session session(inv, root, log);
    int code = session.execute(inv.command);
    // Replaces only the reported code. The command has already done its work, and the [END] line
    // shows the forced value.
    if (qEnvironmentVariableIsSet("QOR_LOCAL_SYNC_EXIT_CODE")) {
        bool ok = false;
        const int forced = env("QOR_LOCAL_SYNC_EXIT_CODE").toInt(&ok);
        if (ok) {
            code = forced;
        }
    }
    log.line(QStringLiteral("[END] EXIT=") + QString::number(code));
    // A log that lost lines cannot tell what was done: never a success.
    if (log.writeError()) {
        std::fprintf(stderr, "qor_sync_local: cannot write the log: %s\n", qPrintable(*log.writeError()));
        return code == 0 ? 1 : code;
    }
    return code;
}

} // namespace localsync
