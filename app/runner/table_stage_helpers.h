#pragma once

// Pure pieces of the table stages (PC export, BOTH import, eOtp and eRač
// import): stamps and commands for the local sync program, recognising its
// missing XDEL_SIF table, the repair of e-invoice rows and fields, and the
// names and safe writing of the exchange files, written at once or from a
// change feed as it arrives.

#include "api/sync_api_client.h"
#include "core/text_form.h"
#include "dbf/dbf_field.h"
#include "dbf/dbf_json_row.h"
#include "dbf/dbf_writer.h"
#include "platform/errors.h"
#include "runner/qor_sync_ini.h"

#include <QByteArray>
#include <QMap>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qor {

namespace stages {

inline const QString kZeroStamp = QStringLiteral("00000000000000");

// Table name -> change stamp as the server reported it.
using StampMap = QMap<QString, QString>;

// The table's stamp from the map (looked up as given, then lower-case, then
// upper-case) reduced to its digits: "00000000000000" when missing or
// without digits; a QorSyncConfigError when other than 14 digits remain.
QString normalizedDtLast(const StampMap& stamps, const QString& table);

// "DT_LAST:" + table:stamp pairs (lower-case names) joined by ",".
// Raises the QorSyncConfigError of normalizedDtLast.
QString makeCmd(const StampMap& stamps, const QStringList& tables);

// Why the block of `table` in QOR_SYNC.INI cannot take the server's rows: its SOURCE is
// neither WEB nor BOTH, or its KEY is not `key`; nullopt when it can.
std::optional<QString> webTableFault(const QorSyncTableConfig& config, const QString& table,
                                     const QString& key);

// A stage's message when QOR_SYNC.INI cannot be read or lacks what it needs.
QString iniErrorMessage(const QString& reason);

// Whether a failed run's message and log show that the local XDEL_SIF
// table does not exist.
bool looksLikeMissingLocalXdel(const QString& message, const QString& log);

// An e-invoice row of a fiscal receipt: "eserv" (or "ESERV" when that is
// missing, null or blank) reads F.
bool isFiscalEracRow(const Json& row);

// The nine numeric e-invoice members, lower-case, in their fixed order.
const QStringList& eracNumericMembers();

// A new e-invoice row: names lower-cased, an amount typed together with a
// note and a stamp ("1500,00 avans za mart 20250115102233") taken apart,
// the numeric members cut to their leading number as text.
Json normalizeEracRow(const Json& row);

// An e-invoice field as the import file declares it: the numeric members
// become N 18..20 with 2 decimals (RBR without), a text wider than 254
// becomes C 254; any other field is only normalized.
DbfField normalizeEracDbfField(const DbfField& field);

// Text of a row member as the repairs read it: missing and null are empty;
// numbers are written without an exponent.
QString memberText(const Json& row, const char* name);

// Replaces the file at a file system path with the bytes so that the final
// name never shows a half-written file: temporary name in the same folder,
// flush, rename. Creates missing folders. Raises PlatformError(FileSystem).
void writeFileReplacing(const QString& path, const QByteArray& bytes);

// Gives freed memory back to the system when the stage that holds it ends:
// a large table leaves hundreds of megabytes with the allocator otherwise.
struct ReleaseMemoryAtEnd {
    ReleaseMemoryAtEnd() = default;
    ReleaseMemoryAtEnd(const ReleaseMemoryAtEnd&) = delete;
    ReleaseMemoryAtEnd& operator=(const ReleaseMemoryAtEnd&) = delete;
    ~ReleaseMemoryAtEnd();
};

// An import file written from a change feed while it arrives. The records
// go to a temporary file beside the target, which takes the target's name
// only on commit; dropped without commit, it leaves no file behind and the
// target as it was.
//
// Nothing that can fail before the answer is known raises early: a field
// list the writer refuses, a folder or file that cannot be made are kept
// and raised by commit, so an answer that fails still reports itself as
// when the file was written after it. The rows are counted meanwhile.
class ImportFileWriter final : public SyncRowSink {
public:
    // Decides on a parsed row: false leaves it out; it may change the row.
    using RowRule = std::function<bool(Json& row)>;

    // fields: a function, so that a fault in the structure definition is
    // kept like any other. path: a file system path.
    ImportFileWriter(const QString& path, const std::function<QList<DbfField>()>& fields, RowRule rule = {});
    ~ImportFileWriter() override;

    void restart() override;
    SyncRowFault row(std::string_view json) override;

    // The key fields that name a row when one of its values is refused, so
    // that the operator can find that row in RUV.
    void setRowKeys(QStringList keys) { _rowKeys = std::move(keys); }

    // The rows taken so far.
    qint64 count() const { return _count; }
    // Finishes the file and puts it under its name, replacing an earlier
    // one. Raises what setting up kept, PlatformError(FileSystem) for a
    // write that failed, or the writer's refusal of a row.
    void commit();

private:
    void open();
    void flushBuffer();
    [[noreturn]] void failRow(const PlatformError& refusal, std::string_view json) const;

    QString _path;
    RowRule _rule;
    QStringList _rowKeys;
    std::unique_ptr<DbfWriter> _writer;
    std::unique_ptr<DbfJsonRowReader> _reader;
    std::unique_ptr<QSaveFile> _file;
    std::exception_ptr _setupError;
    QByteArray _buffer;
    std::vector<DbfValueIn> _values;
    qint64 _count = 0;
    qsizetype _headerLength = 0;
};

} // namespace stages
} // namespace qor
