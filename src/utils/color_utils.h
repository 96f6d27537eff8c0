#pragma once
#include <QColor>
#include <QPalette>
#include <QString>
#include <optional>

namespace gridlark {

// An underline under a form field, its top corners rounded.
struct UnderlineBorder {
    QColor color;
    qreal width = 1;
    qreal topRadius = 4;
    // The same as a widget style sheet fragment.
    QString styleSheet() const;
};

// A text style: colour and size in points.
struct TextStyle {
    QColor color;
    qreal pointSize = 0;
};

// Colours and borders shared by the grid, its cells and the form fields. The theme colours are
// read from the palette of the first caller and then kept.
class ColorUtils {
public:
    // The theme's primary colour.
    static QColor getGridBorderColor(const QPalette& palette);
    static QColor getGridHeaderBackgroundColor(const QPalette& palette);
    // The theme's page background.
    static QColor getGridBackground(const QPalette& palette);
    // Nothing when `none` is set; otherwise a grey (0xFFEEEEEE) underline.
    static std::optional<UnderlineBorder> getUnderLineBorder(bool none);
    // The floating labels of form fields: 0xFF6A1B9A, size 18.
    static TextStyle getFloatingLabelStyle();
};

}  // namespace gridlark
