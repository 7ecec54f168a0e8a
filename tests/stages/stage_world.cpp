/*
 * Builds the world the stage tests run in: a child service process, a temporary RUV folder with an
 * installed program, and a client and runner joined to both. A seed goes into the service at
 * start, and its address and admin token come back through its printed output. Tests put tables
 * and settings into the folder, run a stage, then read the outcome from the folder's DBF files,
 * the service's dump and the log of recorded runs. The environment variable naming that log has to
 * be set before a run starts, since child processes inherit it.
 */
#include "stage_world.h"

#include "dbf/dbf_reader.h"
#include "dbf/dbf_writer.h"
#include "platform/text_codec.h"
#include "support/paths.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <httplib.h>

namespace qortest {

using qor::Json;

// Whether the variable is set is asked first, because qgetenv gives an empty array both for an
// unset variable and for an empty one, and the destructor has to tell them apart. Only the pointer
// is kept, so the name must outlive the object, as a string literal does.
ScopedVariable::ScopedVariable(const char* name, const QByteArray& value) : _name(name) {
    if (qEnvironmentVariableIsSet(name)) {
        _previous = qgetenv(name);
    }
    qputenv(name, value);
}

ScopedVariable::~ScopedVariable() {
    if (_previous) {
        qputenv(_name, *_previous);
    } else {
        qunsetenv(_name);
    }
}

SyncServer::SyncServer(const Json& seed) {
    const QString seedPath = _data.filePath(QStringLiteral("seed.json"));
    {
        // The inner scope closes the file, which flushes it, before the child process is started
        // and reads it.
        QFile f(seedPath);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(seed.dump()));
    }
    _process.setProgram(binPath(QStringLiteral("qor_sync_server")));
    // The port is passed as 0, and the one really in use is taken from the "listening on" line
    // below.
    _process.setArguments({QStringLiteral("--data"), _data.filePath(QStringLiteral("data")),
                           QStringLiteral("--seed"), seedPath, QStringLiteral("--port"), QStringLiteral("0"),
                           QStringLiteral("--exit-with-parent")});
    // Only stderr is forwarded, so the two startup lines must come on stdout for readAll to see
    // them.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start();
    QByteArray head;
    // Output can arrive in pieces, so it is gathered until two full lines are there. A process
    // that has already ended stops the wait early instead of using up the 20 seconds.
    const bool started = waitUntil(
        [&] {
            head += _process.readAll();
            return head.count('\n') >= 2 || _process.state() == QProcess::NotRunning;
        },
        20s);
    static const QRegularExpression portLine(QStringLiteral(R"(listening on (http://127\.0\.0\.1:(\d+)))"));
    static const QRegularExpression tokenLine(QStringLiteral(R"(admin token: (\S+))"));
    const QString text = QString::fromUtf8(head);
    const auto port = portLine.match(text);
    const auto token = tokenLine.match(text);
    // A constructor cannot use the fatal ASSERT macros, so after a failure here the object still
    // exists, with an empty URL and port 0.
    EXPECT_TRUE(started && port.hasMatch() && token.hasMatch()) << text.toStdString();
    _url = port.captured(1);
    _port = port.captured(2).toInt();
    _adminToken = token.captured(1).toStdString();
}

// Waits up to 5 seconds for a normal end and then kills. This body runs before the members are
// destroyed, so the process is stopped before its data folder is removed.
SyncServer::~SyncServer() {
    _process.terminate();
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(2000);
    }
}

// Any method other than GET and POST is sent as DELETE, and the body goes out with POST only. A
// status other than 200 fails the test but returns an empty object, so lookups with defaults, as
// in rows(), still work on it.
Json SyncServer::admin(const std::string& method, const std::string& path, const Json& body) const {
    httplib::Client client("127.0.0.1", _port);
    client.set_read_timeout(20, 0);
    const httplib::Headers headers{{"X-Admin-Token", _adminToken}};
    httplib::Result result = method == "GET" ? client.Get(path.c_str(), headers)
                             : method == "POST"
                                 ? client.Post(path.c_str(), headers, body.dump(), "application/json")
                                 : client.Delete(path.c_str(), headers);
    if (!result || result->status != 200) {
        ADD_FAILURE() << method << " " << path << ": " << (result ? result->body : "no answer");
        return Json::object();
    }
    return Json::parse(result->body);
}

void SyncServer::addFault(const Json& rule) const {
    admin("POST", "/admin/faults", rule);
}

// Keeps the entries of firm kFirmId and year kYear in the given space. An empty table name takes
// all tables of that space, their rows joined in dump order.
std::vector<Json> SyncServer::rows(const std::string& space, const std::string& table) const {
    const Json dump = admin("GET", "/admin/dump");
    std::vector<Json> out;
    for (const Json& entry : dump.value("tables", Json::array())) {
        if (entry.value("space", "") == space && qor::textForm(entry.value("firm_id", Json())) == kFirmId &&
            qor::textForm(entry.value("pos_god", Json())) == kYear &&
            (table.empty() || entry.value("table", "") == table)) {
            for (const Json& row : entry.value("rows", Json::array())) {
                out.push_back(row);
            }
        }
    }
    return out;
}

// _record is declared after ruv, so the folder exists when its path is asked for here.
StageWorld::StageWorld(const Json& extraSeed)
    : _record("QOR_LOCAL_SYNC_RECORD", ruv.path(QStringLiteral("runs.jsonl")).toLocal8Bit()) {
    Json seed = {{"users", {{{"pib", "100200300"}, {"email", "op@stages.invalid"}, {"apl", "ORF"}}}},
                 {"firms",
                  {{{"firm_id", qor::ss(kFirmId)},
                    {"naziv", "Firma"},
                    {"user_pib", "100200300"},
                    {"has_api_eotp", true},
                    {"has_api_erac", true},
                    {"ruvfirm_id", qor::ss(kLocalFirm)}}}},
                 {"devices",
                  {{{"pib", "100200300"},
                    {"device_id", "QOR-SYNC-00000000000000000000000000000001"},
                    {"user_token", "device-key"},
                    {"token", qor::ss(kToken)}}}}};
    // Whole top-level keys are replaced: an extra seed with "firms" drops the default firm instead
    // of adding to it.
    for (const auto& [key, value] : extraSeed.items()) {
        seed[key] = value;
    }
    server = std::make_unique<SyncServer>(seed);
    ruv.installProgram(binPath(QStringLiteral("qor_sync_local")));
    api = std::make_unique<qor::SyncApiClient>(qor::SyncSettings{.serverUrl = server->url()});
    renewRunner();
}

// The runner is built from *api, so api must be set first, and replacing api calls for a new
// runner.
void StageWorld::renewRunner() {
    runner = std::make_unique<qor::QorSyncRunner>(qor::SyncSettings{.ruvPath = ruv.ruvPath(), .year = kYear},
                                                  *api, kToken);
}

qor::SyncFirm StageWorld::firm() const {
    return qor::SyncFirm{
        .active = true, .localFirm = kLocalFirm, .firmId = kFirmId, .name = QStringLiteral("Firma")};
}

void StageWorld::writeIni(const QString& text) const {
    ruv.writeAnsi(QStringLiteral("SYS\\QOR_SYNC.INI"), text);
}

void StageWorld::writeBaseSql(const QString& text) const {
    ruv.writeAnsi(QStringLiteral("SYS\\BASE_SQL.INI"), text);
}

// The path spells out 001 and 2025, so it must change together with kLocalFirm and kYear.
void StageWorld::writeLocalTable(const QString& table, const QList<qor::DbfField>& fields,
                                 const std::vector<Json>& rows) const {
    ruv.writeBytes(QStringLiteral("DATA\\001\\2025\\") + table + QStringLiteral(".DBF"),
                   qor::DbfWriter(fields).encode(rows));
}

// A missing table and an empty one both give no rows.
std::vector<Json> StageWorld::localRows(const QString& table) const {
    const QString path = QStringLiteral("DATA\\001\\2025\\") + table + QStringLiteral(".DBF");
    if (!ruv.exists(path)) {
        return {};
    }
    return qor::DbfReader::decode(ruv.readBytes(path)).rows;
}

// "ARTIKLI_IMPORT.DBF" becomes "QOR_SYNC\QORSYNC_001_2025_ARTIKLI_IMPORT.DBF".
QString StageWorld::exchangePath(const QString& tableAndSuffix) const {
    return QStringLiteral("QOR_SYNC\\QORSYNC_001_2025_") + tableAndSuffix;
}

bool StageWorld::hasExchangeFile(const QString& tableAndSuffix) const {
    return ruv.exists(exchangePath(tableAndSuffix));
}

std::vector<Json> StageWorld::exchangeRows(const QString& tableAndSuffix) const {
    return qor::DbfReader::decode(ruv.readBytes(exchangePath(tableAndSuffix))).rows;
}

QStringList StageWorld::recordedCommands() const {
    QStringList commands;
    const QList<QByteArray> lines = ruv.readBytes(QStringLiteral("runs.jsonl")).split('\n');
    for (const QByteArray& line : lines) {
        // Splitting after the last newline leaves an empty piece, which the JSON parser would
        // refuse with an exception.
        if (line.trimmed().isEmpty()) {
            continue;
        }
        for (const Json& arg : Json::parse(line.toStdString())) {
            const QString text = qor::qs(arg.get<std::string>());
            if (text.startsWith(QStringLiteral("/CMD:"), Qt::CaseInsensitive)) {
                // The prefix has five characters, so "/cmd:IMPORT" gives "IMPORT".
                commands << text.mid(5);
            }
        }
    }
    return commands;
}

QMap<QString, QString> StageWorld::serverStamps() {
    const QStringList names = runTask(runner->pcSourceTableNames());
    const qor::FirmCall call{.firmId = kFirmId, .year = kYear, .token = kToken};
    return runTask(api->fetchPcTablesDtLast(call, names));
}

QList<qor::DbfField> artikliFields() {
    return {{QStringLiteral("SIFRA"), QStringLiteral("C"), 10, 0},
            {QStringLiteral("NAZIV"), QStringLiteral("C"), 40, 0},
            {QStringLiteral("CENA"), QStringLiteral("N"), 12, 2},
            {QStringLiteral("DT_LAST"), QStringLiteral("C"), 14, 0}};
}

Json artikl(const char* sifra, const char* naziv, double cena, const char* stamp) {
    return Json{{"SIFRA", sifra}, {"NAZIV", naziv}, {"CENA", cena}, {"DT_LAST", stamp}};
}

// Names are lowercased and sorted by the map, so member order and name case do not matter; values
// are only trimmed. SIFRA "A1 " with NAZIV "Nut" gives out["A1"] = "naziv=Nut;sifra=A1;". The key
// must be passed in lower case.
std::map<std::string, std::string> byKey(const std::vector<Json>& rows, const char* key) {
    std::map<std::string, std::string> out;
    for (const Json& row : rows) {
        std::map<std::string, std::string> members;
        for (const auto& [name, value] : row.items()) {
            members[qor::ss(qor::qs(name).toLower())] = qor::ss(qor::textForm(value).trimmed());
        }
        std::string text;
        for (const auto& [name, value] : members) {
            text += name + "=" + value + ";";
        }
        // The lookup comes after the text is built, so a missing key adds nothing to it. Such rows
        // share the empty key, and of rows with equal keys the last one stays.
        out[members[key]] = text;
    }
    return out;
}

} // namespace qortest
