#include "ui/line_drag_start_listener.h"

#include <QMouseEvent>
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
}

void LineDragStartListener::mousePressEvent(QMouseEvent* event) {
    if (!enabled_ || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* target = dynamic_cast<LineDragTarget*>(w)) {
            target->startLineDrag(index_, event->globalPosition().toPoint());
            break;
        }
    }
    emit dragStarted(index_);
}

PlainDragProxy::PlainDragProxy(QWidget* item, QWidget* parent) : QWidget(parent), item_(item) {
    setObjectName(QStringLiteral("plainDragProxy"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(item);
}

QWidget* plainDragProxy(QWidget* item, int /*index*/, QAbstractAnimation* /*animation*/) {
    return new PlainDragProxy(item);
}

}  // namespace gridlark
