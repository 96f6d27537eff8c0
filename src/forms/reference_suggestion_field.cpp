#include "forms/reference_suggestion_field.h"

#include "forms/form_field_frame.h"
#include "forms/forms_support.h"
#include "l10n/app_localizations.h"
#include "platform/wait.h"
#include "store/front/sheet.h"
#include "utils/list_item_widget.h"

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace gridlark {

ReferenceSuggestionField::ReferenceSuggestionField(Fields fields, QWidget* parent)
    : QWidget(parent), fields_(std::move(fields)) {
    const AppLocalizations& l = catalogueOf(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("suggestionSearch"));
    search_->setPlaceholderText(l.formSearch());
    search_->addAction(materialIcon(QStringLiteral("search"), QColor(0x61, 0x61, 0x61), 22), QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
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
    body_->addWidget(progressHolder);
    list_ = new QListWidget(body_);
    list_->setObjectName(QStringLiteral("suggestionList"));
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setStyleSheet(QStringLiteral("QListWidget::item:hover { background: transparent; }"));
    body_->addWidget(list_);
    empty_ = new QLabel(body_);
    empty_->setObjectName(QStringLiteral("suggestionEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setStyleSheet(QStringLiteral("color: #757575;"));
    body_->addWidget(empty_);
    column->addWidget(body_, 1);

    connect(search_, &QLineEdit::textChanged, this, [this] { _onTextChanged(); });
    auto choose = [this](QListWidgetItem* item) {
        const int row = list_->row(item);
        if (row >= 0 && row < _filtered.size()) _selectSuggestion(_filtered[row]);
    };
    connect(list_, &QListWidget::itemClicked, this, choose);
    connect(list_, &QListWidget::itemActivated, this, choose);
    spawn(_loadSuggestions());
    if (fields_.onCreate) spawn(_loadTargetLabel());
    showState();
}

Task<void> ReferenceSuggestionField::_loadSuggestions() {
    QPointer<ReferenceSuggestionField> self(this);
    _loading = true;
    showState();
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
        std::shared_ptr<FrontStore> store = fields_.store;
        items = co_await store->getSuggestions(fields_.targetSheet, request);
    } catch (...) {
        ok = false;
    }
    if (!self || generation != self->loadGeneration_) co_return;
    self->_allSuggestions = ok ? items : QList<FormSuggestionItem>{};
    self->_loading = false;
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
    }
    if (!self || !descriptor) co_return;
    self->_targetLabel = descriptor->label;
    self->create_->setText(catalogueOf(self).formCreateItem(descriptor->label));
    self->showState();
}

Task<void> ReferenceSuggestionField::loaded() {
    QPointer<ReferenceSuggestionField> self(this);
    while (self && self->_loading) co_await sleepFor(std::chrono::milliseconds(5));
}

void ReferenceSuggestionField::_onTextChanged() {
    const QString query = search_->text().trimmed().toLower();
    if (query == _lastQuery) return;
    _filterSuggestions(query);
}

void ReferenceSuggestionField::_filterSuggestions(const QString& query) {
    _lastQuery = query;
    _filtered.clear();
    for (const FormSuggestionItem& item : _allSuggestions) {
        if (query.isEmpty() || item.label.toLower().contains(query)) _filtered.append(item);
    }
    list_->clear();
    for (const FormSuggestionItem& item : _filtered) {
        auto* entry = new QListWidgetItem(list_);
        entry->setData(Qt::UserRole, item.id);
        auto* label = new QLabel(item.label);
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("font-size: 14px; padding: 8px;"));
        ListItemWidget* framed = item.done ? ListUtils::getItem(label, QColor::fromRgba(0xFF4CAF50))
                                           : ListUtils::getItem(label, QColor(Qt::transparent));
        framed->setProperty("done", item.done);
        entry->setSizeHint(QSize(0, 44));
        list_->setItemWidget(entry, framed);
    }
    showState();
}

void ReferenceSuggestionField::showState() {
    create_->setVisible(fields_.onCreate && _targetLabel.has_value());
    if (_loading) {
        body_->setCurrentIndex(0);
    } else if (!_filtered.isEmpty()) {
        body_->setCurrentIndex(1);
    } else {
        empty_->setText(emptyText());
        body_->setCurrentIndex(2);
    }
}

QString ReferenceSuggestionField::emptyText() const {
    const AppLocalizations& l = catalogueOf(this);
    return search_->text().isEmpty() ? l.formNoItemsAvailable() : l.formNoResultsFound();
}

QStringList ReferenceSuggestionField::shownLabels() const {
    QStringList labels;
    for (const FormSuggestionItem& item : _filtered) labels.append(item.label);
    return labels;
}

void ReferenceSuggestionField::_selectSuggestion(const FormSuggestionItem& item) {
    search_->setText(item.label);
    if (fields_.onSelected) fields_.onSelected(item);
}

bool ReferenceSuggestionField::eventFilter(QObject* watched, QEvent* event) {
    // Arrows in the search move into the list; Enter chooses the first row shown.
    if (watched == search_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Down && list_->count() > 0) {
            list_->setFocus();
            list_->setCurrentRow(0);
            return true;
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !_filtered.isEmpty()) {
            _selectSuggestion(_filtered.first());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace gridlark
