#pragma once

#include "json_text.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorsrv {

// What a matching rule does to one request: wait, then answer with its own
// status and body or close the connection without an answer. A rule with a
// delay alone lets the request through afterwards.
struct FaultAction {
    int delayMs = 0;
    bool drop = false;
    std::optional<int> status;
    std::string body;
    std::string contentType;
};

// Rules for reliability tests, from --faults FILE or the admin endpoint.
// A rule matches by method and path, lets `skip` matching requests pass and
// then acts on the next `times` of them (0: on every one until cleared).
class FaultInjector {
public:
    // Adds one rule (an object), several (an array) or {"faults": [...]}.
    // Throws std::invalid_argument with a readable reason.
    void add(const Json& ruleJson);
    void clear();
    Json list() const;

    // The action for this request, if a rule applies; counts it.
    std::optional<FaultAction> take(const std::string& method, const std::string& path);

    // Waits, but returns early (false) once shutdown() was called.
    bool sleep(int ms);
    void shutdown();

private:
    // NOLINTNEXTLINE(bugprone-exception-escape): Json's move is noexcept; the check follows it into its parts
    struct Rule {
        std::string method;
        std::string path;
        bool prefix = false;
        int skip = 0;
        int times = 1;
        int applied = 0;
        FaultAction action;
        Json ruleJson;
    };
    Rule parseRule(const Json& ruleJson) const;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::vector<Rule> _rules;
};

} // namespace qorsrv
