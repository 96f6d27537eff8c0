#include "ui/shell_widgets.h"

#include "ui/dialog_support.h"
#include "ui/button_style.h"
#include "ui/theme.h"

#include <QAction>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

namespace gridlark {

BusyButton::BusyButton(const QString& text, QWidget* parent)
    : QPushButton(literalMnemonicText(text), parent), text_(literalMnemonicText(text)), bar_(new QProgressBar(this)) {
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    bar_->hide();
    setMinimumWidth(std::max(96, fontMetrics().horizontalAdvance(text) + 32));
}

void BusyButton::setBusy(bool busy) {
    busy_ = busy;
    if (busy) {
        text_ = text().isEmpty() ? text_ : text();
        setText(QString());
    } else if (text().isEmpty()) {
        setText(text_);
    }
    bar_->setVisible(busy);
    setEnabled(!busy);
}

void BusyButton::setDestructive() {
    // A style sheet: the style's gradient would wash the red out under the white text.
    setStyleSheet(theme::filledButtonStyle(theme::destructiveColor()));
}

void BusyButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    const int h = 6;
    bar_->setGeometry(10, (height() - h) / 2, width() - 20, h);
}

LabeledField::LabeledField(const QString& label, const QString& hint, QWidget* parent)
    : QWidget(parent), label_(new QLabel(label, this)), edit_(new QLineEdit(this)), error_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(label_);
    layout->addWidget(edit_);
    layout->addWidget(error_);
    label_->setBuddy(edit_);
    edit_->setPlaceholderText(hint);
    edit_->setClearButtonEnabled(false);
    error_->setWordWrap(true);
    QPalette p = error_->palette();
    p.setColor(QPalette::WindowText, theme::errorTextColor());
    error_->setPalette(p);
    error_->hide();
}

QString LabeledField::text() const { return edit_->text(); }

void LabeledField::setText(const QString& text) { edit_->setText(text); }

void LabeledField::setError(const QString& message) {
    error_->setText(message);
    error_->setVisible(!message.isEmpty());
}

QString LabeledField::error() const { return error_->isVisible() ? error_->text() : QString(); }

void LabeledField::makePassword(const QString& showTip, const QString& hideTip) {
    edit_->setEchoMode(QLineEdit::Password);
    auto* toggle = edit_->addAction(Icons::icon(IconRole::visibility), QLineEdit::TrailingPosition);
    toggle->setObjectName(QStringLiteral("togglePassword"));
    toggle->setToolTip(showTip);
    connect(toggle, &QAction::triggered, this, [this, toggle, showTip, hideTip] {
        const bool shown = edit_->echoMode() == QLineEdit::Normal;
        edit_->setEchoMode(shown ? QLineEdit::Password : QLineEdit::Normal);
        toggle->setIcon(Icons::icon(shown ? IconRole::visibility : IconRole::visibilityOff));
        toggle->setToolTip(shown ? showTip : hideTip);
    });
}

void LabeledField::setLeadingIcon(IconRole role) { edit_->addAction(Icons::icon(role), QLineEdit::LeadingPosition); }

MessageBox::MessageBox(IconRole icon, const QColor& color, QWidget* parent)
    : QFrame(parent), icon_(new QLabel(this)), text_(new QLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    icon_->setPixmap(Icons::pixmap(icon, 18, color));
    icon_->setAlignment(Qt::AlignTop);
    layout->addWidget(icon_);
    layout->addWidget(text_, 1);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette p = palette();
    QColor tint = color;
    tint.setAlpha(28);
    p.setColor(QPalette::Window, QColor::fromRgba(qRgba(255, 255, 255, 255)));
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
    setAutoFillBackground(true);
    setFrameShape(QFrame::StyledPanel);
    setStyleSheet(
        QStringLiteral("gridlark--MessageBox { border: 1px solid %1; border-radius: 4px; }").arg(color.name()));
    text_->setPalette(p);
}

void MessageBox::setText(const QString& text) { text_->setText(text); }

QString MessageBox::text() const { return text_->text(); }

void MessageBox::showText(const QString& text) {
    setText(text);
    setVisible(!text.isEmpty());
}

void prepareDialog(QWidget* dialog, int maxWidth) {
    QPalette p = dialog->palette();
    p.setColor(QPalette::Window, theme::dialogBackgroundColor());
    dialog->setPalette(p);
    dialog->setMaximumWidth(maxWidth);
    dialog->setMinimumWidth(std::min(maxWidth, 360));
    dialog->resize(maxWidth, dialog->sizeHint().height());
}

QFrame* whiteCard(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setStyleSheet(QStringLiteral("#%1{background:white;border:1px solid #E0E0E0;border-radius:8px;}")
                             .arg(QString::fromLatin1(name)));
    return frame;
}

QWidget* replaceContent(QWidget*& content, QVBoxLayout* column) {
    if (content) {
        content->hide();
        content->setParent(nullptr);
        content->deleteLater();
    }
    content = new QWidget(column->parentWidget());
    content->hide();
    column->addWidget(content);
    return content;
}

QVBoxLayout* listPageContent(QWidget*& content, QVBoxLayout* column, bool firstLoadRunning, const QString& error,
                             const QString& errorName, const ListRetry& retry) {
    replaceContent(content, column);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    if (firstLoadRunning) {
        auto* bar = new QProgressBar(content);
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        v->addWidget(bar);
    }
    if (!error.isEmpty()) {
        auto* box = new MessageBox(IconRole::error, theme::failureColor(), content);
        box->setObjectName(errorName);
        box->setText(error);
        v->addWidget(box);
        if (!retry.label.isEmpty() && retry.retry) {
            auto* again = new QPushButton(retry.label, content);
            again->setObjectName(errorName + QStringLiteral("Retry"));
            QObject::connect(again, &QPushButton::clicked, content, retry.retry);
            v->addWidget(again, 0, Qt::AlignLeft);
        }
    }
    return v;
}

BusyStrip addBusyStripAndMainButton(QVBoxLayout* column, QWidget* holder, QPushButton* mainButton) {
    auto* strip = new QWidget(holder);
    auto* stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 8, 0, 0);
    auto* bar = new QProgressBar(strip);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    stripLayout->addWidget(bar);
    auto* text = new QLabel(strip);
    text->setWordWrap(true);
    stripLayout->addWidget(text);
    column->addWidget(strip);

    mainButton->setDefault(true);
    auto* row = new QHBoxLayout();
    row->addWidget(mainButton);
    row->addStretch(1);
    column->addSpacing(8);
    column->addLayout(row);
    column->addStretch(1);
    return {strip, text};
}

namespace {

// The page's scroll area is a stop of Tab, so that the keys scroll a page of text alone; it draws
// no focus. Where the page holds a stop of its own (a field, a button), Tab passes over the area
// in either direction, as a second press of the same key would.
class PassOverWhenItHoldsStops : public QObject {
public:
    explicit PassOverWhenItHoldsStops(QScrollArea* scroll) : QObject(scroll), scroll_(scroll) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != scroll_ || event->type() != QEvent::FocusIn) return false;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) return false;
        if (!holdsStop()) return false;
        const Qt::Key key = reason == Qt::TabFocusReason ? Qt::Key_Tab : Qt::Key_Backtab;
        QMetaObject::invokeMethod(
            scroll_,
            [scroll = scroll_, key] {
                if (!scroll->hasFocus()) return;
                QKeyEvent again(QEvent::KeyPress, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
                QCoreApplication::sendEvent(scroll, &again);
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    bool holdsStop() const {
        const QWidget* body = scroll_->widget();
        if (!body) return false;
        const QList<QWidget*> inside = body->findChildren<QWidget*>();
        return std::any_of(inside.cbegin(), inside.cend(), [body](const QWidget* w) {
            return (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(body);
        });
    }

    QScrollArea* scroll_;
};

}  // namespace

CentredColumn centredScrollColumn(QWidget* page, int maxWidth) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->installEventFilter(new PassOverWhenItHoldsStops(scroll));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* centre = new QHBoxLayout(body);
    auto* holder = new QWidget(body);
    holder->setMaximumWidth(maxWidth);
    auto* column = new QVBoxLayout(holder);
    centre->addStretch();
    centre->addWidget(holder, 6);
    centre->addStretch();
    scroll->setWidget(body);
    outer->addWidget(scroll);
    return {scroll, holder, column};
}

}  // namespace gridlark
