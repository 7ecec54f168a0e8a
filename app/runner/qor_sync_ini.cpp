/*
 * Turns the text of two INI files into checked table settings, sync options and DBF field lists.
 * For QOR_SYNC.INI the asynchronous readers fetch and decode the file, then hand its text to
 * parsers that work on text alone and go through it line by line. BASE_SQL.INI text is searched
 * with regular expressions instead, because a structure definition may span several lines. Faults
 * in the content leave as QorSyncConfigError, faults of the file itself as PlatformError. No
 * parsed result is kept between calls.
 */
#include "runner/qor_sync_ini.h"

#include "core/errors.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/native_path.h"
#include "platform/text_codec.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <climits>
#include <optional>

namespace qor {

namespace {

// The noreturn mark lets requireTable end with this call without returning a value, and lets
// tableFields use its optional chunk right after the check.
[[noreturn]] void configError(const QString& message) {
    throw QorSyncConfigError(message);
}

// The lines that carry content: split at "\n" or "\r\n", trimmed, without
// blank lines and ";" or "#" comments.
QStringList contentLines(const QString& text) {
    QStringList out;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // Only whole lines count as comments. In "SOURCE = WEB ; x" the text after the value stays
        // part of the value.
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        out.append(line);
    }
    return out;
}

bool isSectionLine(const QString& line) {
    return line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'));
}

// "KEY = value" with the "=" after the first character: the key trimmed and
// upper-case, the value trimmed.
bool splitEntry(const QString& line, QString& key, QString& value) {
    // The first "=" divides the line, so "A=B=C" gives key "A" and value "B=C".
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) {
        return false;
    }
    key = line.left(eq).trimmed().toUpper();
    value = line.mid(eq + 1).trimmed();
    return true;
}

// Raw values by upper-case key. They are checked only once the block ends, so NAME, SOURCE and KEY
// may come in any order.
struct Block {
    QHash<QString, QString> entries;
};

void closeBlock(const Block& block, QList<QorSyncTableConfig>& tables) {
    const QString name = block.entries.value(QStringLiteral("NAME")).trimmed().toUpper();
    const QString source = block.entries.value(QStringLiteral("SOURCE")).trimmed().toUpper();
    QStringList keys;
    // Empty pieces are dropped and the order is kept: "id, ,firma" becomes ID, FIRMA.
    for (const QString& piece : block.entries.value(QStringLiteral("KEY")).split(QLatin1Char(','))) {
        const QString k = piece.trimmed().toUpper();
        if (!k.isEmpty()) {
            keys.append(k);
        }
    }
    // A block with none of the three values is skipped without an error, even if it holds other
    // keys. One value alone is enough to make the remaining checks apply.
    if (name.isEmpty() && source.isEmpty() && keys.isEmpty()) {
        return;
    }
    // The name is checked first because the messages below quote it.
    if (name.isEmpty()) {
        configError(QStringLiteral("U jednom [TABLE] bloku nedostaje NAME."));
    }
    if (source != QLatin1String("WEB") && source != QLatin1String("PC") && source != QLatin1String("BOTH")) {
        configError(QStringLiteral("Tabela ") + name + QStringLiteral(" ima neispravan SOURCE=") + source +
                    QStringLiteral(". Dozvoljeno je WEB, PC ili BOTH."));
    }
    if (keys.isEmpty()) {
        configError(QStringLiteral("Tabela ") + name + QStringLiteral(" nema KEY."));
    }
    tables.append(QorSyncTableConfig{name, source, keys});
}

} // namespace

// The path is taken by value so that the coroutine owns it. An error thrown here reaches the
// caller when it awaits the task.
QCoro::Task<QString> readRuvText(QString path) {
    const FileContent content = readWholeFile(nativePath(path));
    if (content.error) {
        throw PlatformError(PlatformError::Kind::FileSystem, *content.error + QStringLiteral(": ") + path);
    }
    co_return decodeAnsi(content.bytes);
}

namespace {

// The path may be a reference because both callers await this at once, while their own copy of it
// is still alive.
QCoro::Task<QString> readSyncIniText(const QString& path) {
    // Checked before reading so that a missing file gets its own message. A folder at this path is
    // refused here too.
    if (!QFileInfo(nativePath(path)).isFile()) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            QStringLiteral("Ne postoji QOR_SYNC.INI: ") + path);
    }
    co_return co_await readRuvText(path);
}

} // namespace

QList<QorSyncTableConfig> QorSyncIni::parse(const QString& text) {
    QList<QorSyncTableConfig> tables;
    std::optional<Block> block;
    for (const QString& line : contentLines(text)) {
        // Must come before the general section test, which "[TABLE]" would also pass, ending the
        // block without opening a new one.
        if (line.toUpper() == QLatin1String("[TABLE]")) {
            if (block) {
                closeBlock(*block, tables);
            }
            block.emplace();
            continue;
        }
        if (isSectionLine(line)) {
            if (block) {
                closeBlock(*block, tables);
            }
            // With no open block, the entries of a foreign section such as [SYNC] are ignored and
            // cannot leak into the table before it.
            block.reset();
            continue;
        }
        QString key;
        QString value;
        if (block && splitEntry(line, key, value)) {
            // A key repeated within one block replaces the earlier value.
            block->entries.insert(key, value);
        }
    }
    // The last block has no following section line to close it.
    if (block) {
        closeBlock(*block, tables);
    }
    // Names are already upper-case here, so "Artikli" and "ARTIKLI" count as the same table.
    QSet<QString> seen;
    for (const QorSyncTableConfig& t : tables) {
        if (seen.contains(t.name)) {
            configError(QStringLiteral("Tabela ") + t.name +
                        QStringLiteral(" je navedena više puta u QOR_SYNC.INI."));
        }
        seen.insert(t.name);
    }
    return tables;
}

QCoro::Task<QList<QorSyncTableConfig>> QorSyncIni::readFile(QString path) {
    const QString text = co_await readSyncIniText(path);
    co_return parse(text);
}

QorSyncTableConfig QorSyncIni::requireTable(const QList<QorSyncTableConfig>& tables, const QString& name) {
    // Only the wanted name is normalized; the list must hold upper-case names, as parse produces
    // them.
    const QString wanted = name.trimmed().toUpper();
    for (const QorSyncTableConfig& t : tables) {
        if (t.name == wanted) {
            return t;
        }
    }
    configError(QStringLiteral("Tabela ") + wanted + QStringLiteral(" nije navedena u QOR_SYNC.INI."));
}

QorSyncOptions QorSyncIni::parseOptions(const QString& text) {
    QorSyncOptions options;
    bool inSync = false;
    for (const QString& line : contentLines(text)) {
        if (isSectionLine(line)) {
            // Any other section switches this off again, and a later [SYNC] switches it back on.
            inSync = line.toUpper() == QLatin1String("[SYNC]");
            continue;
        }
        QString key;
        QString value;
        if (!inSync || !splitEntry(line, key, value) || key != QLatin1String("DEL_DBF")) {
            continue;
        }
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        // Only the first word counts, so "da ; brisanje" gives DA and turns the option on. An
        // empty value gives an empty word, which means off.
        const QString word = value.toUpper().split(blanks, Qt::SkipEmptyParts).value(0);
        static const QStringList yes = {QStringLiteral("1"),   QStringLiteral("TRUE"), QStringLiteral("T"),
                                        QStringLiteral("YES"), QStringLiteral("Y"),    QStringLiteral("DA")};
        // Assigned on every DEL_DBF line, so the last one wins, and an unknown word resets the
        // option to false.
        options.delDbf = yes.contains(word);
    }
    return options;
}

QCoro::Task<QorSyncOptions> QorSyncIni::readOptions(QString path) {
    const QString text = co_await readSyncIniText(path);
    co_return parseOptions(text);
}

QList<DbfField> BaseSqlIni::tableFields(const QString& text, const QString& table) {
    // Chunks start at every line that is "[TABLE]" (this exact case) with
    // optional blanks around it.
    static const QRegularExpression chunkStart(QStringLiteral("^[ \\t]*\\[TABLE\\][ \\t]*\\r?$"),
                                               QRegularExpression::MultilineOption);
    static const QRegularExpression tableLine(QStringLiteral("^\\s*TABLE\\s*=\\s*([^\\r\\n]+)\\s*$"),
                                              QRegularExpression::CaseInsensitiveOption);
    // The lazy match ends at the first "}}" and may cross lines. The two opening braces must
    // touch, as must the two closing ones.
    static const QRegularExpression struc(QStringLiteral("STRUC\\s*=\\s*(\\{\\{[\\s\\S]*?\\}\\})"),
                                          QRegularExpression::CaseInsensitiveOption);
    // In {{"ID","N",10,0},{"NAZIV","C",40,0}} the outer brace fails to match because no quote
    // follows it, so the search finds the two inner groups.
    static const QRegularExpression tuple(
        QStringLiteral("\\{\\s*\"([^\"]+)\"\\s*,\\s*\"([A-Za-z])\"\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)\\s*\\}"));

    // The chunks are views into text, which must stay unchanged until the fields are read.
    QList<QStringView> chunks;
    qsizetype from = 0;
    for (auto it = chunkStart.globalMatch(text); it.hasNext();) {
        const qsizetype at = it.next().capturedStart();
        chunks.append(QStringView(text).mid(from, at - from));
        // The header line belongs to the chunk it opens. Whatever precedes the first header forms
        // a chunk of its own.
        from = at;
    }
    chunks.append(QStringView(text).mid(from));

    const QString wanted = table.trimmed().toUpper();
    std::optional<QStringView> chunk;
    for (QStringView c : chunks) {
        for (QStringView line : c.split(QLatin1Char('\n'))) {
            const auto m = tableLine.match(line);
            if (m.hasMatch()) {
                if (m.capturedView(1).trimmed().toString().toUpper() == wanted) {
                    chunk = c;
                }
                // The first "TABLE =" line alone names a chunk; later ones in it are not looked
                // at.
                break;
            }
        }
        // The first chunk with the wanted name is used, even if another follows.
        if (chunk) {
            break;
        }
    }
    if (!chunk) {
        configError(QStringLiteral("Tabela ") + table + QStringLiteral(" nije pronađena u BASE_SQL.INI."));
    }

    const auto definition = struc.match(*chunk);
    if (!definition.hasMatch()) {
        configError(QStringLiteral("STRUC definicija za tabelu ") + table +
                    QStringLiteral(" nije pronađena u BASE_SQL.INI."));
    }

    QList<DbfField> fields;
    for (auto it = tuple.globalMatch(definition.capturedView(1)); it.hasNext();) {
        const auto m = it.next();
        const QString name = m.captured(1).toUpper();
        // The limit is on the name as quoted, blanks included: 10 characters pass, 11 raise the
        // error.
        if (name.size() > 10) {
            configError(QStringLiteral("Polje ") + name + QStringLiteral(" u tabeli ") + table +
                        QStringLiteral(" ima više od 10 znakova i ne može u DBF."));
        }
        // Widths beyond int stay out of range, and the writer refuses them.
        auto number = [](QStringView digits) {
            bool ok = false;
            const qulonglong n = digits.toULongLong(&ok);
            // The comparison comes before the narrowing to int. 4294967297 becomes INT_MAX here,
            // where a plain cast would wrap to 1 and look like a valid width. Digits too long even
            // for 64 bits clear ok and end the same way.
            return ok && n <= qulonglong(INT_MAX) ? int(n) : INT_MAX;
        };
        fields.append(
            DbfField{name, m.captured(2).toUpper(), number(m.capturedView(3)), number(m.capturedView(4))}
                .normalized());
    }
    // Groups that do not fit the tuple pattern are passed over silently, so this is raised only
    // when none fits.
    if (fields.isEmpty()) {
        configError(QStringLiteral("Nijedno polje nije pročitano za tabelu ") + table +
                    QStringLiteral(" iz BASE_SQL.INI."));
    }
    return fields;
}

} // namespace qor
