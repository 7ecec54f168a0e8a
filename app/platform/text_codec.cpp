#include "platform/text_codec.h"

#include <QStringDecoder>
#include <QStringEncoder>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace qor {

namespace {

// The windows-1250 decoders never fail: the five bytes the code page leaves
// undefined come out as C1 controls, which no real ANSI text contains.
bool hasC1Controls(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() >= 0x80 && c.unicode() <= 0x9F) {
            return true;
        }
    }
    return false;
}

#ifdef Q_OS_WIN
// Qt on Windows converts only the system code page without ICU; the system's
// own converter knows 1250 on every Windows.
constexpr UINT kCp1250 = 1250;

std::optional<QString> decodeCodePage(UINT codePage, const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return QString();
    }
    const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.constData(),
                                           static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    QString text(length, Qt::Uninitialized);
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.constData(), static_cast<int>(bytes.size()),
                        reinterpret_cast<wchar_t*>(text.data()), length);
    return text;
}
#endif

} // namespace

std::optional<QString> decodeWindows1250(const QByteArray& bytes) {
#ifdef Q_OS_WIN
    std::optional<QString> text = decodeCodePage(kCp1250, bytes);
#else
    QStringDecoder decoder("windows-1250", QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) {
        return std::nullopt;
    }
    std::optional<QString> text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
#endif
    if (!text || hasC1Controls(*text)) {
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
    if (auto text = decodeCodePage(CP_ACP, bytes); text && !hasC1Controls(*text)) {
        return *text;
    }
#else
    if (auto text = decodeWindows1250(bytes)) {
        return *text;
    }
#endif
    // Neither reads cleanly: UTF-8 with each malformed sequence as U+FFFD, so
    // the valid UTF-8 letters stay readable and a bad byte shows as one mark.
    return QString::fromUtf8(bytes);
}

QString decodeOem(const QByteArray& bytes) {
#ifdef Q_OS_WIN
    if (auto text = decodeCodePage(GetOEMCP(), bytes)) {
        return *text;
    }
#else
    QStringDecoder decoder("IBM852", QStringDecoder::Flag::Stateless);
    if (decoder.isValid()) {
        QString text = decoder.decode(bytes);
        if (!decoder.hasError()) {
            return text;
        }
    }
#endif
    return decodeAnsi(bytes);
}

QByteArray encodeWindows1250(const QString& text) {
    QByteArray out;
    out.reserve(text.size());
#ifdef Q_OS_WIN
    // Per character with no best fit, so an unmappable one becomes "?"
    // rather than a look-alike letter.
    for (QChar c : text) {
        char byte = '?';
        BOOL usedDefault = FALSE;
        const wchar_t wide = static_cast<wchar_t>(c.unicode());
        const int n =
            WideCharToMultiByte(kCp1250, WC_NO_BEST_FIT_CHARS, &wide, 1, &byte, 1, "?", &usedDefault);
        out.append(n == 1 && !usedDefault ? byte : '?');
    }
#else
    QStringEncoder encoder("windows-1250", QStringEncoder::Flag::Stateless);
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
#endif
    return out;
}

} // namespace qor
