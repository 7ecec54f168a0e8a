#pragma once

#include <cstddef>
#include <httplib.h>

namespace qorsrv {

// What a request's head (request line and header lines) may bring. The
// library keeps every header line it reads in a map, so these are checked
// while it reads, not after.
constexpr size_t kMaxHeaderCount = 100;
constexpr size_t kMaxHeadBytes = 64 * 1024;

// The library's server with each request's head read through a counter:
// once the head has more than kMaxHeaderCount header lines or more than
// kMaxHeadBytes, reading stops, the request is answered by the error
// handler (where headTooLarge() is true) and the connection is closed.
class HeadLimitedServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
};

// True while the error handler answers a request whose head was cut.
bool headTooLarge();

} // namespace qorsrv
