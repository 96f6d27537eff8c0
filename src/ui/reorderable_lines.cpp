/*
 * Holds the lines in a layout and, in the same order, in lines_; handles carry their line's
 * position and are renumbered after each change. A drag starts in startLineDrag, which swaps the
 * line for an empty slot and installs an application-wide event filter. From then on eventFilter
 * sends pointer moves to dragTo, which shifts only the slot, and the release to drop, which puts
 * the line where the slot is and updates lines_. drag_ being set marks a running drag and blocks
 * keyboard moves and a second drag.
 */
#include "ui/reorderable_lines.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

namespace gridlark {

ReorderableLines::ReorderableLines(LineDragDecorator decorator, QWidget* parent)
    : QWidget(parent), column_(new QVBoxLayout(this)), decorator_(std::move(decorator)) {
    // dragTo adds up bare line heights to find the places, so margins and spacing must stay zero.
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

void ReorderableLines::addLine(QWidget* line) {
    lines_.append(line);
    column_->addWidget(line);
    line->installEventFilter(this);
    // Only the children present now are watched, so a line should be complete before it is added.
    for (QWidget* child : line->findChildren<QWidget*>()) child->installEventFilter(this);
    numberHandles();
}

void ReorderableLines::moveLineBy(int index, int delta) {
    const int to = index + delta;
    if (drag_ || index < 0 || index >= lines_.size() || to < 0 || to >= lines_.size() || delta == 0) return;
    QWidget* line = lines_[index];
    QWidget* focus = line->isAncestorOf(QApplication::focusWidget()) ? QApplication::focusWidget() : nullptr;
    column_->removeWidget(line);
    column_->insertWidget(to, line);
    lines_.move(index, to);
    numberHandles();
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    emit moved(index, to);
}

void ReorderableLines::numberHandles() {
    for (int i = 0; i < lines_.size(); ++i) {
        for (auto* handle : lines_[i]->findChildren<LineDragStartListener*>()) handle->setIndex(i);
    }
}

void ReorderableLines::startLineDrag(int index, QPoint globalPos) {
    if (drag_ || index < 0 || index >= lines_.size()) return;
    QWidget* line = lines_[index];
    const QRect place = line->geometry();
    auto* slot = new QWidget(this);
    slot->setFixedHeight(place.height());
    // replaceWidget hands back the old layout item, which the caller must delete; the line itself
    // is not deleted.
    delete column_->replaceWidget(line, slot);
    QWidget* proxy = decorator_(line, index, nullptr);
    proxy->setParent(this);
    proxy->setGeometry(place);
    proxy->show();
    proxy->raise();
    // With the pointer at y 50 in this widget and the line's top at 40, the offset is 10, and the
    // line keeps that distance under the pointer.
    drag_ = Drag{index, line, proxy, slot, mapFromGlobal(globalPos).y() - place.y()};
    qApp->installEventFilter(this);
}

bool ReorderableLines::eventFilter(QObject* watched, QEvent* event) {
    if (!drag_) {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->modifiers() == Qt::AltModifier && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
                for (int i = 0; i < lines_.size(); ++i) {
                    if (watched == lines_[i] || lines_[i]->isAncestorOf(qobject_cast<QWidget*>(watched))) {
                        moveLineBy(i, key->key() == Qt::Key_Down ? 1 : -1);
                        // Consuming the key keeps it from reaching the parent widgets, whose
                        // filter would move the line a second time.
                        return true;
                    }
                }
            }
        }
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancelDrag();
        return true;
    }
    if (event->type() == QEvent::MouseMove) {
        dragTo(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        dragTo(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        drop();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ReorderableLines::dragTo(QPoint globalPos) {
    const int height = drag_->proxy->height();
    // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
    const int top =
        std::clamp(mapFromGlobal(globalPos).y() - drag_->grabOffset, 0, std::max(0, this->height() - height));
    drag_->proxy->move(drag_->proxy->x(), top);

    // The slot goes to the place whose top is nearest to the dragged line's top.
    int target = 0;
    int best = std::abs(top);
    int slotTop = 0;
    int place = 0;
    for (QWidget* other : lines_) {
        if (other == drag_->line) continue;
        slotTop += other->height();
        ++place;
        // Dragging the first of three lines, each 30 high, to top 20: place 0 is 20 away, place 1
        // is 10 away and place 2 is 40 away, so target is 1. On a tie the earlier place wins.
        if (std::abs(top - slotTop) < best) {
            best = std::abs(top - slotTop);
            target = place;
        }
    }
    if (column_->indexOf(drag_->slot) != target) {
        column_->removeWidget(drag_->slot);
        column_->insertWidget(target, drag_->slot);
    }
}

// With the slot back at its first position, drop finds to equal to from and sends no moved signal.
void ReorderableLines::cancelDrag() {
    column_->removeWidget(drag_->slot);
    column_->insertWidget(drag_->from, drag_->slot);
    drop();
}

void ReorderableLines::drop() {
    qApp->removeEventFilter(this);
    const Drag drag = *drag_;
    // Cleared before the signal below, so a receiver sees the drag as over.
    drag_.reset();
    const int to = column_->indexOf(drag.slot);
    // Putting the line back in the column also takes it out of the proxy, which must happen before
    // the proxy is deleted.
    delete column_->replaceWidget(drag.slot, drag.line);
    drag.line->show();
    delete drag.slot;
    drag.proxy->deleteLater();
    lines_.move(drag.from, to);
    numberHandles();
    if (to != drag.from) emit moved(drag.from, to);
}

}  // namespace gridlark
