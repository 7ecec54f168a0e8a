/*
 * Records each login code in a file, on standard output and in memory, and returns the remembered
 * list as JSON. One mutex covers both methods, so lines don't mix between threads.
 */
#include "outbox.h"

#include "clock.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace qorsrv {

void Outbox::send(const std::string& email, const std::string& pib, const std::string& code,
                  std::int64_t expiresMs) {
    const std::string sent = isoUtc(nowMs() / 1000);
    const std::string line =
        sent + " to=" + email + " pib=" + pib + " code=" + code + " expires=" + isoUtc(expiresMs / 1000);
    std::lock_guard lock(_mutex);
    std::ofstream out(_path, std::ios::app | std::ios::binary);
    out << line << '\n';
    out.flush();
    // Tested after the flush, when buffered errors show. A throw here keeps the message out of
    // `_entries` too.
    if (!out) {
        throw std::runtime_error("cannot write " + _path);
    }
    std::cout << "outbox: " << line << std::endl;
    _entries.push_back(Json{{"sent_at", sent},
                            {"to", email},
                            {"pib", pib},
                            {"code", code},
                            {"expires_at", isoUtc(expiresMs / 1000)}});
}

Json Outbox::entries() const {
    std::lock_guard lock(_mutex);
    return _entries;
}

} // namespace qorsrv
