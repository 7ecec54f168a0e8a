#pragma once

#include <QString>
#include <nlohmann/json.hpp>

namespace qor {

using Json = nlohmann::ordered_json;

// The text form of a decoded JSON value: strings unquoted, integers in
// decimal, other numbers in their shortest round-trip form with ".0" kept for
// whole values, true/false/null as words, arrays "[a, b]" and objects
// "{k: v}" in key order.
QString textForm(const Json& value);

// A double in its shortest round-trip form; whole values keep ".0".
QString doubleText(double value);

inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}
inline std::string ss(const QString& s) {
    return s.toStdString();
}

} // namespace qor
