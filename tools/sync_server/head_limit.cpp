#include "head_limit.h"

#include <chrono>
#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#endif

namespace qorsrv {

namespace {

thread_local bool tHeadCut = false;

// The connection's stream for one request. Reads pass through; until the
// blank line that ends the head they are counted, and past a limit they
// fail, which makes the library refuse the request with what it has read.
// The library reads the head one byte at a time, so nothing of the body is
// counted.
class HeadCounter final : public httplib::Stream {
public:
    explicit HeadCounter(httplib::Stream& inner) : _inner(inner) { tHeadCut = false; }

    bool is_readable() const override { return _inner.is_readable(); }
    bool is_writable() const override { return _inner.is_writable(); }
    ssize_t write(const char* ptr, size_t size) override { return _inner.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        _inner.get_remote_ip_and_port(ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        _inner.get_local_ip_and_port(ip, port);
    }
    socket_t socket() const override { return _inner.socket(); }

    ssize_t read(char* ptr, size_t size) override {
        if (tHeadCut) {
            return -1;
        }
        const ssize_t got = _inner.read(ptr, size);
        _broken = _broken || got <= 0;
        for (ssize_t i = 0; i < got && _inHead; ++i) {
            count(ptr[i]);
        }
        return tHeadCut ? -1 : got;
    }

    // A read inside the request timed out or met the connection's end: what
    // is left of the request would be read as the next one.
    bool broken() const { return _broken; }

private:
    // The head ends at the first line after the request line that is
    // exactly CR LF, as the library reads it.
    void count(char c) {
        ++_bytes;
        ++_lineBytes;
        if (c == '\n') {
            if (_lines > 0 && _lineBytes == 2 && _previous == '\r') {
                _inHead = false;
                return;
            }
            ++_lines;
            _lineBytes = 0;
        }
        _previous = c;
        // The request line is not a header line.
        if (_lines > kMaxHeaderCount + 1 || _bytes > kMaxHeadBytes) {
            tHeadCut = true;
        }
    }

    httplib::Stream& _inner;
    bool _inHead = true;
    bool _broken = false;
    size_t _bytes = 0;
    size_t _lines = 0;
    size_t _lineBytes = 0;
    char _previous = 0;
};

// Waits for the next request on a kept-alive connection: false when the
// client has sent nothing within the time, or the server stops.
// 1 when the socket has bytes (or its end) to read within the time, 0 when
// not, -1 on an error.
int waitReadable(socket_t sock, int milliseconds) {
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
#else
    pollfd watched{sock, POLLIN, 0};
    const int ready = ::poll(&watched, 1, milliseconds);
#endif
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

// Waits for the next request on a kept-alive connection: false when the
// client has sent nothing within the time, or the server stops.
bool nextRequestComes(socket_t sock, const std::atomic<socket_t>& listening, time_t timeoutSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (listening != INVALID_SOCKET) {
        // Short slices, so that a stopping server does not wait for idle
        // connections.
        const int ready = waitReadable(sock, 100);
        if (ready != 0) {
            return ready > 0;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
    return false;
}

// After the answer to a cut head: the end of our side, then what the
// client still sends is read and dropped for a little while. Closing with
// unread bytes would reset the connection, and a client that is sending
// only a somewhat oversized head would lose the answer.
void dropRestOfHead(socket_t sock) {
#ifdef _WIN32
    ::shutdown(sock, SD_SEND);
#else
    ::shutdown(sock, SHUT_WR);
#endif
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char buffer[16 * 1024];
    for (size_t dropped = 0; dropped < (size_t(1) << 20) && std::chrono::steady_clock::now() < until;) {
        const int ready = waitReadable(sock, 100);
        if (ready < 0) {
            return;
        }
        if (ready == 0) {
            continue;
        }
        const ssize_t got = httplib::detail::read_socket(sock, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return;
        }
        dropped += static_cast<size_t>(got);
    }
}

} // namespace

bool headTooLarge() {
    return tHeadCut;
}

// The library's own connection loop, with the request's stream wrapped.
bool HeadLimitedServer::process_and_close_socket(socket_t sock) {
    bool served = false;
    for (size_t left = keep_alive_max_count_;
         left > 0 && nextRequestComes(sock, svr_sock_, keep_alive_timeout_sec_); --left) {
        bool closed = false;
        bool broken = false;
        served = httplib::detail::process_client_socket(
            sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
            [&](httplib::Stream& stream) {
                HeadCounter counted(stream);
                const bool processed = process_request(counted, left == 1, closed, {});
                broken = counted.broken();
                return processed;
            });
        // After a cut head the rest of it would be read as the next request.
        if (tHeadCut) {
            dropRestOfHead(sock);
            break;
        }
        if (!served || closed || broken) {
            break;
        }
    }
#ifdef _WIN32
    ::shutdown(sock, SD_BOTH);
#else
    ::shutdown(sock, SHUT_RDWR);
#endif
    httplib::detail::close_socket(sock);
    return served;
}

} // namespace qorsrv
