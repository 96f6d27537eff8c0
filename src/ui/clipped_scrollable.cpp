/*
 * Stacks the given items in one content widget inside a frameless, vertical-only scroll area. The
 * content follows the viewport's width, and zero size hints with an expanding policy leave the
 * area's size to the surrounding layout.
 */
#include "ui/clipped_scrollable.h"

#include <QScrollBar>
#include <QVBoxLayout>

namespace gridlark {

ClippedScrollable::ClippedScrollable(const QList<QWidget*>& children, QMargins insets, QWidget* parent)
    : QScrollArea(parent), children_(children), insets_(insets) {
    setObjectName(QStringLiteral("clippedScrollable"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Shown whenever there is something to scroll (it never fades out), and not as an empty
    // track beside content that fits.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("clippedScrollableContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(insets);
    column->setSpacing(0);
    // Adding an item to the column makes the content widget its parent, and so its owner.
    // children_ keeps plain pointers that are not cleared if an item is deleted elsewhere.
    for (QWidget* child : children_) column->addWidget(child);
    // Takes up spare height, so that a few items stay at the top instead of spreading out.
    column->addStretch(1);
    // Comes after the layout is in place, as QScrollArea requires, and passes ownership of the
    // content to the scroll area.
    setWidget(content);

    QScrollBar* bar = verticalScrollBar();
    bar->setFixedWidth(kScrollbarThickness);
    bar->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { width: %1px; background: transparent; margin: 0; }"
                       "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 110); border-radius: %2px;"
                       " min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(kScrollbarThickness)
            .arg(kScrollbarRadius));
}

QSize ClippedScrollable::sizeHint() const { return {0, 0}; }

QSize ClippedScrollable::minimumSizeHint() const { return {0, 0}; }

}  // namespace gridlark
