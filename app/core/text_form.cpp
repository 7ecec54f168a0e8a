/*
 * Turns decoded JSON values and doubles into display text. textForm hands a plain value straight
 * to scalarText and walks arrays and objects itself, keeping one OpenContainer for each container
 * not yet closed. Numbers with a fraction or exponent go through doubleText, so they look the same
 * alone or nested: {"a":[1,2.0]} comes out as {a: [1, 2.0]}.
 */
#include "core/text_form.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace qor {

QString doubleText(double value) {
    // NaN and the infinities are answered first: to_chars would spell them "nan" and "inf", and
    // the test below would make "nan.0" of that.
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    // 5.0 is printed as "5" and becomes "5.0"; 100000.0 is printed as "1e+05" and stays, because
    // an exponent already marks it as no integer.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return QString::fromStdString(text);
}

namespace {

QString scalarText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
        return QString::number(value.get<qint64>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<quint64>());
    case Json::value_t::number_float:
        return doubleText(value.get<double>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::null:
    case Json::value_t::discarded:
        return QStringLiteral("null");
    case Json::value_t::binary:
        return QStringLiteral("[binary]");
    case Json::value_t::array:
    case Json::value_t::object:
        break;
    }
    return QString();
}

// An array or object whose items are being written.
struct OpenContainer {
    const Json* container;
    Json::const_iterator next;
};

} // namespace

// Written with a stack of its own rather than by recursion: values come from
// outside, and their depth must not decide the depth of the call stack.
QString textForm(const Json& value) {
    if (!value.is_structured()) {
        return scalarText(value);
    }
    QString out;
    std::vector<OpenContainer> open;
    auto enter = [&](const Json& container) {
        out += container.is_array() ? QLatin1Char('[') : QLatin1Char('{');
        open.push_back({&container, container.cbegin()});
    };
    enter(value);
    while (!open.empty()) {
        OpenContainer& top = open.back();
        const bool isObject = top.container->is_object();
        if (top.next == top.container->cend()) {
            out += isObject ? QLatin1Char('}') : QLatin1Char(']');
            open.pop_back();
            continue;
        }
        // next moves on as each item is taken, so it equals cbegin only before the first item.
        if (top.next != top.container->cbegin()) {
            out += QStringLiteral(", ");
        }
        // Advanced before a nested container is entered, so the parent resumes behind it; item is
        // a copy and outlives the change to the stack.
        const auto item = top.next++;
        if (isObject) {
            out += QString::fromStdString(item.key()) + QStringLiteral(": ");
        }
        if (item->is_structured()) {
            enter(*item); // invalidates top
        } else {
            out += scalarText(*item);
        }
    }
    return out;
}

} // namespace qor
