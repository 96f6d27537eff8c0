#pragma once
// Colours shared by every screen.
//
// STATE COLOURS FOR TEXT AND ICONS: successColor, warningColor, failureColor, mutedTextColor and
// headingColor keep the hues of green success, amber warning and red failure but are dark enough
// to read at 4.5:1 or more on every light background below (white to scaffoldBackgroundColor).
// successBackgroundColor / warningBackgroundColor / failureBackgroundColor / destructiveColor are fills that carry
// white text (onStateColor) at 4.5:1 or more: snack bars, destructive confirm buttons. Use these rather than a literal
// colour; contrastRatio measures a new pair.
#include <QColor>
#include <QString>

#include <algorithm>
#include <cmath>

namespace gridlark::theme {

inline QColor appbarColor() { return QColor::fromRgba(0xFFF57C00); }         // app bar background
inline QColor appbarTextColor() { return QColor(Qt::white); }                // texts and icons on app bars
inline QColor topTextColor() { return QColor::fromRgba(0xFF424242); }        // texts of top bars and list headers
inline QColor topSeparatorColor() { return QColor::fromRgba(0xFFBDBDBD); }   // line under top bars
inline QColor topBackgroundColor() { return QColor::fromRgba(0xFFF5F5F5); }  // background of top bars
inline QColor topUnderlineColor() { return QColor::fromRgba(0xFFF57C00); }   // underline of selectors and list titles
inline QColor hightLightColor() { return topUnderlineColor(); }
inline QColor scaffoldBackgroundColor() { return QColor::fromRgba(0xFFEEEEEE); }  // page backgrounds
inline QColor dialogBackgroundColor() { return QColor::fromRgba(0xFFFAFAFA); }    // dialogs and date pickers
inline QColor itemBackgroundColor() { return QColor::fromRgba(0xFF7B1FA2); }      // default accent stripe of list items

// Text and icons that say something went well ("Valid expression", check marks).
inline QColor successColor() { return QColor::fromRgba(0xFF1B5E20); }
// Text and icons of warnings and validation messages: amber, darkened until it reads.
inline QColor warningColor() { return QColor::fromRgba(0xFF8A5000); }
// Text and icons of errors: the error page, failed fields.
inline QColor failureColor() { return QColor::fromRgba(0xFFC62828); }
inline QColor errorTextColor() { return failureColor(); }
// Secondary text: descriptions, hints, placeholders that must still be read.
inline QColor mutedTextColor() { return QColor::fromRgba(0xFF616161); }
// Headings of sections inside lists and dialogs (not selectable, yet not greyed out).
inline QColor headingColor() { return QColor::fromRgba(0xFF424242); }

// Light tints behind state-coloured text: a warning, success or failure strip or banner.
inline QColor warningTintColor() { return QColor::fromRgba(0xFFFFF8E1); }
inline QColor successTintColor() { return QColor::fromRgba(0xFFE8F5E9); }
inline QColor failureTintColor() { return QColor::fromRgba(0xFFFFEBEE); }

// Fills under white text (onStateColor).
inline QColor successBackgroundColor() { return QColor::fromRgba(0xFF2E7D32); }  // green snack bars
inline QColor failureBackgroundColor() { return QColor::fromRgba(0xFFC62828); }  // red snack bars
inline QColor warningBackgroundColor() { return QColor::fromRgba(0xFFBF5600); }  // orange snack bars
inline QColor plainBackgroundColor() { return QColor::fromRgba(0xFF323232); }    // neutral snack bars
inline QColor destructiveColor() { return failureBackgroundColor(); }            // confirm button of a deletion
inline QColor onStateColor() { return QColor(Qt::white); }

// The style sheet of a filled button: the main action of a page or dialog, in the primary colour
// with white text, grey once disabled.
inline QString filledButtonStyleSheet() {
    return QStringLiteral(
               "QPushButton { background: %1; color: white; border: none; border-radius: 4px;"
               " padding: 6px 16px; }"
               "QPushButton:disabled { background: #BDBDBD; color: #F5F5F5; }")
        .arg(appbarColor().name());
}

// The lightest and darkest backgrounds that state-coloured text is drawn on.
inline QColor lightestBackgroundColor() { return QColor(Qt::white); }
inline QColor darkestLightBackgroundColor() { return scaffoldBackgroundColor(); }

// WCAG contrast ratio of two opaque colours, from 1 (same) to 21 (black on white).
inline double relativeLuminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
inline double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
inline constexpr double kMinimumTextContrast = 4.5;
inline constexpr double kMinimumLargeTextContrast = 3.0;

}  // namespace gridlark::theme
