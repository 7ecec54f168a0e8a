#pragma once

// The reference web service as a child process for tests, and plain HTTP
// calls to it (cpp-httplib, blocking; the server runs in its own process).

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <httplib.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qortest {

using Json = nlohmann::ordered_json;

// One answer of the server, its body decoded as JSON when it is JSON.
struct Answer {
    int status = 0; // 0 when no answer came (connection failed or dropped)
    httplib::Error error = httplib::Error::Success;
    std::string body;
    std::string contentType;
    Json json;

    std::string detail() const {
        return json.is_object() && json.contains("detail") ? json["detail"].get<std::string>() : "";
    }
};

// Query text in HTML form encoding, as the client writes it.
std::string formQuery(const std::vector<std::pair<std::string, std::string>>& params);

// The real qor_sync_server as a child process on a free port, with its data
// folder in a temporary directory. Stopped (SIGTERM) when destroyed.
class ServerProcess {
public:
    // A seed given as JSON is written to a file in the temporary folder.
    explicit ServerProcess(const Json& seed = Json(), QStringList extraArgs = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts and waits for the "listening on" line; false (with the reason
    // in startError) when the process ended or did not say it in time.
    bool start();
    // Sends the signal and waits; the exit code, or -1 when it did not end
    // normally.
    int stop(int signal = 15);

    int port() const { return _port; }
    // "http://127.0.0.1:PORT".
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }
    const std::string& adminToken() const { return _adminToken; }
    QString dataDir() const { return _data.path(); }
    QString startError;
    std::string firstLine;

    // The newest login code e-mailed for the PIB, from the outbox file.
    std::string lastCode(const std::string& pib) const;

    std::unique_ptr<httplib::Client> client() const;

    Answer get(const std::string& path, const std::string& token = {},
               const std::vector<std::pair<std::string, std::string>>& query = {}) const;
    Answer send(const std::string& method, const std::string& path, const std::string& body,
                const std::string& token = {}, const std::string& contentType = "application/json") const;
    Answer post(const std::string& path, const Json& body, const std::string& token = {}) const {
        return send("POST", path, body.dump(), token);
    }
    Answer patch(const std::string& path, const Json& body, const std::string& token = {}) const {
        return send("PATCH", path, body.dump(), token);
    }
    Answer uploadDraft(const std::string& token, const std::string& firmId, const std::string& type,
                       const std::string& fileName, const std::string& bytes) const;
    Answer multipart(const std::string& path, const std::string& token,
                     const httplib::MultipartFormDataItems& items) const;
    Answer admin(const std::string& method, const std::string& path, const Json& body = Json()) const;

private:
    // stop() with a wait of waitMs before the process is killed.
    int stopWithin(int signal, int waitMs);

    QTemporaryDir _data;
    QTemporaryDir _work;
    QStringList _args;
    QProcess _process;
    int _port = 0;
    std::string _adminToken;
};

} // namespace qortest
