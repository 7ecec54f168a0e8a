/*
 * Builds the light look from one seed colour: each tone keeps the seed's hue and differs in
 * lightness. The palette goes to the whole application, while the style functions set their rules
 * on the one widget they are given.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>

namespace qor {

namespace {

// Tones of the seed in the spirit of a tonal palette: dark for text on
// light surfaces, light for surfaces and containers.
QColor tone(int lightness) {
    QColor c = kSeedColour.toHsl();
    // Lightness runs from 0 to 255, so 90 is dark and 250 nearly white. The present seed's
    // saturation is about 47, below the cap of 60, which acts only on a stronger seed.
    return QColor::fromHsl(c.hslHue(), std::min(c.hslSaturation(), 60), lightness);
}

} // namespace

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
    // The setColor calls above name no group and so fill the disabled one too; these overrides
    // must come after them or be overwritten.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, QColor(0x9a, 0xa0, 0xa4));
    }
    p.setColor(QPalette::Disabled, QPalette::Button, tone(244));
    app.setPalette(p);
}

void emphasise(QPushButton* button) {
    button->setProperty("emphasised", true);
    // %1 is fill and border, %2 hover, %3 disabled. The literal #9aa0a4 repeats the disabled text
    // colour of applyLightTheme, so change both together.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid %1;"
                       "  border-radius: 4px; padding: 5px 14px; }"
                       "QPushButton:hover { background: %2; }"
                       "QPushButton:disabled { background: %3; color: #9aa0a4; border-color: %3; }")
            .arg(primaryColour().name(), tone(70).name(), tone(232).name()));
}

void mute(QLabel* label) {
    label->setProperty("muted", true);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(mutedTextColour().name()));
}

void styleLogPanel(QFrame* panel) {
    // The object name is read now, so it must be set before this call. Selecting by name keeps the
    // border off child frames, labels included, since QLabel is a QFrame.
    panel->setStyleSheet(
        QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 10px; background: white; }")
            .arg(panel->objectName(), tone(200).name()));
}

void styleMessageBar(QFrame* bar) {
    bar->setStyleSheet(QStringLiteral("QFrame#%1 { background: #323639; border-radius: 4px; }"
                                      "QFrame#%1 QLabel { color: white; }")
                           .arg(bar->objectName()));
}

QFont logFont() {
    QFont font;
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                      QStringLiteral("Liberation Mono"), QStringLiteral("Courier New")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    // QFont holds only the request; QFontInfo describes the font really matched, which can be
    // proportional when none of the families is installed.
    if (!QFontInfo(font).fixedPitch()) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    return font;
}

} // namespace qor
