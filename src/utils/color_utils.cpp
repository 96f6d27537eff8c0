/*
 * Supplies grid colours taken from a palette and fixed styles for form fields; each palette getter
 * keeps its own static, set on its first call, so later palettes are ignored.
 */
#include "utils/color_utils.h"

namespace gridlark {

QString UnderlineBorder::styleSheet() const {
    // %3 fills both corners and HexRgb leaves out the alpha: the underline from
    // getUnderLineBorder() gives "1px solid #eeeeee" and "4px" twice.
    return QStringLiteral(
               "border: none; border-bottom: %1px solid %2; border-top-left-radius: %3px; "
               "border-top-right-radius: %3px;")
        .arg(width)
        .arg(color.name(QColor::HexRgb))
        .arg(topRadius);
}

QColor ColorUtils::getGridBorderColor(const QPalette& palette) {
    static const QColor color = palette.color(QPalette::Highlight);
    return color;
}

QColor ColorUtils::getGridHeaderBackgroundColor(const QPalette& palette) {
    static const QColor color = palette.color(QPalette::Highlight);
    return color;
}

QColor ColorUtils::getGridBackground(const QPalette& palette) {
    static const QColor color = palette.color(QPalette::Window);
    return color;
}

std::optional<UnderlineBorder> ColorUtils::getUnderLineBorder(bool none) {
    if (none) return std::nullopt;
    return UnderlineBorder{QColor::fromRgba(0xFFEEEEEE), 1, 4};
}

TextStyle ColorUtils::getFloatingLabelStyle() { return TextStyle{QColor::fromRgba(0xFF6A1B9A), 18}; }

}  // namespace gridlark
