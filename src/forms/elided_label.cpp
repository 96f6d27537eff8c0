#include "forms/elided_label.h"

#include <QEvent>
#include <QResizeEvent>

namespace gridlark {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The label takes the room its row gives it and never asks for more than a few letters.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    refit();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize hint = QLabel::minimumSizeHint();
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("W…")), hint.height());
}

QSize ElidedLabel::sizeHint() const {
    QString line = full_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QMargins around = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(line) + around.left() + around.right() + 2 * margin(),
                 QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refit();
}

void ElidedLabel::refit() {
    // Line breaks would show as a second, half-cut line: the label is one line.
    QString line = full_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const int room = qMax(0, contentsRect().width() - 2 * margin());
    const QString shown = fontMetrics().elidedText(line, Qt::ElideRight, room);
    elided_ = shown != line;
    if (shown != text()) QLabel::setText(shown);
    setToolTip(elided_ ? full_ : QString());
}

}  // namespace gridlark
