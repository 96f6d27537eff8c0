#include "ui/shell_widgets.h"

#include "ui/dialog_support.h"
#include "ui/button_style.h"
#include "ui/theme.h"
#include "l10n/app_localizations.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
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

namespace {

// A ring in the highlight colour over a widget that paints no focus of its own (the icon buttons a
// line edit puts inside its frame), shown while the widget has the keyboard focus. It lets every
// press through.
class FocusRingOverlay : public QWidget {
public:
    explicit FocusRingOverlay(QWidget* target) : QWidget(target), target_(target) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != target_) return false;
        switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::Resize:
            setGeometry(target_->rect());
            setVisible(target_->hasFocus());
            raise();
            break;
        default: break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
    }

private:
    QWidget* target_;
};

const AppLocalizations& passwordCatalogueOf(const QWidget* context) {
    if (const AppLocalizations* found = AppLocalizations::of(context)) return *found;
    static const AppLocalizationsEn english;
    return english;
}

}  // namespace

void LabeledField::makePassword(const QString& showTip, const QString& hideTip) {
    edit_->setEchoMode(QLineEdit::Password);
    auto* toggle = edit_->addAction(Icons::icon(IconRole::visibility), QLineEdit::TrailingPosition);
    toggle->setObjectName(QStringLiteral("togglePassword"));
    toggle->setToolTip(showTip);
    // The line edit draws the eye as a button that takes no focus: the keyboard reaches it as the
    // stop after the field, Space or Enter presses it, and its name says what a press does now.
    QToolButton* eye = nullptr;
    for (QToolButton* button : edit_->findChildren<QToolButton*>())
        if (button->defaultAction() == toggle) eye = button;
    const auto nameEye = [this, eye](bool shown) {
        if (!eye) return;
        const AppLocalizations& loc = passwordCatalogueOf(this);
        eye->setAccessibleName(shown ? loc.passwordHide() : loc.passwordShow());
    };
    if (eye) {
        eye->setObjectName(QStringLiteral("togglePasswordButton"));
        eye->setFocusPolicy(Qt::TabFocus);
        QWidget::setTabOrder(edit_, eye);
        new FocusRingOverlay(eye);
        nameEye(false);
    }
    connect(toggle, &QAction::triggered, this, [this, toggle, showTip, hideTip, nameEye] {
        const bool shown = edit_->echoMode() == QLineEdit::Normal;
        edit_->setEchoMode(shown ? QLineEdit::Password : QLineEdit::Normal);
        toggle->setIcon(Icons::icon(shown ? IconRole::visibility : IconRole::visibilityOff));
        toggle->setToolTip(shown ? showTip : hideTip);
        nameEye(!shown);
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

namespace {

// Marks the holder of a centred page's column, whose focus a FocusFirstStop hands on.
constexpr const char* kHandsFocusOn = "gridlarkHandsFocusOn";
// On that holder while its content is made anew: the name of the control that had the focus.
constexpr const char* kFocusAgain = "gridlarkFocusAgain";

}  // namespace

QWidget* replaceContent(QWidget*& content, QVBoxLayout* column) {
    QWidget* holder = column->parentWidget();
    if (content) {
        // Hiding the control with the focus would send the keyboard to whatever stop comes next;
        // the holder keeps it until the new content gives the control of the same name back.
        QWidget* focused = QApplication::focusWidget();
        if (focused && content->isAncestorOf(focused) && holder->property(kHandsFocusOn).toBool()) {
            holder->setProperty(kFocusAgain, focused->objectName());
            holder->setFocus(Qt::OtherFocusReason);
        }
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

// A page that holds the focus itself (the navigator gives it to a page it shows) hands it on to
// its first stop, as soon as it has one: the keys start on what a user would use first rather
// than on nothing, whose first Tab lands on the scroll area. Content made anew gives the focus
// back to its control of the same name, else to its first stop. A stop the user reached is
// never taken from.
class FocusFirstStop : public QObject {
public:
    FocusFirstStop(QWidget* page, QScrollArea* scroll, QWidget* holder)
        : QObject(page), page_(page), scroll_(scroll), holder_(holder) {
        page->installEventFilter(this);
        holder->installEventFilter(this);
        holder->setProperty(kHandsFocusOn, true);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A page's content arriving later (a list loaded, a rebuild) lays its holder out anew.
        const bool arrived = watched == holder_ && event->type() == QEvent::LayoutRequest;
        const bool focused = watched == page_ && event->type() == QEvent::FocusIn;
        if ((arrived || focused) && waiting()) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!waiting()) return;
                    if (QWidget* stop = firstStop(holder_->property(kFocusAgain).toString())) {
                        holder_->setProperty(kFocusAgain, QVariant());
                        stop->setFocus(Qt::OtherFocusReason);
                    }
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool waiting() const { return page_->hasFocus() || holder_->hasFocus(); }

    // The stop named `name` when there is one, else the first.
    QWidget* firstStop(const QString& name) const {
        const QWidget* body = scroll_->widget();
        QWidget* first = nullptr;
        for (QWidget* w = scroll_->nextInFocusChain(); w && w != scroll_; w = w->nextInFocusChain()) {
            if (!body->isAncestorOf(w)) continue;
            if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisibleTo(body) || w->focusProxy())
                continue;
            if (!name.isEmpty() && w->objectName() == name) return w;
            if (!first) first = w;
        }
        return first;
    }

    QWidget* page_;
    QScrollArea* scroll_;
    QWidget* holder_;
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
    new FocusFirstStop(page, scroll, holder);
    return {scroll, holder, column};
}

}  // namespace gridlark
