/*
 * Loads a sheet's suggestions and narrows them as the user types. _loadSuggestions() fills
 * _allSuggestions and a LabelSearch built from its labels in the same order. A query becomes
 * _shown, a list of positions in _allSuggestions, which the model reads by pointer. A click, an
 * activation or Enter maps a row back through _shown to its suggestion and hands it to onSelected.
 * showState() picks the progress, list or empty page from the current state. Both loads are
 * coroutines that may outlast the widget, so they check a guarded pointer after waiting.
 */
#include "forms/reference_suggestion_field.h"

#include "forms/form_field_frame.h"
#include "forms/forms_support.h"
#include "errors/app_exception.h"
#include "l10n/app_localizations.h"
#include "platform/wait.h"
#include "platform/worker.h"
#include "model/sheet.h"
#include "ui/theme.h"
#include "platform/logger.h"

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractListModel>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace gridlark {

// The rows shown: a view over the field's suggestions through the positions a search kept, so
// that a sheet of many rows costs one model reset per search (no suggestion copied) and only the
// rows in view are painted.
class SuggestionModel : public QAbstractListModel {
public:
    explicit SuggestionModel(QObject* parent) : QAbstractListModel(parent) {}
    // Also called with the same two addresses after their contents have changed: the reset is what
    // makes the view read the row count and the rows again.
    void setItems(const QList<FormSuggestionItem>* items, const std::vector<int>* shown) {
        beginResetModel();
        items_ = items;
        shown_ = shown;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        // A valid parent is itself a row, and the rows of a list have no children. Before the
        // first setItems() there are no rows.
        return parent.isValid() || !shown_ ? 0 : int(shown_->size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!items_ || !shown_ || !index.isValid() || size_t(index.row()) >= shown_->size()) return {};
        // Row to position to suggestion: with shown positions 4 and 9, row 1 reads suggestion 9.
        const FormSuggestionItem& item = items_->at((*shown_)[size_t(index.row())]);
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) return item.label;
        if (role == Qt::UserRole) return item.id;
        // The delegate reads this flag to decide on the green stripe.
        if (role == Qt::UserRole + 1) return item.done;
        return {};
    }

private:
    // Neither container is owned. Both must stay at their address while the model is in use, and
    // each position must be a valid index into the items.
    const QList<FormSuggestionItem>* items_ = nullptr;
    const std::vector<int>* shown_ = nullptr;
};

namespace {

// In pixels, the gap between boxes included. The table's header and the delegate's size hint share
// it.
constexpr int kRowHeight = 44;

// The list-row frame: a white box with a grey border, a 3 px stripe on the left (green for a
// done row), and the label on one line, cut with "…".
class SuggestionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return QSize(0, kRowHeight); }
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // A row 44 px high gets a box of 40, which leaves 4 px between neighbours. The pixel taken
        // off the right keeps the border's line inside the row.
        const QRect box = option.rect.adjusted(0, 2, -1, -2);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(box), 6, 6);
        const bool current = option.state & QStyle::State_HasFocus || option.state & QStyle::State_Selected;
        p->fillPath(path, current ? QColor(0xFFF5F5F5) : QColor(Qt::white));
        p->setPen(current ? theme::hightLightColor() : QColor(0xFFE0E0E0));
        p->drawPath(path);
        if (index.data(Qt::UserRole + 1).toBool())
            p->fillRect(QRect(box.left() + 1, box.top() + 1, 3, box.height() - 1), QColor(0xFF4CAF50));
        QFont font = option.font;
        font.setPixelSize(14);
        p->setFont(font);
        p->setPen(option.palette.color(QPalette::Text));
        // The text starts clear of the stripe: a row 200 px wide has a box of 199 and 179 for the
        // label.
        const QRect text = box.adjusted(12, 0, -8, 0);
        QString label = index.data(Qt::DisplayRole).toString();
        // drawText() would break the line at a newline, and the row has room for one line.
        label.replace(QLatin1Char('\n'), QLatin1Char(' '));
        p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(font).elidedText(label, Qt::ElideRight, text.width()));
        p->restore();
    }
};

// The rows shown, one column of rows of one height. A list view lays out every row at each search
// (some 50 ms at a million rows); a table with fixed row heights places them by arithmetic. Home
// and End go to the first and the last row, as in a list.
class SuggestionRows : public QTableView {
public:
    explicit SuggestionRows(QWidget* parent) : QTableView(parent) {
        horizontalHeader()->hide();
        horizontalHeader()->setStretchLastSection(true);
        verticalHeader()->hide();
        verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        verticalHeader()->setMinimumSectionSize(kRowHeight);
        verticalHeader()->setDefaultSectionSize(kRowHeight);
        setShowGrid(false);
        setWordWrap(false);
        setCornerButtonEnabled(false);
        // Tab leaves the list for the next widget instead of stepping through the rows.
        setTabKeyNavigation(false);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSelectionBehavior(QAbstractItemView::SelectRows);
    }

protected:
    // A table's own Home and End move along the current row, which in a single column would leave
    // the cursor where it is. An empty table falls through to the base class.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override {
        const int rows = model() ? model()->rowCount() : 0;
        if (rows > 0 && action == MoveHome) return model()->index(0, 0);
        if (rows > 0 && action == MoveEnd) return model()->index(rows - 1, 0);
        return QTableView::moveCursor(action, modifiers);
    }
};

}  // namespace

ReferenceSuggestionField::ReferenceSuggestionField(Fields fields, QWidget* parent)
    : QWidget(parent), fields_(std::move(fields)) {
    const AppLocalizations& l = catalogueOf(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("suggestionSearch"));
    search_->setPlaceholderText(l.formSearch());
    search_->addAction(materialIcon(QStringLiteral("search"), QColor(0x61, 0x61, 0x61), 22),
                       QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    // Key presses in the search pass through eventFilter() before the line edit sees them.
    search_->installEventFilter(this);
    column->addWidget(search_);
    column->addSpacing(8);
    create_ = new QPushButton(this);
    create_->setObjectName(QStringLiteral("suggestionCreate"));
    create_->setFlat(true);
    create_->setIcon(materialIcon(QStringLiteral("add"), palette().color(QPalette::Highlight), 20));
    create_->setStyleSheet(QStringLiteral("text-align: left;"));
    create_->hide();
    connect(create_, &QPushButton::clicked, this, [this] {
        if (fields_.onCreate) fields_.onCreate();
    });
    column->addWidget(create_, 0, Qt::AlignLeft);
    body_ = new QStackedWidget(this);
    auto* progress = new QProgressBar(body_);
    progress->setRange(0, 0);
    progress->setMaximumWidth(120);
    auto* progressHolder = new QWidget(body_);
    auto* ph = new QVBoxLayout(progressHolder);
    ph->addWidget(progress, 0, Qt::AlignCenter);
    // The order of the three addWidget() calls on body_ fixes the page numbers that showState()
    // uses: 0 progress, 1 list, 2 empty text.
    body_->addWidget(progressHolder);
    list_ = new SuggestionRows(body_);
    list_->setObjectName(QStringLiteral("suggestionList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setMouseTracking(false);
    list_->setItemDelegate(new SuggestionDelegate(list_));
    model_ = new SuggestionModel(list_);
    // The model keeps the addresses of these two members, so later changes need a reset but no new
    // pointers.
    model_->setItems(&_allSuggestions, &_shown);
    list_->setModel(model_);
    body_->addWidget(list_);
    empty_ = new QLabel(body_);
    empty_->setObjectName(QStringLiteral("suggestionEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setStyleSheet(QStringLiteral("color: #757575;"));
    body_->addWidget(empty_);
    column->addWidget(body_, 1);

    connect(search_, &QLineEdit::textChanged, this, [this] { _onTextChanged(); });
    auto choose = [this](const QModelIndex& index) {
        const int row = index.row();
        // The row counts within the rows shown, not within all suggestions: with _shown holding 7
        // and 12, row 0 chooses suggestion 7. A row outside _shown is ignored.
        if (row >= 0 && size_t(row) < _shown.size()) _selectSuggestion(_allSuggestions.at(_shown[size_t(row)]));
    };
    connect(list_, &QAbstractItemView::clicked, this, choose);
    connect(list_, &QAbstractItemView::activated, this, choose);
    // Started after the widgets are built, as the load calls showState() before its first wait and
    // that touches the create button, the pages and the empty label.
    spawn(_loadSuggestions());
    // The target's label serves only the create button's text, so without a create handler it is
    // not read.
    if (fields_.onCreate) spawn(_loadTargetLabel());
    showState();
}

Task<void> ReferenceSuggestionField::_loadSuggestions() {
    QPointer<ReferenceSuggestionField> self(this);
    _loading = true;
    showState();
    // Each load takes the next number and compares it after both waits. If load 2 starts while
    // load 1 is waiting, load 1 finds 2 instead of its own 1 and leaves the field untouched.
    const quint64 generation = ++loadGeneration_;
    QList<FormSuggestionItem> items;
    bool ok = true;
    try {
        SuggestionsRequest request;
        request.sourceColumn = fields_.sourceColumn;
        request.rowKey = fields_.rowKey;
        request.sourceSheet = fields_.sourceSheet;
        request.context = fields_.parentContext;
        request.parentRowKey = fields_.parentRowKey;
        request.rowValues = fields_.rowValues;
        request.linkColumn = fields_.linkColumn;
        // This copy of the shared pointer keeps the store alive through the wait, even if the
        // field is destroyed meanwhile.
        std::shared_ptr<FrontStore> store = fields_.store;
        items = co_await store->getSuggestions(fields_.targetSheet, request);
    } catch (...) {
        ok = false;
    }
    if (!self || generation != self->loadGeneration_) co_return;
    // A failed load goes on as an empty list, so the progress bar still gives way and loaded()
    // still completes.
    if (!ok) items.clear();
    // The labels lower-cased away from the window: a sheet of many rows takes it past a frame.
    auto lowerCase = [items] {
        QStringList labels;
        labels.reserve(items.size());
        for (const FormSuggestionItem& item : items) labels << item.label;
        LabelSearch search;
        search.setLabels(labels);
        return search;
    };
    Task<LabelSearch> lowering = runOnWorker(std::move(lowerCase));
    LabelSearch search = co_await std::move(lowering);
    if (!self || generation != self->loadGeneration_) co_return;
    // Nothing shown while the suggestions change: the positions shown are those of the old ones.
    self->_shown.clear();
    // The reset with no positions makes the view forget its old rows before the list they pointed
    // into is replaced.
    self->model_->setItems(&self->_allSuggestions, &self->_shown);
    self->_allSuggestions = std::move(items);
    // Replaced together with _allSuggestions: the search answers with positions, which fit only
    // the list whose labels it was given.
    self->_labelSearch = std::move(search);
    // Cleared before the signal, because loaded() tests the flag again when it wakes.
    self->_loading = false;
    self->loadedSignal_.notifyAll();
    // A search typed while the rows were loading applies to them as they arrive.
    self->_lastQuery = QString();
    self->_filterSuggestions(self->search_->text().trimmed().toLower());
}

Task<void> ReferenceSuggestionField::_loadTargetLabel() {
    QPointer<ReferenceSuggestionField> self(this);
    std::shared_ptr<const SheetDescriptor> descriptor;
    try {
        std::shared_ptr<FrontStore> store = fields_.store;
        descriptor = co_await store->loadDescriptor(fields_.targetSheet);
    } catch (...) {
        // The field keeps the raw key; the reason goes to the log.
        Logger::debug(QStringLiteral("referenced sheet not read: ") + errorText(std::current_exception()));
    }
    // Without a descriptor _targetLabel stays unset, and so showState() keeps the create button
    // hidden.
    if (!self || !descriptor) co_return;
    self->_targetLabel = descriptor->label;
    self->create_->setText(catalogueOf(self).formCreateItem(descriptor->label));
    self->showState();
}

// Completes at once when no load is running. Otherwise it tests the flag again after each signal,
// and it stops if the field is destroyed while it waits.
Task<void> ReferenceSuggestionField::loaded() {
    QPointer<ReferenceSuggestionField> self(this);
    while (self && self->_loading) co_await self->loadedSignal_.next();
}

void ReferenceSuggestionField::_onTextChanged() {
    // Blanks at the ends and letter case do not count: "  Ab " searches for "ab", and adding a
    // blank after it starts no new search.
    const QString query = search_->text().trimmed().toLower();
    if (query == _lastQuery) {
        // Blanks alone keep the rows, but an empty list now answers a search.
        showState();
        return;
    }
    _filterSuggestions(query);
}

// Leaves _allSuggestions as it is and changes only the positions, so a reference to a suggestion
// stays valid across a search.
void ReferenceSuggestionField::_filterSuggestions(const QString& query) {
    _lastQuery = query;
    _shown = _labelSearch.filter(query);
    model_->setItems(&_allSuggestions, &_shown);
    showState();
}

void ReferenceSuggestionField::showState() {
    // The button's text is made from the sheet's label, so it stays hidden until that label has
    // arrived, even with a handler set.
    create_->setVisible(fields_.onCreate && _targetLabel.has_value());
    // Tested before the rows: having none during a load does not mean that the search found
    // nothing.
    if (_loading) {
        body_->setCurrentIndex(0);
    } else if (!_shown.empty()) {
        body_->setCurrentIndex(1);
    } else {
        empty_->setText(emptyText());
        body_->setCurrentIndex(2);
    }
}

QString ReferenceSuggestionField::emptyText() const {
    const AppLocalizations& l = catalogueOf(this);
    // Uses the text as typed, not the trimmed query: a single blank counts as a search and gives
    // the "no results" text.
    return search_->text().isEmpty() ? l.formNoItemsAvailable() : l.formNoResultsFound();
}

QAbstractItemView* ReferenceSuggestionField::list() const { return list_; }

QStringList ReferenceSuggestionField::shownLabels() const {
    QStringList labels;
    for (const int i : _shown) labels.append(_allSuggestions.at(i).label);
    return labels;
}

void ReferenceSuggestionField::_selectSuggestion(const FormSuggestionItem& item) {
    // Setting the text runs a new search through textChanged, which may change _shown. The item
    // belongs to _allSuggestions, which a search does not touch, so it can still be passed on
    // below.
    search_->setText(item.label);
    // Comes last, because the handler may close the dialog around the field.
    if (fields_.onSelected) fields_.onSelected(item);
}

bool ReferenceSuggestionField::eventFilter(QObject* watched, QEvent* event) {
    // Arrows in the search move into the list; Enter chooses the first row shown.
    if (watched == search_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // With no rows the key goes on to the line edit, so the focus never moves into an empty
        // list.
        if (key->key() == Qt::Key_Down && model_->rowCount() > 0) {
            list_->setFocus();
            list_->setCurrentIndex(model_->index(0));
            return true;
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !_shown.empty()) {
            _selectSuggestion(_allSuggestions.at(_shown.front()));
            // Consumed here, since a dialog around the field would otherwise take Enter as a press
            // of its default button.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace gridlark
