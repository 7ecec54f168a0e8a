#pragma once

// One workstation and one web service for the table stages: a temporary RUV
// folder with the stand-in as QOR_SYNC.EXE, the reference service on
// loopback with a seeded user, firm and workstation token, and a runner over
// both.

#include "api/sync_api_client.h"
#include "dbf/dbf_field.h"
#include "runner/qor_sync_runner.h"
#include "support/fakes.h"
#include "support/temp_ruv.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <vector>

namespace qortest {

// Sets an environment variable for the object's lifetime; the programs a
// run starts inherit it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* _name;
    std::optional<QByteArray> _previous;
};

// The reference web service as a child process on 127.0.0.1.
class SyncServer {
public:
    // seed: the JSON seed text.
    explicit SyncServer(const qor::Json& seed);
    ~SyncServer();

    QString url() const { return _url; }
    // An admin request; returns the decoded answer (fails the test on an
    // HTTP error).
    qor::Json admin(const std::string& method, const std::string& path,
                    const qor::Json& body = nullptr) const;
    void addFault(const qor::Json& rule) const;
    // The rows the server keeps for a table space ("table", "eotp", "erac").
    std::vector<qor::Json> rows(const std::string& space, const std::string& table = {}) const;

private:
    QTemporaryDir _data;
    QProcess _process;
    QString _url;
    int _port = 0;
    std::string _adminToken;
};

inline const QString kLocalFirm = QStringLiteral("001");
inline const QString kFirmId = QStringLiteral("7001");
inline const QString kYear = QStringLiteral("2025");
inline const QString kToken = QStringLiteral("stage-test-token");

class StageWorld {
public:
    // extraSeed is merged into the seed of one user, firm 7001 (local 001)
    // and a workstation whose bearer token is kToken.
    explicit StageWorld(const qor::Json& extraSeed = qor::Json::object());

    qor::SyncFirm firm() const;
    // A new runner over the same folder and server (a cycle's runner).
    void renewRunner();

    void writeIni(const QString& qorSyncIni) const;
    void writeBaseSql(const QString& baseSqlIni) const;
    // A local table of firm 001, year 2025, under DATA\.
    void writeLocalTable(const QString& table, const QList<qor::DbfField>& fields,
                         const std::vector<qor::Json>& rows) const;
    std::vector<qor::Json> localRows(const QString& table) const;
    // Rows of an exchange file in the sync folder ("ARTIKLI_EXPORT.DBF").
    QString exchangePath(const QString& tableAndSuffix) const;
    bool hasExchangeFile(const QString& tableAndSuffix) const;
    std::vector<qor::Json> exchangeRows(const QString& tableAndSuffix) const;
    // The runs the stand-in recorded: each one's /CMD: value.
    QStringList recordedCommands() const;

    // The stamps of the PC tables as the cycle fetches them.
    QMap<QString, QString> serverStamps();

    ScopedPlatform platform;
    TempRuvFolder ruv;
    std::unique_ptr<SyncServer> server;
    std::unique_ptr<qor::SyncApiClient> api;
    std::unique_ptr<qor::QorSyncRunner> runner;

private:
    ScopedVariable _record;
};

// Fields and rows of a small ARTIKLI table.
QList<qor::DbfField> artikliFields();
qor::Json artikl(const char* sifra, const char* naziv, double cena, const char* stamp);
// Key -> "naziv|cena|dt_last" of rows, keys and values compared in any case.
std::map<std::string, std::string> byKey(const std::vector<qor::Json>& rows, const char* key = "sifra");

} // namespace qortest
