/*
 * Turns a left press or an arrow key on a handle into a call on the nearest ancestor that
 * implements LineDragTarget, passing the index the handle holds at that moment. The target is
 * looked up anew for each event, so the handle still finds it after its line has been reparented
 * onto a drag proxy inside the list. PlainDragProxy is such a proxy: a translucent widget that
 * holds the line through its layout.
 */
#include "ui/line_drag_start_listener.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace gridlark {

LineDragStartListener::LineDragStartListener(QWidget* child, int index, bool enabled, QWidget* parent)
    : QWidget(parent), child_(child), index_(index), enabled_(enabled) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    // Presses on the handle's own children reach the listener.
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setCursor(Qt::OpenHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

// The walk starts at the parent and uses dynamic_cast because LineDragTarget is not a QObject;
// nullptr when no ancestor is one.
LineDragTarget* LineDragStartListener::target() const {
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* target = dynamic_cast<LineDragTarget*>(w)) return target;
    return nullptr;
}

void LineDragStartListener::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    LineDragTarget* list = target();
    // Keys not handled here go to the base class, which ignores them so that the parent widgets
    // still get them.
    if (!enabled_ || !list || (key != Qt::Key_Up && key != Qt::Key_Down)) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    list->moveLineBy(index_, key == Qt::Key_Down ? 1 : -1);
}

void LineDragStartListener::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.backgroundColor = palette().color(QPalette::Window);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

void LineDragStartListener::mousePressEvent(QMouseEvent* event) {
    if (!enabled_ || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    if (LineDragTarget* list = target()) list->startLineDrag(index_, event->globalPosition().toPoint());
    emit dragStarted(index_);
}

PlainDragProxy::PlainDragProxy(QWidget* item, QWidget* parent) : QWidget(parent), item_(item) {
    setObjectName(QStringLiteral("plainDragProxy"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout makes the line a child of the proxy, so the line must be taken out again before
    // the proxy is deleted.
    layout->addWidget(item);
}

QWidget* plainDragProxy(QWidget* item, int /*index*/, QAbstractAnimation* /*animation*/) {
    return new PlainDragProxy(item);
}

}  // namespace gridlark
