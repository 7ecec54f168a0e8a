#include "platform/text_codec.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace qor {

namespace {

// Qt's windows-1250 decoder never fails: the five bytes the code page leaves
// undefined come out as C1 controls, which no real ANSI text contains.
bool hasC1Controls(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() >= 0x80 && c.unicode() <= 0x9F) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<QString> decodeWindows1250(const QByteArray& bytes) {
    QStringDecoder decoder("windows-1250", QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) {
        return std::nullopt;
    }
    QString text = decoder.decode(bytes);
    if (decoder.hasError() || hasC1Controls(text)) {
        return std::nullopt;
    }
    return text;
}

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

QString decodeAnsi(const QByteArray& bytes) {
#ifdef Q_OS_WIN
    QStringDecoder ansi(QStringDecoder::System, QStringDecoder::Flag::Stateless);
    QString text = ansi.decode(bytes);
    if (!ansi.hasError() && !hasC1Controls(text)) {
        return text;
    }
#else
    if (auto text = decodeWindows1250(bytes)) {
        return *text;
    }
#endif
    if (auto text = decodeUtf8Strict(bytes)) {
        return *text;
    }
    return QStringDecoder("windows-1250").decode(bytes);
}

QByteArray encodeWindows1250(const QString& text) {
    QStringEncoder encoder("windows-1250", QStringEncoder::Flag::Stateless);
    QByteArray out;
    out.reserve(text.size());
    // Encode per character so an unmappable one becomes "?" rather than
    // whatever the converter substitutes.
    for (QChar c : text) {
        QByteArray b = encoder.encode(QString(c));
        if (encoder.hasError() || b.size() != 1) {
            out.append('?');
            encoder.resetState();
        } else {
            out.append(b);
        }
    }
    return out;
}

} // namespace qor
