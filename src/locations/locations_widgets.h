#pragma once
// Small pieces shared by the location and drawing pages: the action bar under the title, its
// round help badge and pill buttons, tool buttons, colour swatches and the help dialog.
#include "ui/icons.h"

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

class QPushButton;
class QToolButton;
class QWidget;

namespace gridlark {

// The bar under a page's title: light grey with a line under it, 50 high.
QWidget* topBar(QWidget* parent);
// A white round badge 35 across with the help icon in the primary colour.
QPushButton* helpBadge(QWidget* parent, const QString& tooltip);
// A rounded pill 35 high: primary colour with white text, or white with grey text when disabled.
QPushButton* pillButton(QWidget* parent, const QString& text, const char* objectName);
QToolButton* toolButton(QWidget* parent, IconRole icon, const QString& tooltip, const char* objectName);
// A centred spinner shown while a picture loads.
QWidget* busyIndicator(QWidget* parent);
// A 28 x 28 square of the colour with a thin grey border, rounded, with a check mark when chosen.
QIcon swatchIcon(const QColor& color, bool checked = false);
// The help dialog: the title in bold (none when empty), one paragraph per line, and "OK".
void openHelpDialog(QWidget* parent, const QString& title, const QStringList& lines);

}  // namespace gridlark
