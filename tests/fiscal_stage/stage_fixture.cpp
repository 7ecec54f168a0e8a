/*
 * Sets up what a file stage test works with: a server child process filled with a known seed, and
 * a temporary RUV folder with a runner pointed at that server. The server comes first, because its
 * baseUrl() goes into the FileStageFixture, which puts it into the settings of each runner it
 * builds by default. Relative paths are resolved below RUVSQL, except in besideRuv() and
 * allFiles(), which work from the temporary directory itself. A refused admin call marks the test
 * as failed and carries on, while a server that does not start throws.
 */
#include "stage_fixture.h"

#include "api/sync_api_client.h"
#include "dbf/dbf_reader.h"
#include "dbf/dbf_writer.h"
#include "runner/qor_sync_ini.h"
#include "support/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdexcept>

namespace qortest {

using qor::Json;

const char* const kQorSyncIni = "[TABLE]\r\nNAME=ERAC\r\nSOURCE=WEB\r\nKEY=ESERV,BOX,ID\r\n";

// writeDbf() takes its columns from this text, so a column that a test wants in a DBF file needs
// an entry here.
const char* const kBaseSqlIni =
    "[TABLE]\r\nTABLE=ERAC\r\nSTRUC={{ {\"ESERV\",\"C\",1,0}, {\"BOX\",\"C\",1,0}, {\"ID\",\"C\",20,0}, "
    "{\"ID_PARENT\",\"C\",40,0}, {\"BRDOK\",\"C\",20,0}, {\"CODE\",\"C\",3,0}, {\"PIB\",\"C\",13,0}, "
    "{\"NAZIV\",\"C\",100,0}, {\"FILE\",\"C\",80,0}, {\"PATH\",\"C\",254,0}, {\"DATIZD\",\"C\",8,0}, "
    "{\"IZNOS\",\"N\",15,2}, {\"DT_LAST\",\"C\",14,0}, {\"GOD\",\"C\",4,0} }}\r\n";

namespace {

// The values must agree with the header: firm_id is kFirmId, ruvfirm_id is kLocalFirm and the
// device's token is kToken. The pib 100200300 ties the user, the firm and the device together.
Json baseSeed() {
    return Json::parse(R"({
      "users": [{"pib": "100200300", "name": "Knjigovodstvo", "email": "op@test.invalid", "user_id": "501",
                 "apl": "ORF"}],
      "firms": [{"firm_id": "7001", "naziv": "Trgovina", "pib": "101010101", "user_pib": "100200300",
                 "apl": "ORF", "has_api_eotp": true, "has_api_erac": true, "ruvfirm_id": "001"}],
      "devices": [{"pib": "100200300", "device_id": "QOR-SYNC-TEST", "user_token": "key-file-stages",
                   "token": "token-file-stages"}]
    })");
}

} // namespace

// ---- ReferenceServer -------------------------------------------------------------

namespace {
Json seedWith(const Json& extra) {
    Json seed = baseSeed();
    for (const auto& [section, value] : extra.items()) {
        // A section in `extra` replaces the base section as a whole. Passing "firms" with one new
        // firm, for example, leaves firm 7001 out unless it is listed again.
        seed[section] = value;
    }
    return seed;
}
} // namespace

// The complete seed is handed over when _server is built, before start() runs. A failed start
// throws, since gtest's fatal assertions cannot be used in a constructor.
ReferenceServer::ReferenceServer(const Json& extra) : _server(seedWith(extra)) {
    if (!_server.start()) {
        throw std::runtime_error("qor_sync_server did not start: " + _server.startError.toStdString());
    }
}

QString ReferenceServer::baseUrl() const {
    return _server.url();
}

Json ReferenceServer::admin(const char* method, const char* path, const Json& body) const {
    // The default body is null, which is sent as an empty object.
    const Answer answer = _server.admin(method, path, body.is_null() ? Json::object() : body);
    if (answer.status != 200) {
        // Status 0 is reported as "no answer". The empty object returned next lets the caller go
        // on in a test that has already failed.
        ADD_FAILURE() << method << " " << path << " failed: " << (answer.status ? answer.body : "no answer");
        return Json::object();
    }
    return answer.json;
}

Json ReferenceServer::dump() const {
    return admin("GET", "/admin/dump");
}

void ReferenceServer::seed(const Json& sections) const {
    admin("POST", "/admin/seed", sections);
}

void ReferenceServer::addFault(const Json& rule) const {
    admin("POST", "/admin/faults", rule);
}

// ---- FileStageFixture ------------------------------------------------------------

FileStageFixture::FileStageFixture(const QString& serverUrl) : _serverUrl(serverUrl) {
    _ruvPath = root.path(QStringLiteral("RUVSQL")) + QLatin1Char('/');
    root.mkdir(QStringLiteral("RUVSQL/SYS"));
    root.installProgram(binPath(QStringLiteral("qor_sync_local")), QStringLiteral("RUVSQL/QOR_SYNC.EXE"));
    write(QStringLiteral("SYS/QOR_SYNC.INI"), kQorSyncIni);
    write(QStringLiteral("SYS/BASE_SQL.INI"), kBaseSqlIni);
    // Comes after _ruvPath is set, because the default settings are read from the members.
    resetRunner();
}

qor::SyncSettings FileStageFixture::settings() const {
    return qor::SyncSettings{.serverUrl = _serverUrl, .ruvPath = _ruvPath, .year = QStringLiteral("2025")};
}

void FileStageFixture::resetRunner(const std::optional<qor::SyncSettings>& settings) {
    // The parameter hides the method of the same name, hence `this->`. Assigning the new runner
    // destroys the old one, so pointers into it must not be kept across this call.
    const qor::SyncSettings s = settings.value_or(this->settings());
    runner = std::make_unique<qor::QorSyncRunner>(s, qor::SyncApiClient(s), QString::fromLatin1(kToken));
}

qor::SyncFirm FileStageFixture::firm(const QString& localFirm, const QString& firmId) {
    return qor::SyncFirm{
        .active = true, .localFirm = localFirm, .firmId = firmId, .apl = QStringLiteral("ORF")};
}

QString FileStageFixture::path(const QString& relative) const {
    return root.path(QStringLiteral("RUVSQL/") + relative);
}

QString FileStageFixture::besideRuv(const QString& relative) const {
    return root.path(relative);
}

void FileStageFixture::write(const QString& relative, const QByteArray& bytes) const {
    root.writeBytes(QStringLiteral("RUVSQL/") + relative, bytes);
}

QByteArray FileStageFixture::read(const QString& relative) const {
    return root.readBytes(QStringLiteral("RUVSQL/") + relative);
}

bool FileStageFixture::exists(const QString& relative) const {
    return root.exists(QStringLiteral("RUVSQL/") + relative);
}

void FileStageFixture::touch(const QString& relative, const QDateTime& time) const {
    // ReadWrite keeps the content, where WriteOnly would empty the file; it also creates a missing
    // file. setFileTime() needs the file to be open.
    QFile file(path(relative));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << relative.toStdString();
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

std::vector<Json> FileStageFixture::readDbf(const QString& relative) const {
    if (!exists(relative)) {
        // A missing file and a table without rows look the same here; exists() tells them apart.
        return {};
    }
    return qor::DbfReader::decode(read(relative)).rows;
}

void FileStageFixture::writeDbf(const QString& relative, const QString& table,
                                const std::vector<Json>& rows) const {
    write(relative,
          qor::DbfWriter(qor::BaseSqlIni::tableFields(QString::fromLatin1(kBaseSqlIni), table)).encode(rows));
}

QStringList FileStageFixture::allFiles() const {
    QStringList files;
    const QString base = root.path();
    // The Hidden and System flags bring in files that a plain listing leaves out.
    QDirIterator it(base, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << QDir(base).relativeFilePath(it.next());
    }
    // The iterator promises no order, so sorting is what makes two lists comparable.
    files.sort();
    return files;
}

} // namespace qortest
