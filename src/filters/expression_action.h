#pragma once
// One button of an expression field's action row, described without widgets so that helpers
// outside the UI can build it: either a plain button (onPressed) or a menu button whose entries
// come from itemBuilder and whose choice goes to onSelected.
#include <QIcon>
#include <QList>
#include <QString>

#include <functional>

namespace gridlark {

struct ExpressionMenuEntry {
    QString value;
    QString text;
    int height = 0;  // logical pixels; 0 keeps the menu's own row height

    bool operator==(const ExpressionMenuEntry&) const = default;
};

struct ExpressionAction {
    QIcon icon;
    QString label;  // also the tooltip
    std::function<void()> onPressed;
    std::function<QList<ExpressionMenuEntry>()> itemBuilder;
    std::function<void(const QString&)> onSelected;

    bool isMenu() const { return bool(itemBuilder); }
};

// An icon that draws one character, centred and scaled to the requested size, in the palette's
// text colour. Nothing is drawn before a widget asks for a pixmap, so it can be made anywhere.
QIcon glyphIcon(const QString& glyph);

}  // namespace gridlark
