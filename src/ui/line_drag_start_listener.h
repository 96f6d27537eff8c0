#pragma once
// The handle of a line in a list the user reorders by dragging, and the plain decoration of the
// line while it is dragged.
#include <QPoint>
#include <QWidget>
#include <chrono>
#include <functional>

class QAbstractAnimation;

namespace gridlark {

// A list whose lines can be dragged to another place.
class LineDragTarget {
public:
    virtual ~LineDragTarget() = default;
    // Starts dragging line `index`, the pointer at `globalPos`.
    virtual void startLineDrag(int index, QPoint globalPos) = 0;
    // Moves line `index` by `delta` places, from the keyboard; nothing beyond the ends.
    virtual void moveLineBy(int index, int delta) {
        (void)index;
        (void)delta;
    }
};

// Wraps a handle (usually a drag icon). A left press on it starts dragging line `index` of the
// nearest enclosing LineDragTarget at once, without waiting for the pointer to move or linger.
// From the keyboard the handle takes the focus (Tab) and Up / Down (Alt+Up / Alt+Down from
// anywhere in a ReorderableLines line) move its line one place.
class LineDragStartListener : public QWidget {
    Q_OBJECT
public:
    LineDragStartListener(QWidget* child, int index, bool enabled = true, QWidget* parent = nullptr);

    QWidget* child() const { return child_; }
    int index() const { return index_; }
    void setIndex(int index) { index_ = index; }
    // When false, a press does nothing (the handle stays as it is shown).
    bool dragEnabled() const { return enabled_; }
    void setDragEnabled(bool enabled) { enabled_ = enabled; }

signals:
    void dragStarted(int index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    LineDragTarget* target() const;
    QWidget* child_;
    int index_;
    bool enabled_;
};

// Builds the widget shown in place of a line while it is dragged, from the line's widget.
using LineDragDecorator = std::function<QWidget*(QWidget* item, int index, QAbstractAnimation* animation)>;

// The dragged line's surface: transparent, flat (no shadow), the line inside it unchanged.
class PlainDragProxy : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kAnimationDuration{200};
    explicit PlainDragProxy(QWidget* item, QWidget* parent = nullptr);
    QWidget* item() const { return item_; }
    std::chrono::milliseconds animationDuration() const { return kAnimationDuration; }

private:
    QWidget* item_;
};

// A LineDragDecorator: the line on a PlainDragProxy, whatever its index and lift animation.
QWidget* plainDragProxy(QWidget* item, int index, QAbstractAnimation* animation);

}  // namespace gridlark
