#include "data_editor/expressions/expression_text_field.h"

#include "l10n/app_localizations.h"
#include "platform/url_launcher.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace gridlark {

namespace {

constexpr int kActionSpacing = 8;
constexpr int kListOffset = 4;
constexpr int kListWidth = 300;
constexpr int kListMaxHeight = 200;
constexpr auto kRevealDelay = std::chrono::milliseconds(1000);
constexpr auto kHideDelay = std::chrono::milliseconds(200);
constexpr int kRevealAnimationMs = 200;

QColor amber() { return QColor::fromRgba(0xFFFFA000); }
QColor green() { return QColor::fromRgba(0xFF388E3C); }

void setTextColour(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    w->setPalette(p);
}

bool inside(const QObject* object, const QWidget* container) {
    if (!container || !object || !object->isWidgetType()) return false;
    const auto* w = static_cast<const QWidget*>(object);
    return w == container || container->isAncestorOf(w);
}

const QIcon& functionIcon() {
    static const QIcon icon = glyphIcon(QStringLiteral("\u0192"));
    return icon;
}
const QIcon& columnIcon() {
    static const QIcon icon = glyphIcon(QStringLiteral("\u25A6"));
    return icon;
}

}  // namespace

// ---- ExpressionTextField ---------------------------------------------------------------------

ExpressionTextField::ExpressionTextField(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
    setObjectName(QStringLiteral("expressionTextField"));
    state_ = new ExpressionTextFieldState(this);
}

ExpressionTextField::~ExpressionTextField() {
    // The state lets go of its listeners and of the floating list before the children go.
    delete state_;
    state_ = nullptr;
}

void ExpressionTextField::setFields(Fields fields) {
    fields.initialText = fields_.initialText;
    fields_ = std::move(fields);
    state_->rebuild();
}

// ---- ExpressionTextFieldState ----------------------------------------------------------------

ExpressionTextFieldState::ExpressionTextFieldState(ExpressionTextField* field) : QObject(field), field_(field) {
    auto* outer = new QVBoxLayout(field);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(4);
    title_ = new QLabel(field);
    title_->setObjectName(QStringLiteral("expressionTitle"));
    outer->addWidget(title_);

    box_ = new QFrame(field);
    box_->setObjectName(QStringLiteral("expressionBox"));
    box_->setStyleSheet(QStringLiteral("#expressionBox { border: 1px solid #BDBDBD; border-radius: 6px; }"));
    auto* inner = new QVBoxLayout(box_);
    inner->setContentsMargins(8, 8, 8, 8);
    inner->setSpacing(6);
    outer->addWidget(box_);

    actionRow_ = new QWidget(box_);
    actionRow_->setObjectName(QStringLiteral("expressionActions"));
    actionLayout_ = new QHBoxLayout(actionRow_);
    actionLayout_->setContentsMargins(0, 0, 0, 0);
    actionLayout_->setSpacing(kActionSpacing);
    inner->addWidget(actionRow_);

    validationLine_ = new QFrame(box_);
    validationLine_->setObjectName(QStringLiteral("expressionValidation"));
    validationLine_->setFrameShape(QFrame::StyledPanel);
    auto* line = new QHBoxLayout(validationLine_);
    line->setContentsMargins(6, 4, 6, 4);
    validationIcon_ = new QLabel(validationLine_);
    validationIcon_->setObjectName(QStringLiteral("expressionValidationIcon"));
    validationMessage_ = new QLabel(validationLine_);
    validationMessage_->setObjectName(QStringLiteral("expressionValidationMessage"));
    validationMessage_->setWordWrap(true);
    helpButton_ = new QToolButton(validationLine_);
    helpButton_->setObjectName(QStringLiteral("expressionHelp"));
    helpButton_->setIcon(field->style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    helpButton_->setAutoRaise(true);
    connect(helpButton_, &QToolButton::clicked, this, &ExpressionTextFieldState::openHelp);
    line->addWidget(validationIcon_);
    line->addWidget(validationMessage_, 1);
    line->addWidget(helpButton_);
    inner->addWidget(validationLine_);

    textArea_ = new QPlainTextEdit(box_);
    textArea_->setObjectName(QStringLiteral("expressionTextArea"));
    textArea_->setTabChangesFocus(true);
    textArea_->setPlainText(field->fields_.initialText);
    // Where the caret shows once the area takes the focus without a click.
    textArea_->moveCursor(QTextCursor::End);
    QPalette filled = textArea_->palette();
    filled.setColor(QPalette::Base, QColor::fromRgba(0xFFF5F5F5));
    textArea_->setPalette(filled);
    inner->addWidget(textArea_);

    helper_ = new QLabel(box_);
    helper_->setObjectName(QStringLiteral("expressionHelper"));
    helper_->setWordWrap(true);
    QFont small = helper_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    helper_->setFont(small);
    inner->addWidget(helper_);

    connect(textArea_, &QPlainTextEdit::cursorPositionChanged, this, [this] { caretPlaced_ = true; });
    connect(textArea_, &QPlainTextEdit::textChanged, this, &ExpressionTextFieldState::typedChange);
    connect(textArea_, &QPlainTextEdit::textChanged, this, &ExpressionTextFieldState::onTextChangedForAutocomplete);
    connect(textArea_, &QPlainTextEdit::cursorPositionChanged, this,
            &ExpressionTextFieldState::onTextChangedForAutocomplete);
    textArea_->installEventFilter(this);
    textArea_->viewport()->installEventFilter(this);
    field->installEventFilter(this);
    rebuild();
}

ExpressionTextFieldState::~ExpressionTextFieldState() {
    qApp->removeEventFilter(this);
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    if (scrollPosition_) scrollPosition_->verticalScrollBar()->disconnect(this);
    if (textArea_) {
        textArea_->disconnect(this);
        textArea_->removeEventFilter(this);
        textArea_->viewport()->removeEventFilter(this);
    }
    hideList();
}

QString ExpressionTextFieldState::text() const { return textArea_->toPlainText(); }

TextSelection ExpressionTextFieldState::selection() const {
    // Until the caret is placed (focus, click, typing, an insertion) there is no selection: the
    // owner's insertions then go to the end of the text and replace no word.
    if (!caretPlaced_) return TextSelection{};
    const QTextCursor c = textArea_->textCursor();
    return TextSelection{c.anchor(), c.position()};
}

void ExpressionTextFieldState::setEdit(const TextEdit& edit) {
    applying_ = true;
    QTextCursor c(textArea_->document());
    c.beginEditBlock();
    c.select(QTextCursor::Document);
    c.insertText(edit.text);
    c.endEditBlock();
    c.setPosition(qBound(0, edit.caret, int(edit.text.size())));
    textArea_->setTextCursor(c);
    applying_ = false;
    updateValidationLine();
    onTextChangedForAutocomplete();
    if (field_->fields_.onChanged) field_->fields_.onChanged(edit.text);
}

void ExpressionTextFieldState::insertAtCursor(const QString& inserted) {
    setEdit(gridlark::insertAtCursor(text(), selection(), inserted));
    textArea_->setFocus(Qt::OtherFocusReason);
}

void ExpressionTextFieldState::insertFunctionCall(const QString& call) {
    setEdit(gridlark::insertFunctionCall(text(), selection(), call));
    textArea_->setFocus(Qt::OtherFocusReason);
}

void ExpressionTextFieldState::insertReplacingBlock(const QString& token) {
    setEdit(gridlark::insertReplacingBlock(text(), selection(), token));
    textArea_->setFocus(Qt::OtherFocusReason);
}

void ExpressionTextFieldState::applySuggestion(int index) {
    if (index < 0 || index >= visibleSuggestions_.size()) return;
    const AutocompleteSuggestion suggestion = visibleSuggestions_[index];
    const std::optional<TextEdit> edit = gridlark::applySuggestion(text(), selection(), suggestion);
    if (!edit) return;
    setEdit(*edit);
    hideList();
    textArea_->setFocus(Qt::OtherFocusReason);
}

void ExpressionTextFieldState::typedChange() {
    if (applying_) return;
    updateValidationLine();
    if (field_->fields_.onChanged) field_->fields_.onChanged(text());
}

void ExpressionTextFieldState::onTextChangedForAutocomplete() {
    if (applying_) return;
    const QList<AutocompleteSuggestion> shown =
        gridlark::visibleSuggestions(field_->fields_.suggestions, textArea_->hasFocus(), text(), selection());
    if (shown.isEmpty()) {
        hideList();
        return;
    }
    visibleSuggestions_ = shown;
    showList();
}

void ExpressionTextFieldState::showList() {
    if (!completionLayer_) {
        completionLayer_ = new QListWidget(field_->window());
        completionLayer_->setObjectName(QStringLiteral("expressionCompletions"));
        completionLayer_->setFocusPolicy(Qt::NoFocus);
        completionLayer_->setUniformItemSizes(false);
        completionLayer_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        connect(completionLayer_, &QListWidget::itemClicked, this,
                [this](QListWidgetItem* item) { applySuggestion(completionLayer_->row(item)); });
    }
    completionLayer_->clear();
    const QFontMetrics metrics(completionLayer_->font());
    const int textWidth = kListWidth - completionLayer_->iconSize().width() - 24;
    for (const AutocompleteSuggestion& s : visibleSuggestions_) {
        QString shown = s.displayText;
        if (s.detail && !s.detail->isEmpty())
            shown += QLatin1Char('\n') + metrics.elidedText(*s.detail, Qt::ElideRight, textWidth);
        auto* item = new QListWidgetItem(s.type == SuggestionType::function ? functionIcon() : columnIcon(), shown);
        item->setData(Qt::UserRole, int(s.type));
        completionLayer_->addItem(item);
    }
    placeList();
    completionLayer_->raise();
}

void ExpressionTextFieldState::hideList() {
    visibleSuggestions_.clear();
    if (!completionLayer_) return;
    // Deleted later: the list may be the sender of the tap being handled.
    completionLayer_->hide();
    completionLayer_->deleteLater();
    completionLayer_ = nullptr;
}

void ExpressionTextFieldState::placeList() {
    if (!completionLayer_) return;
    QWidget* host = completionLayer_->parentWidget();
    int height = 2 * completionLayer_->frameWidth();
    for (int i = 0; i < completionLayer_->count(); ++i) height += completionLayer_->sizeHintForRow(i);
    const QPoint at = textArea_->mapTo(host, QPoint(0, textArea_->height() + kListOffset));
    completionLayer_->setGeometry(at.x(), at.y(), kListWidth, qMin(height, kListMaxHeight));
    // Not drawn while the text area is not.
    completionLayer_->setVisible(textArea_->isVisible() && !textArea_->visibleRegion().isEmpty());
}

bool ExpressionTextFieldState::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // A press anywhere but in the text area or its list takes the focus away (this filter sits
    // on the application while the text area has the focus).
    if (type == QEvent::MouseButtonPress && watched->isWidgetType() && textArea_->hasFocus() &&
        !inside(watched, textArea_) && !inside(watched, completionLayer_)) {
        textArea_->clearFocus();
    }
    if (watched == textArea_) {
        if (type == QEvent::FocusIn) focusGained();
        else if (type == QEvent::FocusOut) focusLost();
        else if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show || type == QEvent::Hide)
            placeList();
    } else if (watched == textArea_->viewport()) {
        if (type == QEvent::MouseButtonRelease) onTextChangedForAutocomplete();
    } else if (watched == field_) {
        if (type == QEvent::ParentChange) {
            hideList();
            attachScrollArea();
        } else if (type == QEvent::Show) {
            attachScrollArea();
            updateActionLook();
        } else if (type == QEvent::Resize) {
            updateActionLook();
        }
    } else if (watched == watchedWindow_.data()) {
        if (type == QEvent::Resize) {
            updateActionLook();
            placeList();
        }
    }
    return QObject::eventFilter(watched, event);
}

void ExpressionTextFieldState::focusGained() {
    caretPlaced_ = true;
    qApp->removeEventFilter(this);
    qApp->installEventFilter(this);
    onTextChangedForAutocomplete();
    spawn(revealAfterFocus(QPointer<ExpressionTextFieldState>(this)));
}

void ExpressionTextFieldState::focusLost() {
    qApp->removeEventFilter(this);
    spawn(hideAfterFocusLoss(QPointer<ExpressionTextFieldState>(this)));
}

Task<void> ExpressionTextFieldState::revealAfterFocus(QPointer<ExpressionTextFieldState> self) {
    co_await sleepFor(kRevealDelay);
    if (!self || !self->textArea_->hasFocus() || !self->scrollPosition_) co_return;
    QAbstractScrollArea* area = self->scrollPosition_;
    QWidget* viewport = area->viewport();
    const QRect rect(self->textArea_->mapTo(viewport, QPoint(0, 0)), self->textArea_->size());
    // Only a text area reaching below the visible part is brought up, to its lower edge.
    const int delta = rect.bottom() + 1 - viewport->height();
    if (delta <= 0) co_return;
    QScrollBar* bar = area->verticalScrollBar();
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(kRevealAnimationMs);
    animation->setStartValue(bar->value());
    animation->setEndValue(qBound(bar->minimum(), bar->value() + delta, bar->maximum()));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

Task<void> ExpressionTextFieldState::hideAfterFocusLoss(QPointer<ExpressionTextFieldState> self) {
    co_await sleepFor(kHideDelay);
    // The focus as it is now: it may have come back meanwhile.
    if (self && !self->textArea_->hasFocus()) self->hideList();
}

void ExpressionTextFieldState::attachScrollArea() {
    QWidget* window = field_->window();
    if (watchedWindow_ != window) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window;
        if (window != field_) window->installEventFilter(this);
    }
    QAbstractScrollArea* nearest = nullptr;
    for (QWidget* w = field_->parentWidget(); w && !nearest; w = w->parentWidget())
        nearest = qobject_cast<QAbstractScrollArea*>(w);
    if (nearest == scrollPosition_.data()) return;
    if (scrollPosition_) scrollPosition_->verticalScrollBar()->disconnect(this);
    scrollPosition_ = nearest;
    if (nearest)
        connect(nearest->verticalScrollBar(), &QScrollBar::valueChanged, this,
                &ExpressionTextFieldState::enclosingScrolled);
}

void ExpressionTextFieldState::enclosingScrolled() {
    placeList();
    if (!scrollPosition_ || !textArea_->hasFocus()) return;
    QWidget* viewport = scrollPosition_->viewport();
    const QRect rect(textArea_->mapTo(viewport, QPoint(0, 0)), textArea_->size());
    if (rect.bottom() < 0 || rect.top() >= viewport->height()) textArea_->clearFocus();
}

bool ExpressionTextFieldState::compact() const { return field_->window()->width() < ExpressionTextField::kCompactWindowWidth; }

void ExpressionTextFieldState::buildActions() {
    for (QToolButton* b : actionButtons_) delete b->parentWidget();
    actionButtons_.clear();
    const QList<ExpressionAction>& actions = field_->fields_.actions;
    actionRow_->setVisible(!actions.isEmpty());
    const QString outlined = QStringLiteral(
        "QToolButton { border: 1px solid #9E9E9E; border-radius: 4px; padding: 4px 8px; }"
        "QToolButton::menu-indicator { image: none; }");
    for (const ExpressionAction& action : actions) {
        auto* share = new QWidget(actionRow_);
        auto* shareLayout = new QHBoxLayout(share);
        shareLayout->setContentsMargins(0, 0, 0, 0);
        auto* button = new QToolButton(share);
        button->setObjectName(QStringLiteral("expressionAction:") + action.label);
        button->setIcon(action.icon);
        button->setToolTip(action.label);
        button->setProperty("fullLabel", action.label);
        button->setStyleSheet(outlined);
        if (action.isMenu()) {
            button->setPopupMode(QToolButton::InstantPopup);
            auto* menu = new QMenu(button);
            menu->setObjectName(QStringLiteral("expressionActionMenu"));
            const auto builder = action.itemBuilder;
            connect(menu, &QMenu::aboutToShow, menu, [menu, builder] {
                menu->clear();
                int height = 0;
                for (const ExpressionMenuEntry& entry : builder()) {
                    QAction* a = menu->addAction(entry.text);
                    a->setData(entry.value);
                    height = qMax(height, entry.height);
                }
                menu->setStyleSheet(height > 0 ? QStringLiteral("QMenu::item { min-height: %1px; }").arg(height - 8)
                                               : QString());
            });
            const auto onSelected = action.onSelected;
            connect(menu, &QMenu::triggered, menu, [onSelected](QAction* a) {
                if (onSelected) onSelected(a->data().toString());
            });
            button->setMenu(menu);
        } else if (action.onPressed) {
            const auto onPressed = action.onPressed;
            connect(button, &QToolButton::clicked, button, [onPressed] { onPressed(); });
        }
        shareLayout->addWidget(button);
        shareLayout->addStretch(1);
        actionLayout_->addWidget(share, 1);
        actionButtons_.append(button);
    }
    updateActionLook();
}

void ExpressionTextFieldState::updateActionLook() {
    const bool small = compact();
    const int count = int(actionButtons_.size());
    const int share = count == 0 ? 0 : (actionRow_->width() - kActionSpacing * (count - 1)) / count;
    for (QToolButton* b : actionButtons_) {
        const QString label = b->property("fullLabel").toString();
        if (small) {
            b->setToolButtonStyle(Qt::ToolButtonIconOnly);
            b->setText(label);
        } else {
            b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            const int room = share - b->iconSize().width() - 28;
            b->setText(room > 0 ? b->fontMetrics().elidedText(label, Qt::ElideRight, room) : label);
        }
    }
}

void ExpressionTextFieldState::updateValidationLine() {
    const ExpressionTextField::Fields& f = field_->fields_;
    validationLine_->setVisible(f.showValidation);
    const bool empty = text().trimmed().isEmpty();
    const bool errors = !f.errors.isEmpty();
    validationIcon_->setVisible(!empty);
    validationIcon_->setText(errors ? QStringLiteral("\u26A0") : QStringLiteral("\u2714"));
    setTextColour(validationIcon_, errors ? amber() : green());
    if (errors) {
        validationMessage_->setText(f.errors.join(QLatin1Char('\n')));
        setTextColour(validationMessage_, amber());
    } else if (empty) {
        validationMessage_->clear();
    } else {
        const AppLocalizations* l = AppLocalizations::of(field_);
        validationMessage_->setText(l ? l->exprEditorValid() : AppLocalizationsEn().exprEditorValid());
        setTextColour(validationMessage_, green());
    }
}

void ExpressionTextFieldState::openHelp() {
    const AppLocalizations* l = AppLocalizations::of(field_);
    const QString language = l && l->localeName() == QLatin1String("fr") ? QStringLiteral("fr") : QStringLiteral("en");
    urlLauncher()->openExternal(QUrl(QString::fromLatin1(ExpressionTextField::kWebSite) + QLatin1Char('/') + language +
                                     QStringLiteral("/user-manual/expressions/")));
}

void ExpressionTextFieldState::rebuild() {
    const ExpressionTextField::Fields& f = field_->fields_;
    title_->setText(f.label);
    textArea_->setPlaceholderText(f.hintText);
    helper_->setText(f.helperText);
    helper_->setVisible(!f.helperText.isEmpty());
    const QFontMetrics metrics(textArea_->font());
    const int extra = int(textArea_->document()->documentMargin() * 2) + textArea_->frameWidth() * 2 +
                      textArea_->contentsMargins().top() + textArea_->contentsMargins().bottom();
    textArea_->setMinimumHeight(metrics.lineSpacing() * qMax(1, f.minLines) + extra);
    textArea_->setMaximumHeight(metrics.lineSpacing() * qMax(f.minLines, f.maxLines) + extra);
    buildActions();
    updateValidationLine();
    onTextChangedForAutocomplete();
}

}  // namespace gridlark
