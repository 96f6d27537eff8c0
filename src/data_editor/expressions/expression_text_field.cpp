/*
 * Runs a multi-line expression input with action buttons, a validation strip and a floating
 * completion list. The widget holds the fields given by its owner, while a state object, created
 * in its constructor and deleted in its destructor, holds the behaviour. Typing arrives through
 * the text area's signals and insertions through setEdit; both refresh the strip, call onChanged
 * and lead to a completion lookup, and applying_ keeps an insertion from also running the typing
 * path. One event filter serves the list's keys, the focus and the placing of the list. New fields
 * go through rebuild, which leaves the typed text alone.
 */
#include "data_editor/expressions/expression_text_field.h"

#include "l10n/app_localizations.h"
#include "platform/url_launcher.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStyle>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextLayout>
#include <QtMath>
#include <algorithm>
#include <iterator>
#include <QTextCursor>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace gridlark {

namespace {

constexpr int kActionSpacing = 8;
constexpr int kListOffset = 4;
constexpr int kFieldListWidth = 300;
constexpr int kListMaxHeight = 200;
// Focus that is gone again when this wait ends causes no scrolling, since revealAfterFocus looks
// at the focus only afterwards.
constexpr auto kRevealDelay = std::chrono::milliseconds(1000);
constexpr auto kHideDelay = std::chrono::milliseconds(200);
constexpr int kRevealAnimationMs = 200;

constexpr int kIconSize = 16;
constexpr int kRowPadding = 4;
constexpr int kDetailRole = ExpressionTextFieldState::kDetailRole;

// Changes one role in a copy of the widget's own palette, so its other colours stay as they were.
void setTextColour(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    w->setPalette(p);
}

// True for the container itself as well as for its descendants. A null container holds nothing, so
// a closed completion list can be passed as it is.
bool inside(const QObject* object, const QWidget* container) {
    if (!container || !object || !object->isWidgetType()) return false;
    const auto* w = static_cast<const QWidget*>(object);
    return w == container || container->isAncestorOf(w);
}

// The icon is made on the first call rather than at program start, and each later row shares it.
const QIcon& functionIcon() {
    static const QIcon icon = Icons::icon(IconRole::function);
    return icon;
}
const QIcon& columnIcon() {
    static const QIcon icon = Icons::icon(IconRole::table);
    return icon;
}

// Works on the point size, so a 10 point font becomes 8.5 points.
QFont smallerFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

// One completion: the icon, the shown text, and under it the detail in smaller, muted letters,
// each on one line cut with an ellipsis so that the list never scrolls sideways.
class CompletionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The width is left at 0 because placeList sets the list's width and rows never scroll
    // sideways. The height must match what paint draws: with a 15 pixel name line and a 13 pixel
    // detail line it is 28 + 8 = 36, without the detail max(15, 16) + 8 = 24.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool detail = !index.data(kDetailRole).toString().isEmpty();
        int height = QFontMetrics(option.font).height();
        if (detail) height += QFontMetrics(smallerFont(option.font)).height();
        return {0, qMax(height, kIconSize) + 2 * kRowPadding};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem background(option);
        initStyleOption(&background, index);
        // The style draws only the row's panel with its selection; the text and icon are removed
        // from the copied option because they are drawn by hand below.
        background.text.clear();
        background.icon = QIcon();
        const QWidget* view = option.widget;
        QStyle* style = view ? view->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, view);

        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& palette = option.palette;
        const QColor textColour = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // On a selected row the muted colour gives way to the highlight's text colour, so that the
        // detail stays readable on the highlight.
        const QColor detailColour = selected ? textColour : theme::mutedTextColor();
        const QRect r = option.rect.adjusted(kRowPadding + 2, kRowPadding, -kRowPadding - 2, -kRowPadding);
        const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
        // The icon is centred on the first text line, not on the whole row, so it stays beside the
        // name when a detail follows. A 20 pixel line moves it down by (20 - 16) / 2 = 2.
        const QRect iconRect(r.left(), r.top() + (QFontMetrics(option.font).height() - kIconSize) / 2, kIconSize,
                             kIconSize);
        icon.paint(painter, iconRect, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
        // QRect::right() is the last pixel inside, hence the 1, followed by a gap of 8. An icon
        // starting at 6 ends at pixel 21 and the text starts at 30.
        const int textLeft = iconRect.right() + 1 + 8;
        const int textWidth = qMax(0, r.right() + 1 - textLeft);

        // The view paints its other rows with the same painter, so the font and pen set here are
        // put back at the end.
        painter->save();
        QFont nameFont = option.font;
        nameFont.setWeight(QFont::DemiBold);
        const QFontMetrics nameMetrics(nameFont);
        painter->setFont(nameFont);
        painter->setPen(textColour);
        const QRect nameRect(textLeft, r.top(), textWidth, nameMetrics.height());
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                          nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textWidth));
        const QString detail = index.data(kDetailRole).toString();
        if (!detail.isEmpty()) {
            const QFont detailFont = smallerFont(option.font);
            const QFontMetrics detailMetrics(detailFont);
            painter->setFont(detailFont);
            painter->setPen(detailColour);
            const QRect detailRect(textLeft, nameRect.bottom() + 1, textWidth, detailMetrics.height());
            painter->drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                              detailMetrics.elidedText(detail, Qt::ElideRight, textWidth));
        }
        painter->restore();
    }
};

// The rows of an action's menu at the height its entries ask for (0: the style's own).
class MenuRowStyle : public QProxyStyle {
public:
    // QWidget::setStyle does not take ownership of a style, so the owner given here, the menu,
    // deletes it as its parent.
    explicit MenuRowStyle(QObject* owner) { setParent(owner); }
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        // The style still decides the width; only the height of real entries is replaced, and
        // separators keep their own.
        QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (type == CT_MenuItem && rowHeight > 0 && item && item->menuItemType != QStyleOptionMenuItem::Separator)
            s.setHeight(rowHeight);
        return s;
    }
    // Written by the handler that fills the menu, each time the menu is about to show.
    int rowHeight = 0;
};

// The text area of the field: the padding around the text lies outside the scrolled viewport,
// so that the viewport holds whole lines only and no part of a further line peeks in.
class ExpressionArea : public QPlainTextEdit {
public:
    explicit ExpressionArea(QWidget* parent) : QPlainTextEdit(parent) {
        // The document's own margin would scroll with the text, so it is set to 0 and the padding
        // is made from viewport margins instead.
        document()->setDocumentMargin(0);
        setViewportMargins(kPadding, kPadding, kPadding, kPadding);
        // The padding lies outside the viewport, so the area has to fill it itself, in the same
        // Base colour as the viewport.
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Base);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Slim and without arrows: two lines of height leave room for its handle.
        verticalScrollBar()->setStyleSheet(
            QStringLiteral("QScrollBar:vertical { width: 8px; background: transparent; margin: 0; }"
                           "QScrollBar::handle:vertical { background: #9E9E9E; border-radius: 4px; min-height: 10px; }"
                           "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                           "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    }

    // The height of one line of text as the area lays it out.
    int lineHeight() const {
        // The laid-out line is preferred because its height can differ from the font's metrics;
        // those serve only while there is no layout yet. Rounding up keeps a line of 14.4 pixels
        // from being cut at 14.
        const QTextBlock block = document()->firstBlock();
        const QTextLayout* layout = block.layout();
        if (layout && layout->lineCount() > 0) return qCeil(layout->lineAt(0).height());
        return QFontMetrics(font()).height();
    }
    // Exact for whole lines: 3 lines of 15 pixels with a 1 pixel frame need 45 + 12 + 2 = 59.
    int heightForLines(int lines) const { return lines * lineHeight() + 2 * kPadding + 2 * frameWidth(); }

    static constexpr int kPadding = 6;
};

}  // namespace

// ---- ExpressionTextField ---------------------------------------------------------------------

ExpressionTextField::ExpressionTextField(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
    setObjectName(QStringLiteral("expressionTextField"));
    // The state's constructor reads fields_ to build the widgets, so fields_ must be filled before
    // this.
    state_ = new ExpressionTextFieldState(this);
}

ExpressionTextField::~ExpressionTextField() {
    // The state lets go of its listeners and of the floating list before the children go.
    delete state_;
    state_ = nullptr;
}

void ExpressionTextField::setFields(Fields fields) {
    // The initial text counts only at construction. Later fields cannot change it, and what the
    // user has typed stays in the text area.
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
    validationLine_->setFrameShape(QFrame::NoFrame);
    auto* line = new QHBoxLayout(validationLine_);
    line->setContentsMargins(6, 4, 6, 4);
    validationIcon_ = new QLabel(validationLine_);
    validationIcon_->setObjectName(QStringLiteral("expressionValidationIcon"));
    validationMessage_ = new QLabel(validationLine_);
    validationMessage_->setObjectName(QStringLiteral("expressionValidationMessage"));
    validationMessage_->setWordWrap(true);
    helpButton_ = new QToolButton(validationLine_);
    helpButton_->setObjectName(QStringLiteral("expressionHelp"));
    helpButton_->setIcon(Icons::icon(IconRole::helpOutline));
    helpButton_->setAutoRaise(true);
    helpButton_->setCursor(Qt::PointingHandCursor);
    connect(helpButton_, &QToolButton::clicked, this, &ExpressionTextFieldState::openHelp);
    line->addWidget(validationIcon_);
    line->addWidget(validationMessage_, 1);
    line->addWidget(helpButton_);
    inner->addWidget(validationLine_);

    textArea_ = new ExpressionArea(box_);
    textArea_->setObjectName(QStringLiteral("expressionTextArea"));
    // Tab moves to the next widget and never puts a tab character into the expression.
    textArea_->setTabChangesFocus(true);
    // Set before the signals are connected, so that the initial text is not reported through
    // onChanged and does not count as a placed caret.
    textArea_->setPlainText(field->fields_.initialText);
    // Where the caret shows once the area takes the focus without a click.
    textArea_->moveCursor(QTextCursor::End);
    QPalette filled = textArea_->palette();
    filled.setColor(QPalette::Base, theme::topBackgroundColor());
    // The greyed example must still be read.
    filled.setColor(QPalette::PlaceholderText, theme::mutedTextColor());
    textArea_->setPalette(filled);
    inner->addWidget(textArea_);

    helper_ = new QLabel(box_);
    helper_->setObjectName(QStringLiteral("expressionHelper"));
    helper_->setWordWrap(true);
    helper_->setFont(smallerFont(helper_->font()));
    inner->addWidget(helper_);

    // Connected before the completion lookup on the same signal: slots run in the order of
    // connection, and the lookup reads selection(), which depends on caretPlaced_.
    connect(textArea_, &QPlainTextEdit::cursorPositionChanged, this, [this] { caretPlaced_ = true; });
    // Comes before the lookup, so that suggestions the owner replaces from within onChanged are
    // already the ones looked up.
    connect(textArea_, &QPlainTextEdit::textChanged, this, &ExpressionTextFieldState::typedChange);
    connect(textArea_, &QPlainTextEdit::textChanged, this, &ExpressionTextFieldState::onTextChangedForAutocomplete);
    connect(textArea_, &QPlainTextEdit::cursorPositionChanged, this,
            &ExpressionTextFieldState::onTextChangedForAutocomplete);
    textArea_->installEventFilter(this);
    // Keys and focus arrive at the text area, but mouse events arrive at its viewport, so both are
    // watched.
    textArea_->viewport()->installEventFilter(this);
    field->installEventFilter(this);
    // Last, because it writes to the widgets created above.
    rebuild();
}

ExpressionTextFieldState::~ExpressionTextFieldState() {
    // Qt ignores the removal of a filter that is not installed, so this needs no test for the
    // focus.
    qApp->removeEventFilter(this);
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    if (scrollPosition_) scrollPosition_->verticalScrollBar()->disconnect(this);
    if (textArea_) {
        // The text area outlives the state, as a child of the field's box, and must not call back
        // into it.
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
    // The anchor comes first and the caret second, so a selection made from right to left has the
    // larger number first.
    const QTextCursor c = textArea_->textCursor();
    return TextSelection{c.anchor(), c.position()};
}

void ExpressionTextFieldState::setEdit(const TextEdit& edit) {
    // Replacing the text and moving the caret emit signals with the caret in passing positions.
    // The handlers skip these while the flag is set, and their work is done once below.
    applying_ = true;
    // Editing through a cursor keeps the undo history, which setPlainText would clear, and the
    // edit block makes the replacement a single undo step.
    QTextCursor c(textArea_->document());
    c.beginEditBlock();
    c.select(QTextCursor::Document);
    c.insertText(edit.text);
    c.endEditBlock();
    // A caret outside the text is brought to the nearest end: 12 in a text of 9 characters becomes
    // 9.
    c.setPosition(qBound(0, edit.caret, int(edit.text.size())));
    // The handler that sets caretPlaced_ does not look at applying_, so moving the caret here
    // counts as placing it.
    textArea_->setTextCursor(c);
    applying_ = false;
    updateValidationLine();
    onTextChangedForAutocomplete();
    // Called last, when the text, caret, strip and list agree, because the owner may answer with
    // setFields.
    if (field_->fields_.onChanged) field_->fields_.onChanged(edit.text);
}

void ExpressionTextFieldState::insertAtCursor(const QString& inserted) {
    // The edit is worked out before the focus is requested. Gaining the focus marks the caret as
    // placed, and a text area never entered before would then no longer report that it has no
    // selection.
    setEdit(gridlark::insertAtCursor(text(), selection(), inserted));
    textArea_->setFocus(Qt::OtherFocusReason);
}

void ExpressionTextFieldState::insertFunctionCall(const QString& call) {
    // The free function of the same name computes the new text and caret; without the namespace
    // the name would mean this method.
    setEdit(gridlark::insertFunctionCall(text(), selection(), call));
    textArea_->setFocus(Qt::OtherFocusReason);
}

void ExpressionTextFieldState::insertReplacingBlock(const QString& token) {
    setEdit(gridlark::insertReplacingBlock(text(), selection(), token));
    textArea_->setFocus(Qt::OtherFocusReason);
}

void ExpressionTextFieldState::applySuggestion(int index) {
    // The index is a row of the list, which showList fills in the order of visibleSuggestions_. An
    // index from outside the current list is ignored.
    if (index < 0 || index >= visibleSuggestions_.size()) return;
    // A copy, because setEdit runs the lookup again and that replaces or clears
    // visibleSuggestions_.
    const AutocompleteSuggestion suggestion = visibleSuggestions_[index];
    const std::optional<TextEdit> edit = gridlark::applySuggestion(text(), selection(), suggestion);
    // With no edit to make, the text and the open list stay as they are.
    if (!edit) return;
    setEdit(*edit);
    // Comes after setEdit, whose lookup may just have opened a list for the completed text.
    hideList();
    textArea_->setFocus(Qt::OtherFocusReason);
}

void ExpressionTextFieldState::typedChange() {
    // setEdit updates the strip and calls onChanged itself; without this test the owner would hear
    // of one insertion twice.
    if (applying_) return;
    updateValidationLine();
    if (field_->fields_.onChanged) field_->fields_.onChanged(text());
}

void ExpressionTextFieldState::onTextChangedForAutocomplete() {
    if (applying_) return;
    // Closed with Escape: it stays closed until the text changes.
    if (dismissedText_) {
        // Compares the text only, so moving the caret does not bring the list back. After Escape
        // at "pri", typing "c" clears the mark, and deleting that "c" leaves the list free to open
        // again.
        if (*dismissedText_ == text()) {
            hideList();
            return;
        }
        dismissedText_.reset();
    }
    const QList<AutocompleteSuggestion> shown =
        gridlark::visibleSuggestions(field_->fields_.suggestions, textArea_->hasFocus(), text(), selection());
    if (shown.isEmpty()) {
        hideList();
        return;
    }
    // Stored before the list is filled, so that row numbers and suggestions match.
    visibleSuggestions_ = shown;
    showList();
}

void ExpressionTextFieldState::showList() {
    if (!completionLayer_) {
        // A child of the window rather than of the field, so that it can reach over neighbouring
        // widgets and is not clipped by an enclosing scroll area. It therefore has to be moved by
        // hand, in placeList.
        completionLayer_ = new QListWidget(field_->window());
        completionLayer_->setObjectName(QStringLiteral("expressionCompletions"));
        // A click on the list leaves the focus in the text area, so the keys keep arriving there
        // and focusLost does not run.
        completionLayer_->setFocusPolicy(Qt::NoFocus);
        // Rows with a detail are taller than rows without one.
        completionLayer_->setUniformItemSizes(false);
        completionLayer_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        completionLayer_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        completionLayer_->setTextElideMode(Qt::ElideRight);
        completionLayer_->setMouseTracking(true);
        completionLayer_->setItemDelegate(new CompletionDelegate(completionLayer_));
        connect(completionLayer_, &QListWidget::itemClicked, this,
                [this](QListWidgetItem* item) { applySuggestion(completionLayer_->row(item)); });
    }
    completionLayer_->clear();
    for (const AutocompleteSuggestion& s : visibleSuggestions_) {
        auto* item =
            new QListWidgetItem(s.type == SuggestionType::function ? functionIcon() : columnIcon(), s.displayText);
        item->setData(Qt::UserRole, int(s.type));
        if (s.detail && !s.detail->isEmpty()) {
            item->setData(kDetailRole, *s.detail);
            // The delegate may cut both texts with an ellipsis; the tooltip shows them in full.
            item->setToolTip(s.displayText + QLatin1Char('\n') + *s.detail);
        }
        completionLayer_->addItem(item);
    }
    // The keys choose from the list only once it is entered (Down or Up); Enter before that takes
    // the first entry.
    completionLayer_->setCurrentRow(-1);
    // The height is summed from the rows, so the list is placed only after it has been filled.
    placeList();
    completionLayer_->raise();
}

void ExpressionTextFieldState::hideList() {
    // Cleared even when no list exists, so that no old suggestion can be applied by its index.
    visibleSuggestions_.clear();
    if (!completionLayer_) return;
    // Deleted later: the list may be the sender of the tap being handled.
    completionLayer_->hide();
    completionLayer_->deleteLater();
    // Forgotten at once although the widget lives on until its deferred deletion: listShown is
    // false from here, and the next showList makes a new list.
    completionLayer_ = nullptr;
}

void ExpressionTextFieldState::placeList() {
    if (!completionLayer_) return;
    QWidget* host = completionLayer_->parentWidget();
    // As many whole rows as fit: the last one shown is never cut in half.
    int height = 2 * completionLayer_->frameWidth();
    // With a 1 pixel frame and rows of 36, five rows make 2 + 180 = 182 and a sixth would make
    // 218, over 200, so the list is 182 high and scrolls.
    for (int i = 0; i < completionLayer_->count(); ++i) {
        const int row = completionLayer_->sizeHintForRow(i);
        if (height + row > kListMaxHeight) break;
        height += row;
    }
    // Mapped into the parent's coordinates, because setGeometry works in those; the list starts
    // just under the text area.
    const QPoint at = textArea_->mapTo(host, QPoint(0, textArea_->height() + kListOffset));
    // Kept inside a window narrower than the list.
    const int width = qMin(kFieldListWidth, host->width());
    // Shifted left as far as needed: in a window of 800 a text area at 600 gets its list at 800 -
    // 300 = 500. In a window of 250 the list is 250 wide and starts at 0.
    const int x = qMax(0, qMin(at.x(), host->width() - width));
    completionLayer_->setGeometry(x, at.y(), width, qMin(height, kListMaxHeight));
    // Not drawn while the text area is not.
    completionLayer_->setVisible(textArea_->isVisible() && !textArea_->visibleRegion().isEmpty());
}

// A list that exists but is hidden along with its text area does not count, so its keys go to the
// text.
bool ExpressionTextFieldState::listShown() const { return completionLayer_ && completionLayer_->isVisible(); }

void ExpressionTextFieldState::moveInList(int row) {
    const int count = completionLayer_->count();
    if (count == 0) return;
    // The ends do not wrap around: Down on the last row and Up on the first stay where they are.
    row = qBound(0, row, count - 1);
    completionLayer_->setCurrentRow(row);
    completionLayer_->scrollToItem(completionLayer_->item(row));
}

// Answers whether the key is used up. False lets the text area handle it as usual, which is how
// typing continues while the list is open.
bool ExpressionTextFieldState::listKey(QKeyEvent* key) {
    if (!listShown()) {
        // Asked for again after Escape.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::ControlModifier) {
            // Without this the lookup would find the dismissed text unchanged and hide the list
            // again.
            dismissedText_.reset();
            onTextChangedForAutocomplete();
            return true;
        }
        return false;
    }
    const int row = completionLayer_->currentRow();
    // Rows in one view, judged by the current row's height: 180 / 36 = 5. The inner limit prevents
    // a division by zero and the outer one a step of no rows.
    const int page =
        qMax(1, completionLayer_->viewport()->height() / qMax(1, completionLayer_->sizeHintForRow(qMax(0, row))));
    switch (key->key()) {
    case Qt::Key_Down: moveInList(row < 0 ? 0 : row + 1); return true;
    case Qt::Key_Up: moveInList(row < 0 ? completionLayer_->count() - 1 : row - 1); return true;
    // A row of -1 means the list is not yet entered. With a page of 5 the first press then goes to
    // row 4, the last one in view, and the next to row 9.
    case Qt::Key_PageDown: moveInList(row < 0 ? page - 1 : row + page); return true;
    case Qt::Key_PageUp: moveInList(row < 0 ? 0 : row - page); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: applySuggestion(qMax(0, row)); return true;
    case Qt::Key_Escape:
        // Only the list goes; the text and the enclosing dialog stay.
        dismissedText_ = text();
        hideList();
        return true;
    case Qt::Key_Tab:
    // Not used up, so that Tab still moves the focus on after the list has gone.
    case Qt::Key_Backtab: hideList(); return false;
    default: return false;
    }
}

// While the text area has the focus this filter also sits on the application, so an event of the
// text area can pass here twice, first through the application and then through the area itself.
// What is done here must bear repetition; returning true ends it at the first pass.
bool ExpressionTextFieldState::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == textArea_ && (type == QEvent::KeyPress || type == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (type == QEvent::ShortcutOverride) {
            // The keys the open list answers are not shortcuts of the window meanwhile.
            static const int listKeys[] = {Qt::Key_Down,   Qt::Key_Up,    Qt::Key_PageDown, Qt::Key_PageUp,
                                           Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape};
            if (listShown() && std::find(std::begin(listKeys), std::end(listKeys), key->key()) != std::end(listKeys)) {
                // An accepted override makes Qt deliver the key as an ordinary press, which then
                // comes back here and reaches listKey.
                event->accept();
                return true;
            }
        } else if (listKey(key)) {
            return true;
        }
    }
    // A press anywhere but in the text area or its list takes the focus away (this filter sits
    // on the application while the text area has the focus).
    if (type == QEvent::MouseButtonPress && watched->isWidgetType() && textArea_->hasFocus() &&
        !inside(watched, textArea_) && !inside(watched, completionLayer_)) {
        // The press is not used up and still reaches the widget that was clicked.
        textArea_->clearFocus();
    }
    if (watched == textArea_) {
        if (type == QEvent::FocusIn)
            focusGained();
        else if (type == QEvent::FocusOut)
            focusLost();
        else if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show || type == QEvent::Hide)
            placeList();
    } else if (watched == textArea_->viewport()) {
        // A click that leaves the caret where it was emits no cursor signal, so the lookup is
        // asked for here.
        if (type == QEvent::MouseButtonRelease) onTextChangedForAutocomplete();
    } else if (watched == field_) {
        if (type == QEvent::ParentChange) {
            // The list belongs to the window the field was in before the move, so it is dropped
            // rather than placed again.
            hideList();
            attachScrollArea();
        } else if (type == QEvent::Show) {
            // Moving an ancestor sends the field no ParentChange, so the surroundings are looked
            // up again whenever it shows.
            attachScrollArea();
            updateActionLook();
        } else if (type == QEvent::Resize) {
            updateActionLook();
        }
    } else if (watched == watchedWindow_.data()) {
        if (type == QEvent::Resize) {
            // The compact look depends on the window's width, which can change while the field's
            // own size does not.
            updateActionLook();
            placeList();
        }
    }
    return QObject::eventFilter(watched, event);
}

void ExpressionTextFieldState::focusGained() {
    // Set before the lookup below, which reads selection() and would otherwise get none.
    caretPlaced_ = true;
    qApp->removeEventFilter(this);
    // Needed to see presses on other widgets; focusLost takes it off again, so it costs nothing
    // while the field is idle.
    qApp->installEventFilter(this);
    onTextChangedForAutocomplete();
    // The coroutine outlives this call, and the QPointer lets it notice that the state was deleted
    // during the wait.
    spawn(revealAfterFocus(QPointer<ExpressionTextFieldState>(this)));
}

void ExpressionTextFieldState::focusLost() {
    qApp->removeEventFilter(this);
    spawn(hideAfterFocusLoss(QPointer<ExpressionTextFieldState>(this)));
}

Task<void> ExpressionTextFieldState::revealAfterFocus(QPointer<ExpressionTextFieldState> self) {
    co_await sleepFor(kRevealDelay);
    // Everything is tested after the wait, since the state, the focus or the scroll area may have
    // gone meanwhile.
    if (!self || !self->textArea_->hasFocus() || !self->scrollPosition_) co_return;
    QAbstractScrollArea* area = self->scrollPosition_;
    QWidget* viewport = area->viewport();
    const QRect rect(self->textArea_->mapTo(viewport, QPoint(0, 0)), self->textArea_->size());
    // Only a text area reaching below the visible part is brought up, to its lower edge.
    const int delta = rect.bottom() + 1 - viewport->height();
    if (delta <= 0) co_return;
    QScrollBar* bar = area->verticalScrollBar();
    // A child of the scroll bar it moves, so it cannot outlive the bar; when it finishes it
    // deletes itself.
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(kRevealAnimationMs);
    animation->setStartValue(bar->value());
    // Kept in the bar's range: from 380 with 50 to go and a maximum of 400 it ends at 400.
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
    // Starts at the field's parent, so the text area, a scroll area too, is never found. With
    // nested scroll areas the innermost one wins; with none the result is null.
    for (QWidget* w = field_->parentWidget(); w && !nearest; w = w->parentWidget())
        nearest = qobject_cast<QAbstractScrollArea*>(w);
    // Makes repeated calls harmless: connecting to the same bar again would run enclosingScrolled
    // several times per step.
    if (nearest == scrollPosition_.data()) return;
    if (scrollPosition_) scrollPosition_->verticalScrollBar()->disconnect(this);
    scrollPosition_ = nearest;
    if (nearest)
        connect(nearest->verticalScrollBar(), &QScrollBar::valueChanged, this,
                &ExpressionTextFieldState::enclosingScrolled);
}

void ExpressionTextFieldState::enclosingScrolled() {
    // The list is no part of the scrolled content and would stay behind while the text area moves.
    placeList();
    if (!scrollPosition_ || !textArea_->hasFocus()) return;
    QWidget* viewport = scrollPosition_->viewport();
    const QRect rect(textArea_->mapTo(viewport, QPoint(0, 0)), textArea_->size());
    // Only a text area wholly out of view loses the focus. In a viewport of 300 one whose top is
    // at 299 keeps it and one at 300 does not.
    if (rect.bottom() < 0 || rect.top() >= viewport->height()) textArea_->clearFocus();
}

bool ExpressionTextFieldState::compact() const {
    return field_->window()->width() < ExpressionTextField::kCompactWindowWidth;
}

void ExpressionTextFieldState::buildActions() {
    for (QToolButton* b : actionButtons_) delete b->parentWidget();
    actionButtons_.clear();
    const QList<ExpressionAction>& actions = field_->fields_.actions;
    actionRow_->setVisible(!actions.isEmpty());
    const QString outlined = QStringLiteral(
        "QToolButton { border: 1px solid #9E9E9E; border-radius: 4px; padding: 4px 8px; }"
        "QToolButton::menu-indicator { image: none; }");
    for (const ExpressionAction& action : actions) {
        // Each button sits in a holder of its own and the holders share the row equally, while the
        // stretch inside keeps the button itself at the left.
        auto* share = new QWidget(actionRow_);
        auto* shareLayout = new QHBoxLayout(share);
        shareLayout->setContentsMargins(0, 0, 0, 0);
        auto* button = new QToolButton(share);
        button->setObjectName(QStringLiteral("expressionAction:") + action.label);
        button->setIcon(action.icon);
        button->setToolTip(action.label);
        // The button's text may be cut later, so updateActionLook reads the whole label from this
        // property.
        button->setProperty("fullLabel", action.label);
        button->setStyleSheet(outlined);
        // Its share may get narrower than the label: the label is then cut, down to the icon alone.
        button->setMinimumWidth(button->iconSize().width() + 20);
        if (action.isMenu()) {
            button->setPopupMode(QToolButton::InstantPopup);
            auto* menu = new QMenu(button);
            menu->setObjectName(QStringLiteral("expressionActionMenu"));
            auto* rows = new MenuRowStyle(menu);
            menu->setStyle(rows);
            // Copied into the handler, because setFields can replace the list of actions that the
            // reference points into.
            const auto builder = action.itemBuilder;
            connect(menu, &QMenu::aboutToShow, menu, [menu, rows, builder] {
                // Filled anew at each opening, so the entries are those the builder gives at that
                // moment.
                menu->clear();
                int height = 0;
                for (const ExpressionMenuEntry& entry : builder()) {
                    QAction* a = menu->addAction(entry.text);
                    a->setData(entry.value);
                    // The tallest request applies to the whole menu: entries asking for 0, 28 and
                    // 36 all get 36, and if all ask for 0 the style's height stays.
                    height = qMax(height, entry.height);
                }
                rows->rowHeight = height;
            });
            const auto onSelected = action.onSelected;
            connect(menu, &QMenu::triggered, menu, [onSelected](QAction* a) {
                // The owner receives the entry's value, not its shown text.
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
    // The new buttons have no text or style yet; both depend on the width available.
    updateActionLook();
}

void ExpressionTextFieldState::updateActionLook() {
    const bool small = compact();
    const int count = int(actionButtons_.size());
    // The same equal division the layout makes: a row of 416 with three actions gives (416 - 16) /
    // 3 = 133 each. With no actions the division is skipped.
    const int share = count == 0 ? 0 : (actionRow_->width() - kActionSpacing * (count - 1)) / count;
    for (QToolButton* b : actionButtons_) {
        const QString label = b->property("fullLabel").toString();
        if (small) {
            b->setToolButtonStyle(Qt::ToolButtonIconOnly);
            b->setText(label);
        } else {
            // What is left for the label beside the icon: a share of 133 with a 16 pixel icon
            // leaves 133 - 16 - 28 = 89.
            const int room = share - b->iconSize().width() - 28;
            // Too narrow for even a cut label: the icon alone, the label in the tooltip.
            const bool fits = room > b->fontMetrics().horizontalAdvance(QStringLiteral("W\u2026"));
            b->setToolButtonStyle(fits ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
            b->setText(fits ? b->fontMetrics().elidedText(label, Qt::ElideRight, room) : label);
        }
    }
}

void ExpressionTextFieldState::updateValidationLine() {
    const ExpressionTextField::Fields& f = field_->fields_;
    validationLine_->setVisible(f.showValidation);
    // Text of blanks alone counts as empty and is not called valid.
    const bool empty = text().trimmed().isEmpty();
    // The errors are those last given in the fields; the text is not examined here. After typing,
    // the strip changes its verdict only when the owner supplies new fields.
    const bool errors = !f.errors.isEmpty();
    validationIcon_->setVisible(!empty);
    const QColor colour = errors ? theme::warningColor() : theme::successColor();
    const int iconSize = validationMessage_->fontMetrics().height() + 2;
    validationIcon_->setPixmap(Icons::pixmap(errors ? IconRole::warning : IconRole::checkCircle, iconSize, colour));
    validationIcon_->setAlignment(Qt::AlignCenter);
    // Errors come before the empty case, so an empty expression can still show a message, though
    // without icon or tint.
    if (errors) {
        validationMessage_->setText(f.errors.join(QLatin1Char('\n')));
    } else if (empty) {
        validationMessage_->clear();
    } else {
        const AppLocalizations* l = AppLocalizations::of(field_);
        validationMessage_->setText(l ? l->exprEditorValid() : AppLocalizationsEn().exprEditorValid());
    }
    // A tinted strip while it says something; with nothing to say only the help button shows, so
    // that the empty line does not look like a second input.
    QString look = QStringLiteral("#expressionValidation { border: none; background: transparent; }");
    if (!empty) {
        const QColor tint = errors ? theme::warningTintColor() : theme::successTintColor();
        look = QStringLiteral("#expressionValidation { border: 1px solid %1; border-radius: 4px; background: %2; }")
                   .arg(colour.lighter(260).name(), tint.name());
    }
    // This runs on each change of the text, and setting a style sheet styles the widgets anew, so
    // an unchanged one is not set again.
    if (validationLine_->styleSheet() != look) validationLine_->setStyleSheet(look);
    // After the style sheet, which would otherwise put back the inherited colour.
    setTextColour(validationMessage_, colour);
}

void ExpressionTextFieldState::openHelp() {
    const AppLocalizations* l = AppLocalizations::of(field_);
    // Only French has its own choice here; another language, or no catalogue, leads to the English
    // manual.
    const QString language = l && l->localeName() == QLatin1String("fr") ? QStringLiteral("fr") : QStringLiteral("en");
    urlLauncher()->openExternal(QUrl(QString::fromLatin1(ExpressionTextField::kWebSite) + QLatin1Char('/') + language +
                                     QStringLiteral("/user-manual/expressions/")));
}

// Brings the widgets in line with fields_ and may be called repeatedly. It does not touch the
// text, the caret or the undo history.
void ExpressionTextFieldState::rebuild() {
    const ExpressionTextField::Fields& f = field_->fields_;
    title_->setText(f.label);
    textArea_->setPlaceholderText(f.hintText);
    helper_->setText(f.helperText);
    helper_->setVisible(!f.helperText.isEmpty());
    const AppLocalizations* l = AppLocalizations::of(field_);
    helpButton_->setToolTip(l ? l->exprEditorHelp() : AppLocalizationsEn().exprEditorHelp());
    // The cast holds because the constructor creates the text area as an ExpressionArea.
    const auto* area = static_cast<const ExpressionArea*>(textArea_);
    // At least one line high even if minLines is 0. Below, a maxLines smaller than minLines is
    // raised to it, which gives a fixed height; with 2 and 5 the area may take from two to five
    // lines.
    textArea_->setMinimumHeight(area->heightForLines(qMax(1, f.minLines)));
    textArea_->setMaximumHeight(area->heightForLines(qMax(f.minLines, f.maxLines)));
    buildActions();
    updateValidationLine();
    // The suggestions may have changed while the text did not, so no signal would refresh an open
    // list.
    onTextChangedForAutocomplete();
}

}  // namespace gridlark
