#pragma once

#include <QColor>
#include <QFont>

class QApplication;

namespace qor {

// The blue-grey seed the light colour scheme is derived from.
inline constexpr QColor kSeedColour{0x60, 0x7d, 0x8b};

// Fusion with a light palette drawn from the seed, and the few style rules
// the screens share (emphasised buttons, muted notes, the log panel).
void applyLightTheme(QApplication& app);

// The log's font: "Consolas", else the first monospaced family the system
// has.
QFont logFont();

// Colours of the scheme that widgets use directly.
QColor primaryColour();
QColor selectedRowColour();
QColor mutedTextColour();

} // namespace qor
