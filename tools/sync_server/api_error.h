#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qorsrv {

// A refusal of a request: the HTTP status and the text the client shows to
// the user under "detail".
struct ApiError : std::runtime_error {
    ApiError(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
    int status;
    // For 429: sent as Retry-After.
    std::int64_t retryAfterSeconds = 0;
};

} // namespace qorsrv
