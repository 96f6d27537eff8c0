#pragma once
// A scrolling column of items whose scrollbar, 12 pixels thick and draggable, is shown whenever
// there is something to scroll.
// A layout that sizes itself to its content (a dialog, a row) reads it as taking no room
// rather than measuring every item: it grows with the space it is given instead.
#include <QList>
#include <QMargins>
#include <QScrollArea>

class QVBoxLayout;

namespace gridlark {

class ClippedScrollable : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kScrollbarThickness = 12;
    static constexpr int kScrollbarRadius = 6;

    // Takes the items, shown top to bottom with `insets` around them.
    explicit ClippedScrollable(const QList<QWidget*>& children, QMargins insets = {}, QWidget* parent = nullptr);

    QList<QWidget*> items() const { return children_; }
    QMargins insets() const { return insets_; }

    // Asked by surrounding layouts: 0 by 0, without asking the items.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    QList<QWidget*> children_;
    QMargins insets_;
};

}  // namespace gridlark
