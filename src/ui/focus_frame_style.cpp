/*
 * Wraps Fusion in a proxy style that lets it draw each control and then adds a ring over flat push
 * buttons holding the focus. The installer makes one such style for the application and recognises
 * it by its type on later calls.
 */
#include "ui/focus_frame_style.h"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>

namespace gridlark {

namespace {

class FocusFrameStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        if (element == CE_PushButton && button && (button->features & QStyleOptionButton::Flat) &&
            (option->state & State_HasFocus))
            drawRing(option, painter);
    }

private:
    // The highlight colour, as Fusion rings a focused line edit, inside the button's rectangle.
    static void drawRing(const QStyleOption* option, QPainter* painter) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QColor ring = option->palette.color(QPalette::Highlight);
        painter->setPen(QPen(ring, 2));
        painter->setBrush(Qt::NoBrush);
        // The 2-pixel pen reaches 1 pixel to each side of its path, hence the inset: in a button
        // 80 wide the path runs from 1 to 79 and the stroke from 0 to 80.
        painter->drawRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), 3, 3);
        painter->restore();
    }
};

}  // namespace

// The proxy takes ownership of the Fusion style, so deleting the result frees both.
QStyle* createApplicationStyle() { return new FocusFrameStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

void installApplicationStyle() {
    if (dynamic_cast<FocusFrameStyle*>(QApplication::style())) return;
    QApplication::setStyle(createApplicationStyle());
}

}  // namespace gridlark
