#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qorsrv {

// Counts events per key over a sliding window, so that a caller can be told
// how long to wait before the next one is allowed. In memory: a restart
// forgets the counts, which a guesser cannot force from outside.
class Throttle {
public:
    Throttle(size_t limit, std::chrono::milliseconds window) : _limit(limit), _window(window) {}

    // How long until one more event of the key is allowed; nothing when it
    // is allowed now.
    std::optional<std::chrono::milliseconds> wait(const std::string& key, std::int64_t nowMs);
    void record(const std::string& key, std::int64_t nowMs);

private:
    void forgetOld(std::deque<std::int64_t>& times, std::int64_t nowMs) const;

    const size_t _limit;
    const std::chrono::milliseconds _window;
    std::mutex _mutex;
    std::map<std::string, std::deque<std::int64_t>> _events;
};

// "Pokušajte ponovo za 15 min." / "… za 40 s.": the wait a refusal announces.
std::string waitText(std::chrono::milliseconds wait);

} // namespace qorsrv
