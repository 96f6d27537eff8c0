#pragma once
// The one look of filled buttons: the main action of a page or dialog, filled cards, the coloured
// buttons of a row. Every filled button takes its colours and shape from here.
#include "ui/theme.h"

#include <QColor>
#include <QString>

namespace gridlark::theme {

// The fill of filled buttons: the app bar's orange darkened along its own hue until white text
// reads on it at 4.5:1 or more. The app bar keeps its lighter orange, under large text and icons.
inline QColor filledButtonColor() { return QColor::fromRgba(0xFFB35A00); }
// The other hue of a filled button, for a second action beside the main one (a copy).
inline QColor secondaryFilledButtonColor() { return QColor::fromRgba(0xFF1565C0); }

// The style sheet of a filled button (QPushButton or QToolButton): `fill` with white text, a
// darker shade under the pointer and while pressed, a dark ring when focused, grey once
// disabled. `radius` rounds the corners (half the height makes a pill or a circle); `padding` is
// the CSS padding. A destructive action passes destructiveColor().
inline QString filledButtonStyle(const QColor& fill = filledButtonColor(), int radius = 4,
                                 const QString& padding = QStringLiteral("6px 16px")) {
    return QStringLiteral(
               "QPushButton, QToolButton { background: %1; color: %5; border: 2px solid %1;"
               " border-radius: %6px; padding: %7; }"
               "QPushButton:hover, QToolButton:hover { background: %2; border-color: %2; }"
               "QPushButton:pressed, QToolButton:pressed { background: %3; border-color: %3; }"
               "QPushButton:focus, QToolButton:focus { border-color: %4; }"
               "QPushButton:disabled, QToolButton:disabled { background: #E0E0E0; border-color: #E0E0E0;"
               " color: #757575; }")
        .arg(fill.name(), fill.darker(112).name(), fill.darker(130).name(), QStringLiteral("#212121"),
             onStateColor().name(), QString::number(radius), padding);
}

}  // namespace gridlark::theme
