/*
 * Shows one message at a time on a child widget laid over its window and places that widget by
 * hand. Showing a message sets its text, colours and action, places the bar, then starts a
 * countdown coroutine. Showing and hiding both advance a shared generation counter, and a
 * countdown hides the bar only if the counter still holds the value it started with. A press on
 * the action button hides the bar before running the callback, and a resize of the window places
 * the bar again.
 */
#include "ui/snack_bar_host.h"

#include "ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QPushButton>

namespace gridlark {

namespace {

QColor background(SnackBarKind kind) {
    switch (kind) {
    case SnackBarKind::success: return theme::successBackgroundColor();
    case SnackBarKind::warning: return theme::warningBackgroundColor();
    case SnackBarKind::failure: return theme::failureBackgroundColor();
    case SnackBarKind::plain: break;
    }
    return theme::plainBackgroundColor();
}

}  // namespace

SnackBarHost* SnackBarHost::install(QWidget* window) { return new SnackBarHost(window); }

SnackBarHost* SnackBarHost::of(const QWidget* context) {
    // A dialog has no host of its own: its messages show on the window it was opened over.
    for (const QWidget* w = context; w; w = w->window()->parentWidget()) {
        // Direct children are enough, because install makes the host a child of the window itself.
        if (auto* host = w->window()->findChild<SnackBarHost*>(QString(), Qt::FindDirectChildrenOnly)) return host;
    }
    return nullptr;
}

SnackBarHost::SnackBarHost(QWidget* window) : QWidget(window), text_(new QLabel(this)), action_(new QPushButton(this)) {
    setObjectName(QStringLiteral("snackBar"));
    // Painted by paintEvent: rounded when floating, the window showing in the corners.
    setAutoFillBackground(false);
    text_->setObjectName(QStringLiteral("snackBarText"));
    text_->setWordWrap(true);
    action_->setObjectName(QStringLiteral("snackBarAction"));
    action_->setFlat(true);
    action_->setCursor(Qt::PointingHandCursor);
    QFont bold = action_->font();
    bold.setBold(true);
    action_->setFont(bold);
    connect(action_, &QPushButton::clicked, this, &SnackBarHost::pressAction);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 6, 8, 6);
    layout->addWidget(text_, 1);
    layout->addWidget(action_);
    // A bar without action is as tall as one with an action.
    text_->setMinimumHeight(action_->sizeHint().height());

    // No layout of the window manages the bar, so the window's resize events are watched to keep
    // it at the bottom.
    window->installEventFilter(this);
    hide();
}

void SnackBarHost::showMessage(const QString& text, SnackBarKind kind, std::chrono::milliseconds duration,
                               std::optional<SnackBarAction> action) {
    const quint64 generation = ++generation_;
    kind_ = kind;
    showing_ = true;
    text_->setText(text);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, background(kind));
    colours.setColor(QPalette::WindowText, theme::onStateColor());
    colours.setColor(QPalette::ButtonText, theme::onStateColor());
    setPalette(colours);
    onAction_ = action ? std::move(action->onPressed) : std::function<void()>();
    action_->setText(action ? action->label : QString());
    // Set before place(), which adds the button's width only when the button is not hidden.
    action_->setVisible(action.has_value());
    place();
    raise();
    show();
    spawn(expireAfter(generation, duration));
}

void SnackBarHost::hideCurrent() {
    // Outdates the countdown still running, so it cannot hide a later message.
    ++generation_;
    showing_ = false;
    onAction_ = nullptr;
    hide();
}

QString SnackBarHost::text() const { return showing_ ? text_->text() : QString(); }

void SnackBarHost::pressAction() {
    // The bar goes first: the action may show the next message.
    std::function<void()> onPressed = std::move(onAction_);
    // The callback was moved to a local first because this call clears onAction_.
    hideCurrent();
    if (onPressed) onPressed();
}

Task<void> SnackBarHost::expireAfter(quint64 generation, std::chrono::milliseconds duration) {
    QPointer<SnackBarHost> self(this);
    co_await sleepFor(duration);
    // The host may be destroyed during the wait, hence the QPointer. If a second message comes
    // 1000 ms into a 2500 ms one, the first countdown wakes with generation 1 against 2 and does
    // nothing.
    if (self && self->generation_ == generation) self->hideCurrent();
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void SnackBarHost::place() {
    QWidget* window = parentWidget();
    const int windowWidth = window->width();
    // Floating starts at 672 + 2 * 16 = 704 pixels, where the widest bar still keeps 16 on each
    // side.
    floating_ = windowWidth >= kMaxFloatingWidth + 2 * kFloatingMargin;
    int width = windowWidth;
    if (floating_) {
        // Sized to its content within the usual bounds, centred above the bottom edge.
        const QMargins m = layout()->contentsMargins();
        int natural = m.left() + m.right() + text_->fontMetrics().horizontalAdvance(text_->text()) + 8;
        // isHidden, not isVisible: the button counts as invisible while the bar itself is not yet
        // shown.
        if (!action_->isHidden()) natural += layout()->spacing() + action_->sizeHint().width();
        // In a window 1000 wide, a natural width of 300 becomes 344, and x is 328.
        width = qBound(kMinFloatingWidth, natural, kMaxFloatingWidth);
    }
    // Wrapped text makes the height depend on the width; sizeHint serves when the layout reports
    // no such height.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    const int x = floating_ ? (windowWidth - width) / 2 : 0;
    const int y = window->height() - height - (floating_ ? kFloatingMargin : 0);
    setGeometry(x, y, width, height);
}

void SnackBarHost::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Window));
    const qreal radius = floating_ ? kCornerRadius : 0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

}  // namespace gridlark
