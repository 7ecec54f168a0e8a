#pragma once

#include "api_error.h"
#include "clock.h"
#include "database.h"
#include "faults.h"
#include "file_io.h"
#include "head_limit.h"
#include "json_text.h"
#include "outbox.h"
#include "text.h"
#include "throttle.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <httplib.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorsrv {

class Store;

struct ServerOptions {
    std::string dataDir;
    int port = 8765;
    std::string seedFile;
    std::string faultsFile;
    std::string adminToken;
    std::chrono::milliseconds tokenTtl = std::chrono::hours(12);
    std::chrono::milliseconds codeTtl = std::chrono::minutes(10);
    int codeTries = 5;
    bool logRequests = false;
    // Bodies of table uploads and seeds, and the file of a draft.
    size_t maxUploadBytes = size_t(1) << 30;
    size_t maxDraftBytes = size_t(64) << 20;
    // How long a connection may be silent inside a request, and how long a
    // refused body is drained.
    std::chrono::seconds readTimeout = std::chrono::seconds(15);
};

// What a request may bring. The login routes need a few hundred bytes; every
// byte allowed there is memory an unauthenticated caller can make us hold.
constexpr size_t kMaxLoginBodyBytes = 256 * 1024;
constexpr size_t kMaxOtherBodyBytes = 4 * 1024 * 1024;

// Where the data folder keeps what is not in the database.
struct DataPaths {
    explicit DataPaths(const std::string& dataDir);
    std::string database;
    std::string outbox;
    std::string store;  // served documents: store/<firm>/<MODULE>/<SOURCE>/<relative path>
    std::string drafts; // uploaded drafts: drafts/<firm>/<TYPE>/<id>-<file name>
    std::string adminToken;
};

// The signed-in caller of an authenticated endpoint.
struct Caller {
    std::int64_t userRef = 0;
    std::int64_t deviceRef = 0;
};

class SyncServer {
public:
    SyncServer(ServerOptions options, DataPaths paths, Database& db, FaultInjector& faults, Outbox& outbox);

    // Binds 127.0.0.1 (port 0: any free port) and returns the port.
    int bind();
    // Serves until stop(); false when serving failed.
    bool listen();
    // Ends serving, also when it comes before serving has begun.
    void stop();

private:
    using Request = httplib::Request;
    using Response = httplib::Response;
    using Handler = std::function<void(const Request&, Response&)>;

    enum class Method { Get, Post, Patch, Delete };
    // One endpoint: its method and path pattern, the handler, and whether
    // fault rules may stand in for it (never for the admin routes).
    struct Route {
        Method method;
        const char* pattern;
        void (SyncServer::*handler)(const Request&, Response&);
        bool faultable;
    };
    static const std::vector<Route>& routes();
    void route(Method method, const std::string& pattern, Handler handler, bool faultable);
    bool applyFault(const FaultAction& action, const Request& req, Response& res);

    // Sign-in (routes_login.cpp).
    void requestCode(const Request& req, Response& res);
    void confirmCode(const Request& req, Response& res);
    void renewLogin(const Request& req, Response& res);
    void logout(const Request& req, Response& res);
    void checkCode(Store& store, Transaction& tx, std::int64_t userRef, const std::string& email,
                   const std::string& code, const std::string& address);
    // Firms (routes_firms.cpp).
    void listFirms(const Request& req, Response& res);
    void pairLocalFirm(const Request& req, Response& res);
    // Tables and the e-document feeds (routes_tables.cpp).
    void tableStamps(const Request& req, Response& res);
    void uploadTable(const Request& req, Response& res);
    void tableChanges(const Request& req, Response& res);
    void eotpChanges(const Request& req, Response& res);
    void eracChanges(const Request& req, Response& res);
    void edocChanges(const Request& req, Response& res, const std::string& space);
    // Fiscal receipts (routes_fiscal.cpp).
    void listReceipts(const Request& req, Response& res);
    void receiptFile(const Request& req, Response& res);
    void listDeletedReceipts(const Request& req, Response& res);
    void acknowledgeDeletions(const Request& req, Response& res);
    // Documents and drafts (routes_documents.cpp).
    void documentManifest(const Request& req, Response& res);
    void downloadDocument(const Request& req, Response& res);
    void uploadDraft(const Request& req, Response& res);
    // Test and demo controls (routes_admin.cpp).
    void listFaults(const Request& req, Response& res);
    void addFaults(const Request& req, Response& res);
    void clearFaults(const Request& req, Response& res);
    void mergeSeed(const Request& req, Response& res);
    void readOutbox(const Request& req, Response& res);
    void dumpState(const Request& req, Response& res);

    // Checks the bearer token; throws ApiError 401.
    Caller authenticate(Connection& db, const Request& req) const;
    // Throws ApiError 403 unless the firm is the caller's.
    void requireFirm(Connection& db, const Caller& caller, const std::string& firmId) const;
    void requireAdmin(const Request& req) const;

    // Login helpers.
    std::string issueToken(Connection& db, std::int64_t deviceRef, std::int64_t& expiresMs) const;
    Json loginAnswer(Connection& db, std::int64_t userRef, const std::string& token,
                     const std::string& deviceKey, std::int64_t expiresMs) const;

    ServerOptions _options;
    DataPaths _paths;
    Database& _db;
    FaultInjector& _faults;
    Outbox& _outbox;
    // Sign-in guessing: a user gets a few codes and a few wrong codes an
    // hour, an address a few more wrong codes over all users.
    Throttle _codeRequests{5, std::chrono::minutes(15)};
    Throttle _userFailures{10, std::chrono::hours(1)};
    Throttle _addressFailures{30, std::chrono::hours(1)};
    // PIB and e-mail pairs that name no user, counted the same way.
    Throttle _pibFailures{10, std::chrono::hours(1)};
    Throttle _addressPibFailures{30, std::chrono::hours(1)};
    // Refuses a body over its route's limit, or one without a valid token
    // (the admin token on the admin routes), before it is read.
    httplib::Server::HandlerResponse limitRequest(const Request& req, Response& res) const;
    // The 401 for a request that brings a body and does not prove its caller
    // by its headers; nothing for the sign-in routes and for requests without
    // a body.
    std::optional<ApiError> callerRefusal(const Request& req) const;

    std::unique_ptr<httplib::Server> _http;
    int _port = 0;
    std::atomic<bool> _listenEnded{false};
};

// Request and answer helpers shared by the endpoint files.
namespace http {

// The body as a JSON object; ApiError 400 otherwise.
Json objectBody(const httplib::Request& req);
// A member given as text or number (its text form, trimmed); ApiError 400
// when it is missing, null or of another type.
std::string requiredText(const Json& body, const std::string& key);
// Same, but empty when missing or null.
std::string optionalText(const Json& body, const std::string& key);
// A query parameter, trimmed; ApiError 400 when missing.
std::string requiredParam(const httplib::Request& req, const std::string& name);
std::string optionalParam(const httplib::Request& req, const std::string& name);

// Validated values: a firm id (non-empty, at most 64 printable characters),
// a business year (4 digits), a change stamp (14 digits).
std::string firmId(const std::string& value);
std::string year(const std::string& value);
std::string stamp(const std::string& value, const std::string& name);

void sendJson(httplib::Response& res, const Json& body, int status = 200);
void sendError(httplib::Response& res, int status, const std::string& detail);

} // namespace http

} // namespace qorsrv
