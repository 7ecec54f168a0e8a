#include "core/text_form.h"

#include <charconv>
#include <cmath>

namespace qor {

QString doubleText(double value) {
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return QString::fromStdString(text);
}

QString textForm(const Json& value) {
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
    case Json::value_t::array: {
        QString out = QStringLiteral("[");
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += QStringLiteral(", ");
            }
            first = false;
            out += textForm(item);
        }
        return out + QStringLiteral("]");
    }
    case Json::value_t::object: {
        QString out = QStringLiteral("{");
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out += QStringLiteral(", ");
            }
            first = false;
            out += QString::fromStdString(key) + QStringLiteral(": ") + textForm(item);
        }
        return out + QStringLiteral("}");
    }
    case Json::value_t::binary:
        return QStringLiteral("[binary]");
    }
    return QString();
}

} // namespace qor
