/*
 * Answers HTTP requests on a local port with responses prepared by the test, and records what
 * arrived. The server listens on its own thread; handle() reads and records a request, lets pick()
 * choose the response and sends it in the manner its fields ask for. The prepared responses and
 * the record are shared with the test thread under one mutex. On destruction a flag and a
 * condition variable wake the answers that are being delayed or held open, so that the listening
 * thread can be joined.
 */
#include "support/test_http_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <strings.h>
#include <thread>

namespace qortest {

CannedResponse CannedResponse::json(std::string body, int status) {
    CannedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

CannedResponse CannedResponse::raw(std::string body, std::string contentType, int status) {
    CannedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

// Header names are compared without regard to case, as HTTP requires. When a header was sent more
// than once, the first one is returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// The handlers keep a bare pointer to this object, so it must outlive the listening thread; the
// destructor joins the thread before the state goes away.
struct TestHttpServer::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    // Guards the members below it. The port needs no lock, since it is set before the thread
    // starts.
    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::deque<CannedResponse> anyPath;
    std::map<std::string, std::deque<CannedResponse>> perPath;
    std::map<std::string, CannedResponse> standing;
    std::vector<RecordedRequest> received;

    // Looks in the queue for the path, then the queue for any path, then the standing answers.
    // Queued responses are used up, standing ones repeat: with a 500 queued and a 200 routed for
    // "/a", the first request gets 500 and later ones 200.
    CannedResponse pick(const std::string& path) {
        std::lock_guard lock(mutex);
        if (auto it = perPath.find(path); it != perPath.end() && !it->second.empty()) {
            CannedResponse r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        if (!anyPath.empty()) {
            CannedResponse r = std::move(anyPath.front());
            anyPath.pop_front();
            return r;
        }
        if (auto it = standing.find(path); it != standing.end()) {
            return it->second;
        }
        return CannedResponse::json(R"({"detail": "no canned response"})", 404);
    }

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        RecordedRequest rec;
        rec.method = req.method;
        const std::size_t q = req.target.find('?');
        // Without a "?" q is npos, and substr takes the whole target. "/a?x=1" splits into "/a"
        // and "x=1", with the query left encoded as it was sent.
        rec.path = req.target.substr(0, q);
        rec.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        for (const auto& [key, value] : req.headers) {
            // httplib adds these itself; they were not sent.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") {
                continue;
            }
            rec.headers.emplace_back(key, value);
        }
        // GET requests come without a reader, so their body stays empty. Multipart content goes
        // into parts and leaves body empty too.
        if (reader) {
            if (req.is_multipart_form_data()) {
                (*reader)(
                    [&](const httplib::MultipartFormData& part) {
                        // Starts a part with empty content; the second callback appends to the
                        // newest part, as its data may come in several pieces.
                        rec.parts.push_back({part.name, part.filename, part.content_type, std::string()});
                        return true;
                    },
                    [&](const char* data, std::size_t length) {
                        rec.parts.back().content.append(data, length);
                        return true;
                    });
            } else {
                (*reader)([&](const char* data, std::size_t length) {
                    rec.body.append(data, length);
                    return true;
                });
            }
        }
        {
            // Recorded before the response is chosen or delayed, so a test can see a request whose
            // answer is still pending. The lock must end with this block because pick() takes the
            // same mutex, which is not recursive.
            std::lock_guard lock(mutex);
            received.push_back(rec);
        }
        const CannedResponse answer = pick(rec.path);
        if (answer.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // The mutex is free during the wait, so other requests and the test go on. Stopping
            // cuts the delay short.
            stopped.wait_for(lock, answer.delay, [this] { return stopping; });
        }
        res.status = answer.status;
        for (const auto& [key, value] : answer.headers) {
            res.set_header(key, value);
        }
        const std::string type = answer.contentType.empty() ? "application/octet-stream" : answer.contentType;
        // Waits until the server stops, then ends the answer unfinished.
        auto hold = [this] {
            std::unique_lock lock(mutex);
            stopped.wait(lock, [this] { return stopping; });
            return false;
        };
        // The first matching mode wins, in the order endless, trickle, chunked, held open, delayed
        // body, plain. A response with both trickleEvery and holdOpen set is therefore only
        // trickled.
        if (!answer.endless.empty()) {
            // The providers run after handle() has returned, so they capture copies and never
            // refer to answer.
            const std::string body = answer.body;
            std::string repeated;
            // Fills a block of at least 64 KiB so that each write carries much data: a text of
            // 1000 bytes is repeated 66 times.
            while (repeated.size() < 64 * 1024) {
                repeated += answer.endless;
            }
            res.set_chunked_content_provider(
                type, [this, body, repeated](std::size_t offset, httplib::DataSink& sink) {
                    {
                        // The lock covers only the look at the flag; a write to a slow client must
                        // not block the other requests.
                        std::lock_guard lock(mutex);
                        if (stopping) {
                            return false;
                        }
                    }
                    // The offset counts the bytes already sent, so the body goes out once and the
                    // repeated block follows until the server stops or the client leaves.
                    if (offset < body.size()) {
                        return sink.write(body.data() + offset, body.size() - offset);
                    }
                    return sink.write(repeated.data(), repeated.size());
                });
        } else if (answer.trickleEvery.count() > 0) {
            const std::string body = answer.body;
            const auto every = answer.trickleEvery;
            res.set_content_provider(
                body.size(), type,
                [this, body, every](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    {
                        std::unique_lock lock(mutex);
                        // Waits before every single byte, so 20 bytes at 100 ms each take about
                        // two seconds. Stopping ends the answer early.
                        if (stopped.wait_for(lock, every, [this] { return stopping; })) {
                            return false;
                        }
                    }
                    return sink.write(body.data() + offset, 1);
                });
        } else if (answer.chunked) {
            const std::string body = answer.body;
            const bool holdOpen = answer.holdOpen;
            res.set_chunked_content_provider(
                type, [body, holdOpen, hold](std::size_t offset, httplib::DataSink& sink) {
                    if (offset < body.size()) {
                        // A body of 150000 bytes goes out in pieces of 65536, 65536 and 18928.
                        const std::size_t piece = std::min<std::size_t>(64 * 1024, body.size() - offset);
                        return sink.write(body.data() + offset, piece);
                    }
                    if (holdOpen) {
                        return hold();
                    }
                    // Marks the regular end of the chunked answer; without it the provider would
                    // be called again.
                    sink.done();
                    return true;
                });
        } else if (answer.holdOpen) {
            const std::string body = answer.body;
            // Announces one byte more than will ever come: for a body of 10 bytes the client is
            // told 11 and keeps waiting after the tenth.
            res.set_content_provider(body.size() + 1, type,
                                     [body, hold](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < body.size()) {
                                             return sink.write(body.data() + offset, body.size() - offset);
                                         }
                                         return hold();
                                     });
        } else if (answer.bodyDelay.count() > 0) {
            const std::string body = answer.body;
            const auto bodyDelay = answer.bodyDelay;
            res.set_content_provider(
                body.size(), answer.contentType.empty() ? "application/octet-stream" : answer.contentType,
                [this, body, bodyDelay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // Only the first call waits. The status and headers are already out by then,
                    // whereas delay holds back the whole answer.
                    if (offset == 0) {
                        std::unique_lock lock(mutex);
                        stopped.wait_for(lock, bodyDelay, [this] { return stopping; });
                    }
                    sink.write(body.data() + offset, body.size() - offset);
                    return true;
                });
        } else if (answer.contentType.empty()) {
            // set_content() would also set a content type, so the body is assigned directly when
            // none is given.
            res.body = answer.body;
        } else {
            res.set_content(answer.body, answer.contentType.c_str());
        }
    }
};

TestHttpServer::TestHttpServer() : _state(std::make_unique<State>()) {
    State* s = _state.get();
    // One exchange per connection, so that stopping never waits for an idle
    // keep-alive connection.
    s->server.set_keep_alive_max_count(1);
    auto plain = [s](const httplib::Request& req, httplib::Response& res) {
        s->handle(req, res, nullptr);
    };
    auto withBody = [s](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
        s->handle(req, res, &reader);
    };
    s->server.Get(".*", plain);
    s->server.Post(".*", withBody);
    s->server.Put(".*", withBody);
    s->server.Patch(".*", withBody);
    s->server.Delete(".*", withBody);
    // Binding before the thread starts makes the port known as soon as the constructor returns. On
    // failure no thread exists, which is why the destructor checks joinable().
    s->port = s->server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) {
        ADD_FAILURE() << "the test HTTP server could not bind to 127.0.0.1";
        return;
    }
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // stop() only takes effect once the server runs; a server stopped before
    // that would listen forever.
    while (!s->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TestHttpServer::~TestHttpServer() {
    {
        std::lock_guard lock(_state->mutex);
        // Set under the mutex so that a waiting handler cannot test the flag, miss the change and
        // then sleep through the notification.
        _state->stopping = true;
    }
    // The waiting handlers must wake before the join, because the listening thread does not end
    // while requests are still being served.
    _state->stopped.notify_all();
    _state->server.stop();
    if (_state->thread.joinable()) {
        _state->thread.join();
    }
}

int TestHttpServer::port() const {
    return _state->port;
}

QString TestHttpServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_state->port);
}

void TestHttpServer::queue(CannedResponse response) {
    std::lock_guard lock(_state->mutex);
    _state->anyPath.push_back(std::move(response));
}

void TestHttpServer::queue(const std::string& path, CannedResponse response) {
    std::lock_guard lock(_state->mutex);
    // Paths are compared without their query, so a response for "/a?x=1" has to be queued under
    // "/a".
    _state->perPath[path].push_back(std::move(response));
}

void TestHttpServer::route(const std::string& path, CannedResponse response) {
    std::lock_guard lock(_state->mutex);
    // Replaces an earlier standing answer for the same path.
    _state->standing[path] = std::move(response);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(_state->mutex);
    // Returns a copy made under the lock, which later requests do not change.
    return _state->received;
}

std::size_t TestHttpServer::requestCount() const {
    std::lock_guard lock(_state->mutex);
    return _state->received.size();
}

RecordedRequest TestHttpServer::lastRequest() const {
    std::lock_guard lock(_state->mutex);
    if (_state->received.empty()) {
        ADD_FAILURE() << "the test HTTP server has received no request";
        return {};
    }
    // Requests are recorded once their body has been read, so among parallel ones this is the last
    // to be fully received.
    return _state->received.back();
}

// Answers already chosen carry on unchanged, because handle() works on its own copy.
void TestHttpServer::reset() {
    std::lock_guard lock(_state->mutex);
    _state->anyPath.clear();
    _state->perPath.clear();
    _state->standing.clear();
    _state->received.clear();
}

} // namespace qortest
