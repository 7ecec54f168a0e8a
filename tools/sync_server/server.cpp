#include "server.h"

#include "crypto.h"
#include "store.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace qorsrv {

DataPaths::DataPaths(const std::string& dataDir)
    : database(dataDir + "/sync.sqlite"), outbox(dataDir + "/outbox.log"), store(dataDir + "/store"),
      drafts(dataDir + "/drafts"), adminToken(dataDir + "/admin-token") {}

namespace {

// When the request a worker thread handles was taken (after its head).
thread_local std::chrono::steady_clock::time_point requestStartedAt;

#ifdef _WIN32
using SocketHandle = SOCKET;
#else
using SocketHandle = int;
#endif

// True when the handle is a loopback connection between the two ports.
bool isConnection(SocketHandle sock, int localPort, int remotePort) {
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != localPort) {
        return false;
    }
    return ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
           ntohs(peer.sin_port) == remotePort;
}

void resetConnection(SocketHandle sock) {
    // A zero linger turns the close into a reset, so the client sees the
    // connection drop at once and not an orderly end of an empty answer.
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
#ifdef _WIN32
    ::shutdown(sock, SD_BOTH);
#else
    ::shutdown(sock, SHUT_RDWR);
#endif
}

// Calls `act` with the accepted socket of this request. The library does
// not hand the socket to handlers, so it is found among the process's
// sockets by its two loopback ports.
template <typename Act>
void withConnection(int localPort, int remotePort, Act act) {
#ifdef _WIN32
    // Socket handles are small multiples of four; the ones that are not
    // sockets fail getsockname.
    for (SocketHandle sock = 4; sock < 65536; sock += 4) {
        if (isConnection(sock, localPort, remotePort)) {
            act(sock);
        }
    }
#else
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) {
        return;
    }
    while (dirent* entry = readdir(fds)) {
        if (isDigits(entry->d_name)) {
            const int fd = std::atoi(entry->d_name);
            if (isConnection(fd, localPort, remotePort)) {
                act(fd);
            }
        }
    }
    closedir(fds);
#endif
}

// Closes the connection of this request without an answer.
void dropConnection(const httplib::Request& req) {
    withConnection(req.local_port, req.remote_port, resetConnection);
}

// The library listens with a backlog of 5: fifty clients connecting at once
// overflow it and some lose their connection. Listening again on the same
// socket takes the larger backlog (the Windows build sets it when compiling
// the header-only library instead).
void widenBacklog(int port) {
#ifndef _WIN32
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) {
        return;
    }
    while (dirent* entry = readdir(fds)) {
        if (!isDigits(entry->d_name)) {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in local{};
        socklen_t localSize = sizeof local;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
            ::listen(fd, SOMAXCONN);
        }
    }
    closedir(fds);
#else
    (void)port;
#endif
}

// Refuses a request whose body (or rest) is not read: the library would
// read what follows as the next request, into a line without end. Once the
// answer is out, reading stops, so the library closes the connection.
void refuseUnread(const httplib::Request& req, httplib::Response& res, int status,
                  const std::string& detail) {
    const std::string body = Json{{"ok", false}, {"detail", detail}}.dump();
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content_provider(body.size(), "application/json",
                             [body, localPort = req.local_port, remotePort = req.remote_port](
                                 size_t offset, size_t length, httplib::DataSink& sink) {
                                 const bool written = sink.write(body.data() + offset, length);
                                 if (offset + length >= body.size()) {
                                     withConnection(localPort, remotePort, [](SocketHandle sock) {
#ifdef _WIN32
                                         ::shutdown(sock, SD_RECEIVE);
#else
                    ::shutdown(sock, SHUT_RD);
#endif
                                     });
                                 }
                                 return written;
                             });
}

// Reads and drops what the client still sends of a refused body, up to its
// announced length, until the client ends or falls silent. A connection
// closed on data it did not read is reset, and on the client's side the
// reset takes the answer with it: a client in the middle of a large upload
// would see a broken connection instead of the refusal. Nothing is kept.
void drainBody(SocketHandle sock, std::uint64_t length, std::chrono::seconds silence) {
    std::vector<char> buffer(64 * 1024);
    std::uint64_t drained = 0;
    const int waitMs = static_cast<int>(std::chrono::milliseconds(silence).count());
    while (drained < length) {
#ifdef _WIN32
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
        if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) {
            return;
        }
#else
        pollfd readable{sock, POLLIN, 0};
        if (::poll(&readable, 1, waitMs) <= 0) {
            return;
        }
#endif
        const auto got = ::recv(sock, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (got <= 0) {
            return;
        }
        drained += static_cast<std::uint64_t>(got);
    }
}

// Refuses a request from its head: the answer goes out first, then the body
// is drained (see drainBody) and the connection closed.
void refuseBeforeBody(const httplib::Request& req, httplib::Response& res, int status,
                      const std::string& detail, std::chrono::seconds silence) {
    const std::string body = Json{{"ok", false}, {"detail", detail}}.dump();
    const std::string lengthText = trim(req.get_header_value("Content-Length"));
    const std::uint64_t length =
        isDigits(lengthText) && lengthText.size() <= 18 ? std::stoull(lengthText) : 0;
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content_provider(
        body.size(), "application/json",
        [body, length, silence, localPort = req.local_port,
         remotePort = req.remote_port](size_t offset, size_t size, httplib::DataSink& sink) {
            const bool written = sink.write(body.data() + offset, size);
            if (written && offset + size >= body.size()) {
                withConnection(localPort, remotePort,
                               [length, silence](SocketHandle sock) { drainBody(sock, length, silence); });
            }
            return written;
        });
}

// A worker for every connection up to a cap: connections that stall hold
// their worker only until the read time-out, and never keep the others
// waiting in the queue while the cap is not reached.
class GrowingPool : public httplib::TaskQueue {
public:
    explicit GrowingPool(size_t maxThreads) : _maxThreads(maxThreads) {}
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
        if (_jobs.size() > _idle && _threads.size() < _maxThreads) {
            _threads.emplace_back([this] { work(); });
        } else {
            _ready.notify_one();
        }
    }

    void shutdown() override {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _ready.notify_all();
        for (auto& thread : _threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    void work() {
        std::unique_lock lock(_mutex);
        while (true) {
            ++_idle;
            _ready.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            --_idle;
            if (_jobs.empty()) {
                return;
            }
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const size_t _maxThreads;
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _threads;
    size_t _idle = 0;
    bool _stopping = false;
};

constexpr size_t kMaxWorkers = 256;

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

SyncServer::SyncServer(ServerOptions options, DataPaths paths, Database& db, FaultInjector& faults,
                       Outbox& outbox)
    : _options(std::move(options)), _paths(std::move(paths)), _db(db), _faults(faults), _outbox(outbox),
      _http(std::make_unique<HeadLimitedServer>()) {
    // Idle keep-alive connections hold a worker each; delayed answers of the
    // fault rules and stalled clients hold one too.
    _http->new_task_queue = [] {
        return new GrowingPool(kMaxWorkers);
    };
    // Bodies without a length (chunked) stop here; those with one are
    // measured against their route's limit first.
    _http->set_payload_max_length(std::max(_options.maxUploadBytes, _options.maxDraftBytes + (1 << 20)));
    _http->set_pre_routing_handler([this](const Request& req, Response& res) {
        requestStartedAt = std::chrono::steady_clock::now();
        return limitRequest(req, res);
    });
    // Answers go out without waiting for the client's acknowledgement of
    // the previous segment (kept-alive requests would wait ~40 ms); accepted
    // sockets take it from the listening one.
    _http->set_tcp_nodelay(true);
    _http->set_keep_alive_max_count(1000);
    // The library waits this long for a connection's first request line too:
    // a client that connects under heavy load may take seconds to send it.
    _http->set_keep_alive_timeout(5);
    _http->set_read_timeout(_options.readTimeout);
    _http->set_write_timeout(30);

    _http->set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
        if (!res.body.empty() || res.content_length_ > 0 || res.has_header("X-Qor-Fault")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (headTooLarge()) {
            http::sendError(res, 431, "Zaglavlje zahteva je preveliko.");
            res.set_header("Connection", "close");
        } else if (res.status == 404) {
            http::sendError(res, 404, "Nepoznata putanja: " + req.method + " " + req.path);
        } else if (res.status == 413) {
            http::sendError(res, 413, "Zahtev je prevelik.");
        } else {
            http::sendError(res, res.status,
                            "Zahtev nije ispravan (HTTP " + std::to_string(res.status) + ").");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    _http->set_exception_handler([](const Request& req, Response& res, const std::exception_ptr& error) {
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
        // With when the request was taken and when its answer was written,
        // so that a benchmark can tell the time the server was busy.
        _http->set_logger([](const Request& req, const Response& res) {
            const auto micros = [](std::chrono::steady_clock::time_point t) {
                return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
            };
            std::cerr << req.method << " " << req.path << " " << res.status << " " << micros(requestStartedAt)
                      << " " << micros(std::chrono::steady_clock::now()) << std::endl;
        });
    }

    for (const Route& entry : routes()) {
        route(
            entry.method, entry.pattern,
            [this, handler = entry.handler](const Request& req, Response& res) {
                (this->*handler)(req, res);
            },
            entry.faultable);
    }
}

const std::vector<SyncServer::Route>& SyncServer::routes() {
    using S = SyncServer;
    constexpr bool kFaultable = true;
    constexpr bool kAdmin = false;
    static const std::vector<Route> table = {
        {Method::Post, "/sync/login/request", &S::requestCode, kFaultable},
        {Method::Post, "/sync/login/confirm", &S::confirmCode, kFaultable},
        {Method::Post, "/sync/login/renew", &S::renewLogin, kFaultable},
        {Method::Post, "/sync/login/logout", &S::logout, kFaultable},
        {Method::Get, "/sync/firms", &S::listFirms, kFaultable},
        {Method::Patch, R"(/sync/firms/([^/]+)/ruvfirm)", &S::pairLocalFirm, kFaultable},
        {Method::Get, "/sync/tables/dt-last", &S::tableStamps, kFaultable},
        {Method::Post, "/sync/tables/upload", &S::uploadTable, kFaultable},
        {Method::Get, "/sync/tables/changes", &S::tableChanges, kFaultable},
        {Method::Get, "/sync/eotp/changes", &S::eotpChanges, kFaultable},
        {Method::Get, "/sync/erac/changes", &S::eracChanges, kFaultable},
        {Method::Get, "/fisk/list", &S::listReceipts, kFaultable},
        {Method::Get, "/fisk/file", &S::receiptFile, kFaultable},
        {Method::Get, "/fisk/deleted", &S::listDeletedReceipts, kFaultable},
        {Method::Post, "/fisk/deleted/ack", &S::acknowledgeDeletions, kFaultable},
        {Method::Get, "/sync/documents/manifest", &S::documentManifest, kFaultable},
        {Method::Get, "/sync/documents/file", &S::downloadDocument, kFaultable},
        {Method::Post, "/sync/drafts/upload", &S::uploadDraft, kFaultable},
        {Method::Get, "/admin/faults", &S::listFaults, kAdmin},
        {Method::Post, "/admin/faults", &S::addFaults, kAdmin},
        {Method::Delete, "/admin/faults", &S::clearFaults, kAdmin},
        {Method::Post, "/admin/seed", &S::mergeSeed, kAdmin},
        {Method::Get, "/admin/outbox", &S::readOutbox, kAdmin},
        {Method::Get, "/admin/dump", &S::dumpState, kAdmin},
    };
    return table;
}

int SyncServer::bind() {
    if (_options.port == 0) {
        _port = _http->bind_to_any_port("127.0.0.1");
    } else {
        _port = _http->bind_to_port("127.0.0.1", _options.port) ? _options.port : -1;
    }
    if (_port <= 0) {
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(_options.port));
    }
    widenBacklog(_port);
    return _port;
}

bool SyncServer::listen() {
    const bool served = _http->listen_after_bind();
    _listenEnded = true;
    return served;
}

void SyncServer::stop() {
    _faults.shutdown();
    // The library's stop does nothing before its serving loop runs, and the
    // loop would then never end: a stop requested right after the port was
    // announced waits until serving has begun (or failed).
    while (!_http->is_running() && !_listenEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _http->stop();
}

httplib::Server::HandlerResponse SyncServer::limitRequest(const Request& req, Response& res) const {
    size_t limit = kMaxOtherBodyBytes;
    if (startsWith(req.path, "/sync/login/")) {
        limit = kMaxLoginBodyBytes;
    } else if (req.path == "/sync/tables/upload" || req.path == "/admin/seed") {
        limit = _options.maxUploadBytes;
    } else if (req.path == "/sync/drafts/upload") {
        // The file and the few form fields around it.
        limit = _options.maxDraftBytes + 64 * 1024;
    }
    const bool hasLength = req.has_header("Content-Length");
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    bool tooLarge = false;
    if (hasLength) {
        const std::string length = trim(req.get_header_value("Content-Length"));
        tooLarge = !isDigits(length) || length.size() > 18 || std::stoull(length) > limit;
    } else if (chunked && limit < kMaxOtherBodyBytes + 1) {
        // A body of unknown length is read whole before any check; on the
        // small routes the client always gives its length.
        tooLarge = true;
    }
    if (tooLarge) {
        refuseUnread(req, res, 413, "Zahtev je prevelik.");
        return httplib::Server::HandlerResponse::Handled;
    }
    // The caller is known before a byte of the body is read: a body without
    // a valid token is never held in memory.
    if (const auto refusal = callerRefusal(req)) {
        refuseBeforeBody(req, res, refusal->status, refusal->what(), _options.readTimeout);
        return httplib::Server::HandlerResponse::Handled;
    }
    // Brotli costs seconds on a large answer and gains nothing on loopback;
    // change feeds are streamed and go out as they are.
    auto& headers = const_cast<Request&>(req).headers;
    const bool gzip = req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos &&
                      req.path.find("/changes") == std::string::npos;
    headers.erase("Accept-Encoding");
    if (gzip) {
        headers.emplace("Accept-Encoding", "gzip");
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

std::optional<ApiError> SyncServer::callerRefusal(const Request& req) const {
    // The library reads a body only for these methods.
    const bool takesBody =
        req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    // Sign-in and renewal prove the caller by what the body holds.
    if (!takesBody || startsWith(req.path, "/sync/login/")) {
        return std::nullopt;
    }
    try {
        if (startsWith(req.path, "/admin/")) {
            requireAdmin(req);
        } else {
            auto db = _db.acquire();
            authenticate(*db, req);
        }
    } catch (const ApiError& e) {
        return e;
    } catch (const DbError& e) {
        std::cerr << "database error: " << req.method << " " << req.path << ": " << e.what() << std::endl;
        return ApiError(500, "Greška baze podataka na serveru.");
    }
    return std::nullopt;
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
            if (e.retryAfterSeconds > 0) {
                res.set_header("Retry-After", std::to_string(e.retryAfterSeconds));
            }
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
        _http->Get(pattern, wrapped);
        break;
    case Method::Post:
        _http->Post(pattern, wrapped);
        break;
    case Method::Patch:
        _http->Patch(pattern, wrapped);
        break;
    case Method::Delete:
        _http->Delete(pattern, wrapped);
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
    const auto owner = token.empty() ? std::nullopt : Store(db).tokenOwner(sha256Hex(token));
    if (!owner) {
        throw ApiError(401, "Token nije važeći. Obnovite prijavu.");
    }
    if (owner->expiresMs <= nowMs()) {
        throw ApiError(401, "Token je istekao. Obnovite prijavu.");
    }
    return Caller{.userRef = owner->userRef, .deviceRef = owner->deviceRef};
}

void SyncServer::requireFirm(Connection& db, const Caller& caller, const std::string& firmId) const {
    if (!Store(db).ownsFirm(caller.userRef, firmId)) {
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
    Json body = parseReceived(req.body);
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
