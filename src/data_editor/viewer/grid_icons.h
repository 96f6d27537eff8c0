#pragma once
// Icons of the grid by their Material Design names, drawn from the icon font that the package
// list installs; a name the font lacks falls back on a close one, never on letters.
#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>

class QPainter;

namespace gridlark::grid {

// Draws the icon centred in `rect` at `pixelSize`.
void paintIcon(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color, int pixelSize);
QIcon materialIcon(const QString& name, const QColor& color = QColor(0x61, 0x61, 0x61), int pixelSize = 18);

}  // namespace gridlark::grid
