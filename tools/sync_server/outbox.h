#pragma once

#include "json_text.h"

#include <mutex>
#include <string>
#include <vector>

namespace qorsrv {

// The development stand-in for e-mail: every login code "sent" becomes one
// line in DIR/outbox.log and on standard output, and stays readable through
// the admin endpoint. Nothing else (no token, no device key) goes here.
class Outbox {
public:
    explicit Outbox(std::string path) : _path(std::move(path)) {}

    // Throws std::runtime_error when the outbox file cannot be written.
    void send(const std::string& email, const std::string& pib, const std::string& code,
              std::int64_t expiresMs);
    Json entries() const;

private:
    std::string _path;
    mutable std::mutex _mutex;
    Json _entries = Json::array();
};

} // namespace qorsrv
