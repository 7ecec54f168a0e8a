#pragma once

#include <QColor>
#include <QFont>

class QApplication;
class QFrame;
class QLabel;
class QPushButton;

namespace qor {

// The blue-grey seed the light colour scheme is derived from.
inline constexpr QColor kSeedColour{0x60, 0x7d, 0x8b};

// Fusion with a light palette drawn from the seed.
void applyLightTheme(QApplication& app);

// The few style rules the screens share, each set on the widget it is for.
// An application-wide style sheet would make every widget, the firm
// table's cell controls among them, pay for style-sheet drawing: with
// 1,000 firms that is some 150 MB and a slower log line.
void emphasise(QPushButton* button);
void mute(QLabel* label);
void styleLogPanel(QFrame* panel);
void styleMessageBar(QFrame* bar);

// The log's font: "Consolas", else the first monospaced family the system
// has.
QFont logFont();

// Colours of the scheme that widgets use directly.
QColor primaryColour();
QColor selectedRowColour();
QColor mutedTextColour();

} // namespace qor
