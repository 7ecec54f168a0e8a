#pragma once

#include "core/text_form.h"
#include "runner/qor_sync_runner.h"
#include "support/server_process.h"
#include "support/temp_ruv.h"

#include <QByteArray>
#include <QDateTime>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <vector>

namespace qortest {

// The token of the workstation every seed registers.
inline const char* const kToken = "token-file-stages";
// The server firm and its local firm.
inline const char* const kFirmId = "7001";
inline const char* const kLocalFirm = "001";

// The reference web service as a child process on 127.0.0.1, with its data
// folder in a temporary directory. The seed always holds one user with a
// registered workstation (token kToken) and firm kFirmId; `extra` adds
// sections ("fiscal", "documents", ...).
class ReferenceServer {
public:
    explicit ReferenceServer(const qor::Json& extra = qor::Json::object());
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    QString baseUrl() const;

    // Admin calls; a refusal fails the test.
    qor::Json dump() const;
    void seed(const qor::Json& sections) const;
    void addFault(const qor::Json& rule) const;

private:
    qor::Json admin(const char* method, const char* path, const qor::Json& body = nullptr) const;

    ServerProcess _server;
};

// A RUV folder (the "RUVSQL" folder of a temporary directory, so that the
// eRacuni tree beside it stays inside that directory too) with the stand-in
// as QOR_SYNC.EXE, both INI files for ERAC, and a runner that talks to a
// server.
class FileStageFixture {
public:
    explicit FileStageFixture(const QString& serverUrl);

    // The RUV path as the settings hold it ("/.../RUVSQL/").
    QString ruvPath() const { return _ruvPath; }
    // The file system path of a path relative to the RUV folder ("EFISK/a").
    QString path(const QString& relative) const;
    // The file system path of a path relative to the RUV folder's parent
    // ("eRacuni/2025/a").
    QString besideRuv(const QString& relative) const;
    void write(const QString& relative, const QByteArray& bytes) const;
    QByteArray read(const QString& relative) const;
    bool exists(const QString& relative) const;
    // Sets the modification time of a file relative to the RUV folder.
    void touch(const QString& relative, const QDateTime& time) const;

    // The rows of a DBF file relative to the RUV folder (none when missing).
    std::vector<qor::Json> readDbf(const QString& relative) const;
    void writeDbf(const QString& relative, const QString& table, const std::vector<qor::Json>& rows) const;

    // A new runner over the same folder with changed settings.
    void resetRunner(const std::optional<qor::SyncSettings>& settings = std::nullopt);
    qor::SyncSettings settings() const;
    static qor::SyncFirm firm(const QString& localFirm = QString::fromLatin1(kLocalFirm),
                              const QString& firmId = QString::fromLatin1(kFirmId));

    // Every file below the temporary directory, relative to it, sorted.
    QStringList allFiles() const;

    TempRuvFolder root;
    std::unique_ptr<qor::QorSyncRunner> runner;

private:
    QString _serverUrl;
    QString _ruvPath;
};

// QOR_SYNC.INI and BASE_SQL.INI of the fixture.
extern const char* const kQorSyncIni;
extern const char* const kBaseSqlIni;

} // namespace qortest
