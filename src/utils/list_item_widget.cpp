/*
 * Wraps a list row's widget in a white box with an accent stripe at its left. The factory function
 * settles the colour, and the constructor builds the tree: frame, box, then stripe and child side
 * by side.
 */
#include "utils/list_item_widget.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPalette>
#include <QVBoxLayout>

namespace gridlark {

ListItemWidget::ListItemWidget(QWidget* child, const QColor& accent, QWidget* parent)
    : QFrame(parent), child_(child), accent_(accent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 2, 0, 2);
    outer->setSpacing(0);

    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("listItemBox"));
    // Selecting by object name keeps the border and background from spreading to the child's own
    // widgets.
    box->setStyleSheet(
        QStringLiteral("#listItemBox { background: white; border: 1px solid #E0E0E0; "
                       "border-top-right-radius: 6px; border-bottom-right-radius: 6px; }"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);

    auto* stripe = new QFrame(box);
    stripe->setObjectName(QStringLiteral("listItemStripe"));
    stripe->setFixedWidth(3);
    stripe->setStyleSheet(QStringLiteral("#listItemStripe { background: %1; border-top-left-radius: 4px; "
                                         "border-bottom-left-radius: 4px; }")
                              .arg(accent.name(QColor::HexArgb)));
    row->addWidget(stripe);
    // A null child leaves just the stripe. Otherwise the box becomes the child's parent, and
    // stretch 1 gives the child the width beside the stripe.
    if (child) {
        child->setParent(box);
        row->addWidget(child, 1);
    }
    outer->addWidget(box);
}

ListItemWidget* ListUtils::getItem(QWidget* child, std::optional<QColor> accent) {
    QColor color = accent ? *accent : QApplication::palette().color(QPalette::Highlight);
    return new ListItemWidget(child, color);
}

}  // namespace gridlark
