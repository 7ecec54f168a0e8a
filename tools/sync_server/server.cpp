#include "server.h"

#include "crypto.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qorsrv {

DataPaths::DataPaths(const std::string& dataDir)
    : database(dataDir + "/sync.sqlite"), outbox(dataDir + "/outbox.log"), store(dataDir + "/store"),
      drafts(dataDir + "/drafts"), adminToken(dataDir + "/admin-token") {}

namespace {

// Closes the accepted socket of this request without an answer. The
// library does not hand the socket to handlers, so it is found among the
// process's descriptors by its two loopback ports.
void dropConnection(const httplib::Request& req) {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) {
        return;
    }
    while (dirent* entry = readdir(fds)) {
        if (!isDigits(entry->d_name)) {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != req.local_port) {
            continue;
        }
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            ntohs(peer.sin_port) != req.remote_port) {
            continue;
        }
        // A zero linger turns the close into a reset, so the client sees the
        // connection drop at once and not an orderly end of an empty answer.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        shutdown(fd, SHUT_RDWR);
    }
    closedir(fds);
}

} // namespace

SyncServer::SyncServer(ServerOptions options, DataPaths paths, Database& db, FaultInjector& faults,
                       Outbox& outbox)
    : _options(std::move(options)), _paths(std::move(paths)), _db(db), _faults(faults), _outbox(outbox) {
    // Idle keep-alive connections hold a worker each; delayed answers of the
    // fault rules hold one too. Enough workers keep both from starving others.
    _http.new_task_queue = [] {
        return new httplib::ThreadPool(32);
    };
    _http.set_payload_max_length(_options.maxBodyBytes);
    _http.set_keep_alive_timeout(2);
    _http.set_read_timeout(60);
    _http.set_write_timeout(60);

    _http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
        if (!res.body.empty() || res.has_header("X-Qor-Fault")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (res.status == 404) {
            http::sendError(res, 404, "Nepoznata putanja: " + req.method + " " + req.path);
        } else if (res.status == 413) {
            http::sendError(res, 413, "Zahtev je prevelik.");
        } else {
            http::sendError(res, res.status,
                            "Zahtev nije ispravan (HTTP " + std::to_string(res.status) + ").");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    _http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::cerr << "error: " << req.method << " " << req.path << ": " << what << std::endl;
        http::sendError(res, 500, "Interna greška servera.");
    });
    if (_options.logRequests) {
        _http.set_logger([](const Request& req, const Response& res) {
            std::cerr << req.method << " " << req.path << " " << res.status << std::endl;
        });
    }

    addLoginRoutes();
    addFirmRoutes();
    addTableRoutes();
    addFiscalRoutes();
    addDocumentRoutes();
    addAdminRoutes();
}

int SyncServer::bind() {
    if (_options.port == 0) {
        _port = _http.bind_to_any_port("127.0.0.1");
    } else {
        _port = _http.bind_to_port("127.0.0.1", _options.port) ? _options.port : -1;
    }
    if (_port <= 0) {
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(_options.port));
    }
    return _port;
}

bool SyncServer::listen() {
    return _http.listen_after_bind();
}

void SyncServer::stop() {
    _faults.shutdown();
    _http.stop();
}

void SyncServer::route(Method method, const std::string& pattern, Handler handler, bool faultable) {
    static const char* const names[] = {"GET", "POST", "PATCH", "DELETE"};
    const std::string name = names[static_cast<int>(method)];
    auto wrapped = [this, name, handler = std::move(handler), faultable](const Request& req, Response& res) {
        if (faultable) {
            if (auto action = _faults.take(name, req.path); action && applyFault(*action, req, res)) {
                return;
            }
        }
        try {
            handler(req, res);
        } catch (const ApiError& e) {
            http::sendError(res, e.status, e.what());
        } catch (const DbError& e) {
            std::cerr << "database error: " << name << " " << req.path << ": " << e.what() << std::endl;
            http::sendError(res, 500, "Greška baze podataka na serveru.");
        } catch (const std::exception& e) {
            std::cerr << "error: " << name << " " << req.path << ": " << e.what() << std::endl;
            http::sendError(res, 500, "Interna greška servera.");
        }
    };
    switch (method) {
    case Method::Get:
        _http.Get(pattern, wrapped);
        break;
    case Method::Post:
        _http.Post(pattern, wrapped);
        break;
    case Method::Patch:
        _http.Patch(pattern, wrapped);
        break;
    case Method::Delete:
        _http.Delete(pattern, wrapped);
        break;
    }
}

bool SyncServer::applyFault(const FaultAction& action, const Request& req, Response& res) {
    if (action.delayMs > 0 && !_faults.sleep(action.delayMs)) {
        res.set_header("Connection", "close");
        http::sendError(res, 503, "Server se zaustavlja.");
        return true;
    }
    if (action.drop) {
        dropConnection(req);
        res.status = 500;
        res.set_header("Connection", "close");
        return true;
    }
    if (action.status) {
        res.status = *action.status;
        res.set_header("Connection", "close");
        // Marks the answer as the rule's, so the error handler leaves an
        // empty body empty.
        res.set_header("X-Qor-Fault", "1");
        res.set_content(action.body, action.contentType.empty() ? "text/plain" : action.contentType);
        return true;
    }
    return false;
}

Caller SyncServer::authenticate(Connection& db, const Request& req) const {
    const std::string header = trim(req.get_header_value("Authorization"));
    if (header.empty()) {
        throw ApiError(401, "Nedostaje token za pristup (Authorization: Bearer).");
    }
    if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") {
        throw ApiError(401, "Token za pristup mora biti poslat kao Authorization: Bearer.");
    }
    const std::string token = trim(header.substr(7));
    auto st = db.prepare(
        "SELECT t.expires_ms, d.id, d.user_ref FROM tokens t JOIN devices d ON d.id = t.device_ref "
        "WHERE t.token_hash = ?");
    st.bindAll(sha256Hex(token));
    if (token.empty() || !st.step()) {
        throw ApiError(401, "Token nije važeći. Obnovite prijavu.");
    }
    if (st.integer(0) <= nowMs()) {
        throw ApiError(401, "Token je istekao. Obnovite prijavu.");
    }
    return Caller{.userRef = st.integer(2), .deviceRef = st.integer(1)};
}

void SyncServer::requireFirm(Connection& db, const Caller& caller, const std::string& firmId) const {
    auto st = db.prepare("SELECT 1 FROM firm_users WHERE firm_id = ? AND user_ref = ?");
    st.bindAll(firmId, caller.userRef);
    if (!st.step()) {
        // The same answer for a firm of another user and for no firm at all,
        // so the answer does not tell which firm ids exist.
        throw ApiError(403, "Nemate pristup firmi " + firmId + ".");
    }
}

void SyncServer::requireAdmin(const Request& req) const {
    const std::string given = req.get_header_value("X-Admin-Token");
    if (given.empty() || !constantTimeEquals(given, _options.adminToken)) {
        throw ApiError(401, "Admin token nije ispravan.");
    }
}

namespace http {

Json objectBody(const httplib::Request& req) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        throw ApiError(400, "Telo zahteva nije ispravan JSON.");
    }
    if (!body.is_object()) {
        throw ApiError(400, "Telo zahteva mora biti JSON objekat.");
    }
    return body;
}

std::string optionalText(const Json& body, const std::string& key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string() && !it->is_number()) {
        throw ApiError(400, "Polje " + key + " mora biti tekst.");
    }
    return trim(textForm(*it));
}

std::string requiredText(const Json& body, const std::string& key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        throw ApiError(400, "Nedostaje polje " + key + ".");
    }
    return optionalText(body, key);
}

// The library reads the query in form encoding ("+" is a blank); the first
// occurrence of a name counts.
std::string optionalParam(const httplib::Request& req, const std::string& name) {
    return trim(req.get_param_value(name));
}

std::string requiredParam(const httplib::Request& req, const std::string& name) {
    if (!req.has_param(name)) {
        throw ApiError(400, "Nedostaje parametar " + name + ".");
    }
    return optionalParam(req, name);
}

std::string firmId(const std::string& value) {
    if (value.empty() || value.size() > 64 || hasControlCharacter(value)) {
        throw ApiError(400, "Neispravan firm_id.");
    }
    return value;
}

std::string year(const std::string& value) {
    if (value.size() != 4 || !isDigits(value)) {
        throw ApiError(400, "Neispravna poslovna godina (pos_god).");
    }
    return value;
}

std::string stamp(const std::string& value, const std::string& name) {
    if (value.size() != 14 || !isDigits(value)) {
        throw ApiError(400, "Parametar " + name + " mora imati 14 cifara (YYYYMMDDHHMMSS).");
    }
    return value;
}

void sendJson(httplib::Response& res, const Json& body, int status) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& detail) {
    sendJson(res, Json{{"ok", false}, {"detail", detail}}, status);
}

} // namespace http

} // namespace qorsrv
