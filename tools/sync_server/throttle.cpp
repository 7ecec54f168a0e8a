/*
 * Keeps a deque of event times per key under one mutex; wait only looks, so a caller must also
 * call record for an event to count.
 */
#include "throttle.h"

namespace qorsrv {

void Throttle::forgetOld(std::deque<std::int64_t>& times, std::int64_t nowMs) const {
    while (!times.empty() && times.front() + _window.count() <= nowMs) {
        times.pop_front();
    }
}

std::optional<std::chrono::milliseconds> Throttle::wait(const std::string& key, std::int64_t nowMs) {
    std::lock_guard lock(_mutex);
    const auto it = _events.find(key);
    if (it == _events.end()) {
        return std::nullopt;
    }
    forgetOld(it->second, nowMs);
    if (it->second.size() < _limit) {
        // Dropping an emptied key keeps the map from holding keys whose events have all expired.
        if (it->second.empty()) {
            _events.erase(it);
        }
        return std::nullopt;
    }
    // With times 1000, 5000 and 9000, limit 3 and a 60000 ms window, asking at 11000 gives 1000 +
    // 60000 - 11000 = 50000 ms.
    return std::chrono::milliseconds(it->second.front() + _window.count() - nowMs);
}

void Throttle::record(const std::string& key, std::int64_t nowMs) {
    std::lock_guard lock(_mutex);
    auto& times = _events[key];
    forgetOld(times, nowMs);
    times.push_back(nowMs);
    // Only the newest `limit` events decide a wait.
    while (times.size() > _limit) {
        times.pop_front();
    }
}

std::string waitText(std::chrono::milliseconds wait) {
    // Both divisions round up, so the text never promises too short a wait: 61000 ms is 61 s,
    // shown as 2 min.
    const auto seconds = std::max<std::int64_t>(1, (wait.count() + 999) / 1000);
    if (seconds < 60) {
        return "Pokušajte ponovo za " + std::to_string(seconds) + " s.";
    }
    return "Pokušajte ponovo za " + std::to_string((seconds + 59) / 60) + " min.";
}

} // namespace qorsrv
