/*
 * Keeps a list of fault rules and decides for each request whether one applies. add() turns JSON
 * into rules, take() picks an action and counts it, and the caller carries it out, with sleep()
 * for the delay. One mutex guards the rules and the stop flag, so these calls may come from
 * different threads. After shutdown() the flag stays set and later sleeps return at once.
 */
#include "faults.h"

#include "text.h"

#include <algorithm>
#include <stdexcept>

namespace qorsrv {

namespace {

// A missing or null member gives the fallback. The range is tested in 64 bits before the value is
// narrowed to int, so 5000000000 is refused instead of wrapping.
int intMember(const Json& ruleJson, const char* key, int fallback, int minimum) {
    if (!ruleJson.contains(key) || ruleJson[key].is_null()) {
        return fallback;
    }
    if (!ruleJson[key].is_number_integer() || ruleJson[key].get<std::int64_t>() < minimum ||
        ruleJson[key].get<std::int64_t>() > 100000000) {
        throw std::invalid_argument(std::string("\"") + key + "\" must be an integer of at least " +
                                    std::to_string(minimum));
    }
    return ruleJson[key].get<int>();
}

} // namespace

FaultInjector::Rule FaultInjector::parseRule(const Json& ruleJson) const {
    if (!ruleJson.is_object()) {
        throw std::invalid_argument("a fault rule must be a JSON object");
    }
    for (const auto& [key, value] : ruleJson.items()) {
        static const std::vector<std::string> known = {"path", "method",       "skip",     "times", "status",
                                                       "body", "content_type", "delay_ms", "drop"};
        // Without this test a rule with "tmes" would quietly run with the default of 1.
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            throw std::invalid_argument("unknown key \"" + key + "\" in a fault rule");
        }
    }
    Rule rule;
    rule.ruleJson = ruleJson;
    if (!ruleJson.contains("path") || !ruleJson["path"].is_string() ||
        ruleJson["path"].get<std::string>().empty()) {
        throw std::invalid_argument(
            "a fault rule needs \"path\", e.g. \"/sync/tables/upload\" or \"/fisk/*\"");
    }
    rule.path = ruleJson["path"].get<std::string>();
    if (rule.path.back() == '*') {
        rule.prefix = true;
        rule.path.pop_back();
    }
    if (ruleJson.contains("method")) {
        if (!ruleJson["method"].is_string()) {
            throw std::invalid_argument("\"method\" must be a text");
        }
        rule.method = upper(ruleJson["method"].get<std::string>());
    }
    rule.skip = intMember(ruleJson, "skip", 0, 0);
    rule.times = intMember(ruleJson, "times", 1, 0);
    rule.action.delayMs = intMember(ruleJson, "delay_ms", 0, 0);
    if (ruleJson.contains("drop")) {
        if (!ruleJson["drop"].is_boolean()) {
            throw std::invalid_argument("\"drop\" must be true or false");
        }
        rule.action.drop = ruleJson["drop"].get<bool>();
    }
    if (ruleJson.contains("status")) {
        const int status = intMember(ruleJson, "status", 0, 100);
        if (status > 599) {
            throw std::invalid_argument("\"status\" must be an HTTP status from 100 to 599");
        }
        rule.action.status = status;
    }
    if (ruleJson.contains("body")) {
        const Json& body = ruleJson["body"];
        if (body.is_string()) {
            rule.action.body = body.get<std::string>();
            rule.action.contentType = "text/plain; charset=utf-8";
        } else {
            rule.action.body = body.dump();
            rule.action.contentType = "application/json";
        }
        // A body alone is an answer too; the status set here also lets such a rule pass the last
        // test below.
        if (!rule.action.status) {
            rule.action.status = 200;
        }
    }
    // Read after the body, so that it replaces the type the body implied.
    if (ruleJson.contains("content_type")) {
        if (!ruleJson["content_type"].is_string()) {
            throw std::invalid_argument("\"content_type\" must be a text");
        }
        rule.action.contentType = ruleJson["content_type"].get<std::string>();
    }
    if (!rule.action.drop && !rule.action.status && rule.action.delayMs == 0) {
        throw std::invalid_argument("a fault rule needs \"status\", \"body\", \"delay_ms\" or \"drop\"");
    }
    return rule;
}

void FaultInjector::add(const Json& ruleJson) {
    std::vector<Rule> parsed;
    const Json* items = &ruleJson;
    if (ruleJson.is_object() && ruleJson.contains("faults")) {
        items = &ruleJson["faults"];
    }
    // All rules are parsed before the list is touched, so one bad rule in an array adds none of
    // them.
    if (items->is_array()) {
        for (const auto& one : *items) {
            parsed.push_back(parseRule(one));
        }
    } else {
        parsed.push_back(parseRule(*items));
    }
    std::lock_guard lock(_mutex);
    for (auto& rule : parsed) {
        _rules.push_back(std::move(rule));
    }
}

void FaultInjector::clear() {
    std::lock_guard lock(_mutex);
    _rules.clear();
}

Json FaultInjector::list() const {
    std::lock_guard lock(_mutex);
    Json out = Json::array();
    for (const auto& rule : _rules) {
        Json item = rule.ruleJson;
        item["applied"] = rule.applied;
        // With times 3 and applied 1, remaining is 2; null stands for no limit. The member "skip"
        // still shows the given number, not what is left of it.
        item["remaining"] = rule.times == 0 ? Json() : Json(rule.times - rule.applied);
        out.push_back(item);
    }
    return out;
}

std::optional<FaultAction> FaultInjector::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(_mutex);
    for (auto it = _rules.begin(); it != _rules.end(); ++it) {
        Rule& rule = *it;
        if (!rule.method.empty() && rule.method != method) {
            continue;
        }
        if (rule.prefix ? path.rfind(rule.path, 0) != 0 : path != rule.path) {
            continue;
        }
        // A skipping rule counts this request and leaves it to the rules after it. With skip 2 and
        // times 1, the first two matching requests pass this rule, the third gets the action and
        // the rule is removed.
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        // Copied, because erase() below destroys the rule that the reference names.
        FaultAction action = rule.action;
        ++rule.applied;
        if (rule.times != 0 && rule.applied >= rule.times) {
            _rules.erase(it);
        }
        return action;
    }
    return std::nullopt;
}

bool FaultInjector::sleep(int ms) {
    std::unique_lock lock(_mutex);
    // Waiting releases the mutex, so take() goes on for other requests. The predicate also catches
    // a shutdown() that came before the wait and ignores false wake-ups.
    return !_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _stopping; });
}

void FaultInjector::shutdown() {
    {
        std::lock_guard lock(_mutex);
        // Set under the mutex, so a sleeper cannot miss it between its test and its wait.
        _stopping = true;
    }
    _wake.notify_all();
}

} // namespace qorsrv
