/*
 * A widget that edits an ordered list of column keys. Adding, removing and dragging go through
 * _addColumn, _removeColumn and _reorderColumn, which alter selection_ and then call changed();
 * that rebuilds the list and hands the new selection to the owner's callback. The visible lines
 * hold no state of their own: rebuild() derives them, the drop-down list and the required line
 * from selection_ and candidates_ each time. The constructor builds the fixed parts once, and all
 * of them must exist before its closing rebuild().
 */
#include "structure/columns_editor_widget.h"

#include "l10n/app_localizations.h"
#include "ui/icons.h"
#include "ui/line_drag_start_listener.h"
#include "ui/reorderable_lines.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace gridlark {

namespace {

// One line of text cut with an ellipsis at whatever width it is given.
class ColumnElidedLabel : public QLabel {
public:
    explicit ColumnElidedLabel(const QString& text) : QLabel(text) {
        // The ignored width hint lets the layout shrink the label below the width of its text;
        // otherwise a long label would widen the line instead of being cut.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(text);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        // Cut at paint time, so a resize cuts the text anew for the new width while text() keeps
        // the full label.
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
        painter.drawText(contentsRect(), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }
};

// Falls back to English when the widget finds no catalogue. The fallback is static because the
// function returns a reference.
const AppLocalizations& catalogue(const QWidget* widget) {
    if (const AppLocalizations* found = AppLocalizations::of(widget)) return *found;
    static const AppLocalizationsEn english;
    return english;
}
}  // namespace

ColumnsEditor::ColumnsEditor(QStringList selected, OrderedMap<QString, QString> candidates, ChangeCallback onChanged,
                             int width, int height, bool required, QWidget* parent)
    : QWidget(parent),
      selection_(std::move(selected)),
      candidates_(std::move(candidates)),
      onChanged_(std::move(onChanged)),
      requiredFlag_(required) {
    setObjectName(QStringLiteral("columnsEditor"));
    setMinimumWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("columnsEditorArea"));
    frame->setStyleSheet(
        QStringLiteral("#columnsEditorArea { border: 1px solid #E0E0E0; border-radius: 8px; background: white; }"));
    // The area keeps this height whether the selection is empty or long; longer lists scroll
    // inside it.
    frame->setFixedHeight(height);
    area_ = frame;
    areaLayout_ = new QVBoxLayout(frame);
    areaLayout_->setContentsMargins(1, 1, 1, 1);
    column->addWidget(frame);

    auto* addLabel = new QLabel(this);
    addLabel->setObjectName(QStringLiteral("columnsEditorAddLabel"));
    addLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme::mutedTextColor().name()));
    column->addWidget(addLabel);
    add_ = new QComboBox(this);
    add_->setObjectName(QStringLiteral("columnsEditorAdd"));
    // Sized for 12 characters rather than for the longest entry, so that a long column label does
    // not widen the whole control.
    add_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    add_->setMinimumContentsLength(12);
    addLabel->setBuddy(add_);
    column->addWidget(add_);
    // activated fires only for a choice made by the user, so the clear() and setCurrentIndex(-1)
    // in rebuild() do not add a column.
    connect(add_, &QComboBox::activated, this, [this](int index) {
        const QString key = add_->itemData(index).toString();
        if (!key.isEmpty()) _addColumn(key);
    });

    required_ = new QLabel(this);
    required_->setObjectName(QStringLiteral("columnsEditorRequired"));
    required_->setStyleSheet(QStringLiteral("color: %1; font-size: 12pt;").arg(theme::errorTextColor().name()));
    column->addWidget(required_);
    rebuild();
}

// Walks candidates_ rather than selection_, which gives candidate order: with candidates a, b, c,
// d and the selection c, a the result is b, d.
QStringList ColumnsEditor::_getUnselectedColumns() const {
    QStringList out;
    for (const auto& [key, label] : candidates_)
        if (!selection_.contains(key)) out << key;
    return out;
}

// A key without a candidate is shown as itself, so a selected column that is missing from the
// candidates still has a readable line and can be removed.
QString ColumnsEditor::labelOf(const QString& key) const {
    const auto it = candidates_.find(key);
    return it == candidates_.end() ? key : it->second;
}

void ColumnsEditor::_addColumn(const QString& key) {
    // A key already present is not added a second time, and the owner is not called, since nothing
    // changed.
    if (selection_.contains(key)) return;
    selection_.append(key);
    changed();
}

void ColumnsEditor::_removeColumn(const QString& key) {
    if (!selection_.removeOne(key)) return;
    changed();
}

// For a, b, c, d, moving 0 to newIndex 3 means "before d": taking a out shifts the rest left, so 3
// becomes 2 and the result is b, c, a, d. Moving 3 to 1 needs no correction and gives a, d, b, c.
void ColumnsEditor::_reorderColumn(int oldIndex, int newIndex) {
    if (oldIndex < 0 || oldIndex >= selection_.size()) return;
    if (oldIndex < newIndex) --newIndex;
    const QString key = selection_.takeAt(oldIndex);
    // The clamp uses the list without the moved key, so its size is a valid position, the end. A
    // newIndex out of range puts the line first or last.
    selection_.insert(std::clamp(newIndex, 0, int(selection_.size())), key);
    changed();
}

void ColumnsEditor::changed() {
    rebuild();
    // Called after the rebuild, so an owner that looks at the control from its callback finds it
    // up to date.
    if (onChanged_) onChanged_(selection_);
}

void ColumnsEditor::rebuild() {
    const AppLocalizations& loc = catalogue(this);
    // The old list may contain the button or line whose signal is being handled right now, so it
    // is hidden at once and deleted only after control is back in the event loop.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    if (selection_.isEmpty()) {
        auto* none = new QLabel(loc.structureNoColumnsSelected(), area_);
        none->setObjectName(QStringLiteral("noColumnsSelected"));
        none->setAlignment(Qt::AlignCenter);
        none->setStyleSheet(QStringLiteral("color: #9E9E9E; font-style: italic;"));
        content_ = none;
    } else {
        auto* scroll = new QScrollArea(area_);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->viewport()->setAutoFillBackground(false);
        auto* lines = new ReorderableLines(plainDragProxy);
        for (int i = 0; i < selection_.size(); ++i) {
            const QString key = selection_[i];
            auto* card = new QFrame();
            card->setObjectName(QStringLiteral("selectedColumn"));
            card->setProperty("columnKey", key);
            card->setStyleSheet(
                QStringLiteral("#selectedColumn { background: white; border-bottom: 1px solid #EEEEEE; }"));
            auto* row = new QHBoxLayout(card);
            row->setContentsMargins(4, 2, 2, 2);
            auto* handle = new QLabel();
            handle->setPixmap(Icons::pixmap(IconRole::dragHandle, 18, theme::mutedTextColor()));
            row->addWidget(new LineDragStartListener(handle, i));
            auto* text = new ColumnElidedLabel(labelOf(key));
            text->setObjectName(QStringLiteral("selectedColumnLabel"));
            QFont medium = text->font();
            medium.setWeight(QFont::Medium);
            text->setFont(medium);
            row->addWidget(text, 1);
            auto* remove = new QToolButton();
            remove->setObjectName(QStringLiteral("removeColumn"));
            remove->setIcon(Icons::icon(IconRole::close));
            remove->setToolTip(loc.structureRemove());
            remove->setAutoRaise(true);
            // The handler captures the key, not the index, so it removes the right column wherever
            // the line stands.
            connect(remove, &QToolButton::clicked, this, [this, key] { _removeColumn(key); });
            row->addWidget(remove);
            // The whole line drags too, not only its handle.
            lines->addLine(new LineDragStartListener(card, i));
        }
        // moved gives the place where the line ends up, while _reorderColumn counts places before
        // the line is taken out. A move down therefore adds one: from 0 to 2 is passed as 3, which
        // becomes 2 again there.
        connect(lines, &ReorderableLines::moved, this,
                [this](int from, int to) { _reorderColumn(from, to > from ? to + 1 : to); });
        // The lines stay at the top of the area, however few they are.
        auto* holder = new QWidget();
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->addWidget(lines);
        holderLayout->addStretch(1);
        scroll->setWidget(holder);
        holder->setAutoFillBackground(false);
        content_ = scroll;
    }
    areaLayout_->addWidget(content_);
    content_->show();

    if (auto* addLabel = findChild<QLabel*>(QStringLiteral("columnsEditorAddLabel")))
        addLabel->setText(loc.structureAddColumn());
    // Filled from scratch: an added column leaves the drop-down list, and a removed one comes back
    // at its candidate place. The key travels as item data behind the shown label.
    add_->clear();
    for (const QString& key : _getUnselectedColumns()) add_->addItem(labelOf(key), key);
    add_->setPlaceholderText(loc.structureSelectColumnToAdd());
    // With no current item the placeholder text shows, instead of a candidate that nobody chose.
    add_->setCurrentIndex(-1);
    add_->setEnabled(add_->count() > 0);

    required_->setText(loc.structureSelectAtLeastOneColumn());
    // Shown only when a choice is demanded and the selection is empty. It informs the user; the
    // empty selection is still reported to the owner.
    required_->setVisible(requiredFlag_ && selection_.isEmpty());
}

}  // namespace gridlark
