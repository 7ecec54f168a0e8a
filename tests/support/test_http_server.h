#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qortest {

// One answer the server gives.
struct CannedResponse {
    int status = 200;
    std::string body;
    // Sent as "Content-Type". When empty, none is sent for an empty body;
    // for a body the server library then sends "text/plain".
    std::string contentType = "application/json";
    // Further headers, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Waits this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Sends the status line and headers at once and the body only after this
    // long (cut short when the server stops).
    std::chrono::milliseconds bodyDelay{0};
    // Sends the body in chunks, without "Content-Length".
    bool chunked = false;
    // After the body sends nothing more and keeps the connection open until
    // the server stops; unless chunked, "Content-Length" then claims one
    // byte more than the body, so the answer never completes.
    bool holdOpen = false;
    // When not empty: after the body, sends this text again and again in
    // chunks (no "Content-Length") until the client goes away or the
    // server stops; an answer that never ends.
    std::string endless;
    // When above zero: sends the body one byte at a time, this long apart
    // (declared length, headers at once).
    std::chrono::milliseconds trickleEvery{0};

    // A JSON answer with the given text as body.
    static CannedResponse json(std::string body, int status = 200);
    // A body with its exact content type ("" for none).
    static CannedResponse raw(std::string body, std::string contentType, int status = 200);
};

// One part of a multipart form, as received.
struct RecordedPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    // The path as sent, not percent-decoded.
    std::string path;
    // The raw query text after "?", exactly as sent; empty when none.
    std::string query;
    // Every header as received, ordered by name (case-insensitively).
    std::vector<std::pair<std::string, std::string>> headers;
    // The raw body; empty for a multipart form, whose parts are in `parts`
    // in the order they were sent.
    std::string body;
    std::vector<RecordedPart> parts;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
    bool hasHeader(const std::string& name) const { return header(name).has_value(); }
};

// A scriptable HTTP server on 127.0.0.1 for tests. It listens on a free
// port from construction until destruction, on threads of its own; all
// methods may be called from any thread.
//
// Each request is answered by the first that applies of:
//   1. the next response queued for its path (queue(path, r)),
//   2. the next response queued for any path (queue(r)),
//   3. the standing response of its path (route(path, r)),
//   4. status 404 with {"detail": "no canned response"}.
// Paths are compared without the query. Every request is recorded before it
// is answered. Each connection carries one exchange.
class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:" + port, without a trailing "/".
    QString baseUrl() const;

    void queue(CannedResponse response);
    void queue(const std::string& path, CannedResponse response);
    void route(const std::string& path, CannedResponse response);

    // The requests received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // The most recent request; fails the test and gives an empty one when
    // there is none.
    RecordedRequest lastRequest() const;
    // Forgets the recorded requests and every canned response.
    void reset();

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace qortest
