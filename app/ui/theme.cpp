/*
 * Derives the application's colours from one seed colour, installs them as a palette and a style
 * sheet, and picks the log's font. tone() keeps the seed's hue and varies the lightness, while
 * text and muted greys are fixed values. The palette serves the standard widget roles; the style
 * sheet serves widgets marked by a property or an object name.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPalette>
#include <QStyleFactory>

namespace qor {

namespace {

// Tones of the seed in the spirit of a tonal palette: dark for text on
// light surfaces, light for surfaces and containers.
QColor tone(int lightness) {
    // Lightness runs from 0 (black) to 255 (white); outside that range fromHsl() gives an invalid
    // colour. The seed's saturation is about 47 of 255, so the cap of 60 takes effect only with a
    // stronger seed.
    QColor c = kSeedColour.toHsl();
    return QColor::fromHsl(c.hslHue(), std::min(c.hslSaturation(), 60), lightness);
}

} // namespace

// Dark enough to carry the white text that the highlight and the emphasised buttons put on it.
QColor primaryColour() {
    return tone(90);
}

QColor selectedRowColour() {
    return tone(228);
}

QColor mutedTextColour() {
    return QColor(0x5f, 0x66, 0x6b);
}

void applyLightTheme(QApplication& app) {
    // Fusion paints from the palette on every platform, whereas native styles may ignore parts of
    // it. The application takes ownership of the style object.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor surface = tone(250);
    const QColor text(0x1a, 0x1c, 0x1e);
    p.setColor(QPalette::Window, surface);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, tone(242));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, mutedTextColour());
    p.setColor(QPalette::Button, tone(238));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, primaryColour());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Link, primaryColour());
    p.setColor(QPalette::Mid, tone(200));
    p.setColor(QPalette::Dark, tone(160));
    // setColor() without a group writes the role for all groups, so the disabled tones must come
    // after the general ones or they would be overwritten.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, QColor(0x9a, 0xa0, 0xa4));
    }
    p.setColor(QPalette::Disabled, QPalette::Button, tone(244));
    app.setPalette(p);
    const QString primary = primaryColour().name();
    // A widget opts in through the dynamic property `emphasised` or `muted`, or the object name
    // logPanel or messageBar. Changing such a property on a widget already styled needs a
    // re-polish to show.
    app.setStyleSheet(
        QStringLiteral("QPushButton[emphasised=\"true\"] {"
                       "  background: %1; color: white; border: 1px solid %1;"
                       "  border-radius: 4px; padding: 5px 14px; }"
                       "QPushButton[emphasised=\"true\"]:hover { background: %2; }"
                       "QPushButton[emphasised=\"true\"]:disabled {"
                       "  background: %3; color: #9aa0a4; border-color: %3; }"
                       "QLabel[muted=\"true\"] { color: %4; }"
                       "QFrame#logPanel { border: 1px solid %5; border-radius: 10px;"
                       "  background: white; }"
                       "QFrame#messageBar { background: #323639; border-radius: 4px; }"
                       "QFrame#messageBar QLabel { color: white; }")
            .arg(primary, tone(70).name(), tone(232).name(), mutedTextColour().name(), tone(200).name()));
}

QFont logFont() {
    QFont font;
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                      QStringLiteral("Liberation Mono"), QStringLiteral("Courier New")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    // QFontInfo describes the font really matched, not the one requested. If that is proportional,
    // log columns would not line up, so the system's fixed font replaces it, size included.
    if (!QFontInfo(font).fixedPitch()) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    return font;
}

} // namespace qor
