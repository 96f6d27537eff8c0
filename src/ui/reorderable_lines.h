#pragma once
// A column of lines the user puts in another order with their drag handles
// (LineDragStartListener). While a line is dragged, the decorator's widget carries it under the
// pointer and an empty slot of its height shows where it will land.
#include "ui/line_drag_start_listener.h"

#include <QList>
#include <QWidget>
#include <optional>

class QVBoxLayout;

namespace gridlark {

class ReorderableLines : public QWidget, public LineDragTarget {
    Q_OBJECT
public:
    explicit ReorderableLines(LineDragDecorator decorator = plainDragProxy, QWidget* parent = nullptr);

    // Appends a line; the handles inside it take its position as their index.
    void addLine(QWidget* line);
    QList<QWidget*> lines() const { return lines_; }
    bool isDragging() const { return drag_.has_value(); }

    // Called by a handle: the line follows the pointer until the button is released; Escape puts
    // it back where it was.
    void startLineDrag(int index, QPoint globalPos) override;
    // From the keyboard (a focused handle's Up / Down, or Alt+Up / Alt+Down inside a line): the
    // line moves one place and keeps the focus.
    void moveLineBy(int index, int delta) override;

signals:
    // A dropped line went from position `from` to position `to` (in the new order); not sent
    // when it landed where it was.
    void moved(int from, int to);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Drag {
        int from;
        QWidget* line;
        QWidget* proxy;
        QWidget* slot;
        int grabOffset;  // from the line's top to the pointer
    };
    void dragTo(QPoint globalPos);
    void drop();
    void cancelDrag();
    void numberHandles();

    QVBoxLayout* column_;
    QList<QWidget*> lines_;
    LineDragDecorator decorator_;
    std::optional<Drag> drag_;
};

}  // namespace gridlark
