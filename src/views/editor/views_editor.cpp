/*
 * Lets a user edit the views of a schema: a dialog for one view, a list of views with add, edit,
 * delete and reorder, and a page with one list for the main views and one per opened sheet tile. A
 * change runs upward: the dialog yields a descriptor, the list puts it into its own copy and
 * awaits its callback, and the page turns that callback into an edit of the latest metadata. The
 * page keeps the last saved lists, from which tiles are filled again. Widgets can be destroyed
 * during a wait, so coroutines hold a QPointer and test it before touching members.
 */
#include "views/editor/views_editor.h"

#include "data_editor/expressions/condition_expression_builder.h"
#include "filters/expression_label_translator.h"
#include "forms/form_field_frame.h"
#include "forms/forms_support.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "structure/columns_editor_widget.h"
#include "ui/confirm_dialog.h"
#include "ui/line_drag_start_listener.h"
#include "ui/reorderable_lines.h"
#include "ui/button_style.h"
#include "ui/theme.h"
#include "utils/user_error.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// The header of a sheet's tile: its label shortened to the tile's width (whole in the tooltip),
// so that a long sheet label does not make the page scroll sideways.
class SheetTileHeader : public QToolButton {
public:
    SheetTileHeader(QString label, QWidget* parent) : QToolButton(parent), full_(std::move(label)) {
        setAccessibleName(full_);
        setText(full_);
    }
    // Room for one wide letter and the ellipsis is enough, so a long label cannot force the tile,
    // and with it the page, to be wider. The 16 pixels are the same allowance that resizeEvent
    // takes off.
    QSize minimumSizeHint() const override {
        return {fontMetrics().horizontalAdvance(QStringLiteral("W…")) + 16, QToolButton::minimumSizeHint().height()};
    }
    // Measured from the full label and not from the text shown. Otherwise a shortened header would
    // ask for less room and never grow back when the page gets wider.
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_) + 16, QToolButton::sizeHint().height()};
    }

protected:
    // Shortens the label to the new width: at 200 pixels, 184 are left for the text. The text is
    // set only when it differs, since setting it asks for a new layout, which may resize the
    // header again. The tooltip is present only while the label is cut.
    void resizeEvent(QResizeEvent* event) override {
        QToolButton::resizeEvent(event);
        const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, qMax(0, width() - 16));
        if (shown != text()) setText(shown);
        setToolTip(shown == full_ ? QString() : full_);
    }

private:
    QString full_;
};

// The code stands in for a sheet that is unknown or has no label, so views on a removed sheet can
// still be listed.
QString sheetLabel(const MetaDatas& meta, const QString& code) {
    auto it = meta.descriptors.find(code);
    return it == meta.descriptors.end() || it->second.label.isEmpty() ? code : it->second.label;
}

// Looks among the real columns first, then among the virtual ones. A column with an empty label
// falls through to the code, as does a column or sheet that is no longer there.
QString columnLabelOf(const MetaDatas& meta, const QString& sheet, const QString& code) {
    auto it = meta.descriptors.find(sheet);
    if (it == meta.descriptors.end()) return code;
    if (auto c = it->second.columns.find(code); c != it->second.columns.end() && !c->second.label.isEmpty())
        return c->second.label;
    if (auto v = it->second.virtualColumns.find(code);
        v != it->second.virtualColumns.end() && !v->second.label.isEmpty())
        return v->second.label;
    return code;
}

// Starts hidden, so it takes no room until setError gives it a text.
QLabel* errorLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setStyleSheet(QStringLiteral("color: #D32F2F; font-size: 12px;"));
    label->setWordWrap(true);
    label->hide();
    return label;
}

// An empty text hides the label, which lets _save call this for valid and invalid fields alike.
void setError(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

}  // namespace

// ---- ViewEditor -----------------------------------------------------------------------------------

ViewEditor::ViewEditor(std::optional<FormDescriptor> view, std::shared_ptr<const MetaDatas> metadatas,
                       std::optional<QString> parentSheet, std::shared_ptr<FrontStore> store, QWidget* parent)
    : QDialog(parent),
      metadatas_(std::move(metadatas)),
      parentSheet_(std::move(parentSheet)),
      store_(std::move(store)),
      isNew_(!view.has_value()) {
    setObjectName(QStringLiteral("viewEditor"));
    const AppLocalizations& l = catalogueOf(parent);
    setWindowTitle(isNew_ ? l.viewsAddView() : l.viewsEditView());
    if (view) {
        condition_ = view->condition;
        // The stored view may name things that no longer exist. The sheet has to be settled first,
        // because the reference paths and the columns offered below are computed from
        // chosenSheet_. With an unknown sheet the choice stays empty and _save asks for one.
        if (metadatas_->descriptors.contains(view->sheetName)) chosenSheet_ = view->sheetName;
        if (chosenSheet_ && !view->refCol.isEmpty() && _getAvailableRefPaths().contains(view->refCol))
            chosenRefPath_ = view->refCol;
        columns_ = view->columns;
        // A sort column that is no longer offered is dropped, so a later findData for chosenSort_
        // finds its entry.
        if (!view->sortColumn.isEmpty() && _getAvailableColumns().contains(view->sortColumn))
            chosenSort_ = view->sortColumn;
        sortAscending_ = view->sortAscending;
    }
    auto* outer = new QVBoxLayout(this);
    auto* title = new QLabel(windowTitle(), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 500;"));
    outer->addWidget(title);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    outer->addWidget(divider);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 26, 0);
    column->setSpacing(16);

    auto* labelBox = new QWidget(content);
    auto* lb = new QVBoxLayout(labelBox);
    lb->setContentsMargins(0, 0, 0, 0);
    auto* labelTitle = new QLabel(l.viewsViewLabel(), labelBox);
    lb->addWidget(labelTitle);
    label_ = new QLineEdit(view ? view->label : QString(), labelBox);
    label_->setObjectName(QStringLiteral("viewLabel"));
    // The title names the field for assistive tools.
    labelTitle->setBuddy(label_);
    lb->addWidget(label_);
    labelError_ = errorLabel(labelBox);
    lb->addWidget(labelError_);
    column->addWidget(labelBox);

    auto* sheetBox = new QWidget(content);
    auto* sb = new QVBoxLayout(sheetBox);
    sb->setContentsMargins(0, 0, 0, 0);
    sb->addWidget(new QLabel(l.viewsViewSheetName(), sheetBox));
    sheet_ = new QComboBox(sheetBox);
    sheet_->setObjectName(QStringLiteral("viewSheet"));
    // The blank first entry carries an invalid QVariant, which the handlers read as no choice.
    sheet_->addItem(QString(), QVariant());
    for (const QString& code : _getAvailableSheetNames()) sheet_->addItem(sheetLabel(*metadatas_, code), code);
    sheet_->setCurrentIndex(chosenSheet_ ? sheet_->findData(*chosenSheet_) : 0);
    // Connected only after the initial index is set. currentIndexChanged also fires for changes
    // made by code, and the handler clears the columns and the sort, which would wipe the view
    // just loaded.
    connect(sheet_, &QComboBox::currentIndexChanged, this, [this] {
        const QVariant data = sheet_->currentData();
        _onViewSheetNameChanged(data.isValid() ? std::optional<QString>(data.toString()) : std::nullopt);
    });
    sb->addWidget(sheet_);
    sheetError_ = errorLabel(sheetBox);
    sb->addWidget(sheetError_);
    column->addWidget(sheetBox);

    // Only a view shown inside another sheet's form needs a path back to that sheet. Without a
    // parent sheet this part is left out, and refPath_ and refError_ are tested for null where
    // they are used.
    if (parentSheet_) {
        auto* refBox = new QWidget(content);
        auto* rb = new QVBoxLayout(refBox);
        rb->setContentsMargins(0, 0, 0, 0);
        rb->addWidget(new QLabel(l.viewsReferenceColumn(), refBox));
        refPath_ = new QComboBox(refBox);
        refPath_->setObjectName(QStringLiteral("viewRefPath"));
        // activated fires for the user's choices only, so refilling the list in rebuildSheetParts
        // does not overwrite chosenRefPath_.
        connect(refPath_, &QComboBox::activated, this, [this] {
            const QVariant data = refPath_->currentData();
            chosenRefPath_ = data.isValid() ? std::optional<QString>(data.toString()) : std::nullopt;
        });
        rb->addWidget(refPath_);
        auto* help = new QLabel(l.viewsReferenceColumnHelp(sheetLabel(*metadatas_, *parentSheet_)), refBox);
        help->setWordWrap(true);
        help->setStyleSheet(QStringLiteral("color: #757575; font-size: 12px;"));
        rb->addWidget(help);
        refError_ = errorLabel(refBox);
        rb->addWidget(refError_);
        column->addWidget(refBox);
    }
    // The holders for the condition, the columns and the sort stay empty here. Their content
    // depends on the chosen sheet and is filled by rebuildSheetParts and rebuildColumns, while the
    // holders keep its place in the page.
    conditionHolder_ = new QWidget(content);
    conditionLayout_ = new QVBoxLayout(conditionHolder_);
    conditionLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(conditionHolder_);
    auto* columnsTitle = new QLabel(l.viewsColumnsToDisplay(), content);
    columnsTitle->setStyleSheet(QStringLiteral("font-weight: 500;"));
    column->addWidget(columnsTitle);
    auto* hint = new QLabel(l.viewsColumnsHint(), content);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #757575;"));
    column->addWidget(hint);
    columnsHolder_ = new QWidget(content);
    columnsLayout_ = new QVBoxLayout(columnsHolder_);
    columnsLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(columnsHolder_);
    sortHolder_ = new QWidget(content);
    auto* sortLayout = new QVBoxLayout(sortHolder_);
    sortLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(sortHolder_);
    column->addStretch(1);
    // The scroll area takes ownership of content, which was made without a parent.
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(l.formCancel(), this);
    cancel->setObjectName(QStringLiteral("viewCancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* save = new QPushButton(isNew_ ? l.viewsAdd() : l.viewsModify(), this);
    save->setObjectName(QStringLiteral("viewSave"));
    // As the default button, Save is what Enter triggers in the dialog.
    save->setDefault(true);
    save->setStyleSheet(theme::filledButtonStyle());
    connect(save, &QPushButton::clicked, this, [this] { _save(); });
    buttons->addWidget(save);
    outer->addLayout(buttons);
    // Nine tenths of the parent's window, such as 1080 by 720 for a window of 1200 by 800, or 700
    // by 700 without a parent.
    const QWidget* window = parent ? parent->window() : nullptr;
    resize(window ? int(window->width() * 0.9) : 700, window ? int(window->height() * 0.9) : 700);
    // Comes last because it fills the combo box and the holders made above.
    rebuildSheetParts();
}

QStringList ViewEditor::_getAvailableSheetNames() const {
    QStringList out;
    for (const auto& [code, sheet] : metadatas_->descriptors) out.append(code);
    return out;
}

// The columns a view may show, sort by or filter on, as code and label. The key column is left out
// whether it is marked on the column or named by the sheet. Virtual columns follow the real ones.
// The result is empty until a known sheet is chosen.
OrderedMap<QString, QString> ViewEditor::_getAvailableColumns() const {
    OrderedMap<QString, QString> out;
    if (!chosenSheet_) return out;
    auto it = metadatas_->descriptors.find(*chosenSheet_);
    if (it == metadatas_->descriptors.end()) return out;
    for (const auto& [code, column] : it->second.columns)
        if (!column.primaryKey && code != it->second.primaryKeyColumn)
            out.insert_or_assign(code, column.label.isEmpty() ? code : column.label);
    for (const auto& [code, column] : it->second.virtualColumns)
        out.insert_or_assign(code, column.label.isEmpty() ? code : column.label);
    return out;
}

// A path leads from the chosen sheet to the parent sheet, so there is none until both are known.
QStringList ViewEditor::_getAvailableRefPaths() const {
    if (!parentSheet_ || !chosenSheet_) return {};
    return FormDescriptor::refPathsBetween(*chosenSheet_, *parentSheet_, metadatas_->descriptors);
}

QString ViewEditor::_refPathLabel(const QString& path) const {
    return FormDescriptor::describeRefPath(path, chosenSheet_.value_or(QString()), metadatas_->descriptors);
}

// Makes a sheet the current one, for the combo box as well as for a direct call. Columns and sort
// belong to the former sheet and are cleared before the parts are rebuilt from the new one.
void ViewEditor::_onViewSheetNameChanged(const std::optional<QString>& sheet) {
    chosenSheet_ = sheet;
    columns_.clear();
    chosenSort_.reset();
    // A path that also exists for the new sheet is kept; chosenSheet_ is already the new one when
    // the paths are computed.
    if (chosenRefPath_ && !_getAvailableRefPaths().contains(*chosenRefPath_)) chosenRefPath_.reset();
    // Brings the combo box in line after a direct call. Setting the index fires the handler, which
    // calls this method once more; by then both values agree and the nesting stops. An invalid
    // QVariant reads as an empty string and so matches no sheet.
    if (sheet_->currentData().toString() != sheet.value_or(QString()))
        sheet_->setCurrentIndex(sheet ? sheet_->findData(*sheet) : 0);
    rebuildSheetParts();
}

// Sets the selection from outside the columns editor, which therefore has to be made anew. Changes
// made inside the editor go straight to columns_ through its callback and need no rebuild.
void ViewEditor::_onColumnsChanged(const QStringList& columns) {
    columns_ = columns;
    rebuildColumns();
}

// Refills what depends on the chosen sheet: the reference paths, the condition editor and, through
// rebuildColumns, the columns and the sort. The choices themselves are read here and not altered,
// so callers update them first.
void ViewEditor::rebuildSheetParts() {
    if (refPath_) {
        refPath_->clear();
        refPath_->addItem(QString(), QVariant());
        for (const QString& path : _getAvailableRefPaths()) refPath_->addItem(_refPathLabel(path), path);
        // chosenRefPath_ is kept only while it is among the available paths, so findData finds it;
        // index 0 is the blank entry.
        refPath_->setCurrentIndex(chosenRefPath_ ? refPath_->findData(*chosenRefPath_) : 0);
    }
    // takeAt hands the layout item over to the caller, so both the item and its widget have to be
    // disposed of here.
    while (QLayoutItem* item = conditionLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    if (chosenSheet_) {
        // The condition editor shows its own title.
        ConditionExpressionBuilder::Fields fields;
        fields.initialExpression = condition_;
        fields.columns = _getAvailableColumns();
        fields.metadatas = metadatas_;
        fields.sheet = *chosenSheet_;
        // The builder reports its expression through this callback, which is how _save finds the
        // current text in condition_.
        fields.onChanged = [this](const QString& code) { condition_ = code; };
        auto* builder = new ConditionExpressionBuilder(fields, conditionHolder_);
        builder->setObjectName(QStringLiteral("condition_") + *chosenSheet_);
        conditionLayout_->addWidget(builder);
    }
    rebuildColumns();
}

// Replaces the columns editor and the sort controls. It also runs when just the sort column
// changes, because the order box exists only together with a sort column. The selection survives,
// as it lives in columns_ and not in the widgets.
void ViewEditor::rebuildColumns() {
    const AppLocalizations& l = catalogueOf(this);
    while (QLayoutItem* item = columnsLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // Pointed into the editor that is being deleted; it stays null while no sheet is chosen.
    addColumn_ = nullptr;
    if (!chosenSheet_) {
        auto* box = new QLabel(l.viewsSelectSheetFirst(), columnsHolder_);
        box->setStyleSheet(
            QStringLiteral("color: #757575; font-style: italic; border: 1px solid #E0E0E0; padding: 12px;"));
        columnsLayout_->addWidget(box);
    } else {
        // A new editor for each rebuild: it reads the selection only when it is made.
        auto* editor = new ColumnsEditor(
            columns_, _getAvailableColumns(), [this](const QStringList& columns) { columns_ = columns; }, 200, 200,
            true, columnsHolder_);
        editor->setObjectName(QStringLiteral("viewColumns"));
        addColumn_ = editor->addField();
        columnsLayout_->addWidget(editor);
    }
    // The sort choices follow the chosen sheet.
    auto* sortLayout = static_cast<QVBoxLayout*>(sortHolder_->layout());
    // One caller is the handler of the sort combo box that is removed here. deleteLater keeps that
    // box alive until its signal has returned; deleting it at once would destroy the sender in the
    // middle of its own signal.
    while (QLayoutItem* item = sortLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    sortColumn_ = nullptr;
    sortOrder_ = nullptr;
    // Without a sheet there is nothing to sort by, and both sort pointers remain null.
    if (!chosenSheet_) return;
    auto* sortTitle = new QLabel(l.viewsSort(), sortHolder_);
    sortTitle->setStyleSheet(QStringLiteral("font-weight: 500;"));
    sortLayout->addWidget(sortTitle);
    sortLayout->addWidget(new QLabel(l.viewsDefaultSortColumn(), sortHolder_));
    sortColumn_ = new QComboBox(sortHolder_);
    sortColumn_->setObjectName(QStringLiteral("viewSortColumn"));
    sortColumn_->addItem(l.viewsNone(), QVariant());
    for (const auto& [code, label] : _getAvailableColumns()) sortColumn_->addItem(label, code);
    // Index 0 is the entry for no sorting. A chosen column is among the entries, since the
    // constructor checks it and a change of sheet clears it.
    sortColumn_->setCurrentIndex(chosenSort_ ? sortColumn_->findData(*chosenSort_) : 0);
    // Connected to activated, so setting the index above does not start another rebuild.
    connect(sortColumn_, &QComboBox::activated, this, [this] {
        const QVariant data = sortColumn_->currentData();
        chosenSort_ = data.isValid() ? std::optional<QString>(data.toString()) : std::nullopt;
        rebuildColumns();
    });
    sortLayout->addWidget(sortColumn_);
    // The order means nothing without a sort column, so its box is made only when one is chosen.
    // sortAscending_ keeps its value while the box is absent.
    if (chosenSort_) {
        sortLayout->addWidget(new QLabel(l.viewsDefaultSortOrder(), sortHolder_));
        sortOrder_ = new QComboBox(sortHolder_);
        sortOrder_->setObjectName(QStringLiteral("viewSortOrder"));
        sortOrder_->addItem(l.viewsAscending(), true);
        sortOrder_->addItem(l.viewsDescending(), false);
        sortOrder_->setCurrentIndex(sortAscending_ ? 0 : 1);
        connect(sortOrder_, &QComboBox::activated, this, [this] {
            sortAscending_ = sortOrder_->currentData().isValid() ? sortOrder_->currentData().toBool() : true;
        });
        sortLayout->addWidget(sortOrder_);
    }
}

// The text of a field's error, or an empty string when none is shown. A name other than label or
// sheet means the reference column. isVisibleTo asks whether the label would show along with the
// dialog, so the answer is right even before the dialog is on screen.
QString ViewEditor::errorOf(const QString& field) const {
    QLabel* label = field == QLatin1String("label")   ? labelError_
                    : field == QLatin1String("sheet") ? sheetError_
                                                      : refError_;
    return label && label->isVisibleTo(this) ? label->text() : QString();
}

// Checks the fields and, when they are valid, stores the result and closes the dialog. It returns
// false and leaves the dialog open otherwise. Each check runs even after an earlier one failed, so
// the user sees all the errors at once.
bool ViewEditor::_save() {
    const AppLocalizations& l = catalogueOf(this);
    bool valid = true;
    const QString label = label_->text().trimmed();
    setError(labelError_, label.isEmpty() ? l.viewsEnterLabel() : QString());
    valid &= !label.isEmpty();
    setError(sheetError_, chosenSheet_ ? QString() : l.viewsSelectSheet());
    valid &= chosenSheet_.has_value();
    // Null without a parent sheet, in which case a reference column is neither asked for nor
    // required.
    if (refError_) {
        setError(refError_, chosenRefPath_ ? QString() : l.viewsSelectRefColumn());
        valid &= chosenRefPath_.has_value();
    }
    if (!valid) return false;
    // Reached only with a chosen sheet, so the dereference is valid. The result is set before
    // accept, because whoever waits for the dialog reads it once the dialog is closed. Cancelling
    // leaves it empty.
    result_ = FormDescriptor{*chosenSheet_,        label,    chosenRefPath_.value_or(QString()),
                             condition_.trimmed(), columns_, chosenSort_.value_or(QString()),
                             sortAscending_};
    accept();
    return true;
}

// ---- ViewsEditor ----------------------------------------------------------------------------------

std::deque<std::optional<FormDescriptor>>& ViewsEditor::scriptedDialogAnswers() {
    // Answers that stand in for the dialog, shared by the editors in the process. runDialog takes
    // them from the front, one per call, and an empty optional acts like a cancelled dialog.
    static std::deque<std::optional<FormDescriptor>> answers;
    return answers;
}

ViewsEditor::ViewsEditor(QList<FormDescriptor> views, ChangeCallback onChanged,
                         std::shared_ptr<const MetaDatas> metadatas, std::optional<QString> parentSheet,
                         std::shared_ptr<FrontStore> store, QWidget* parent)
    : QWidget(parent),
      _views(std::move(views)),
      onChanged_(std::move(onChanged)),
      metadatas_(std::move(metadatas)),
      parentSheet_(std::move(parentSheet)),
      store_(std::move(store)) {
    setObjectName(QStringLiteral("viewsEditor"));
    const AppLocalizations& l = catalogueOf(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    box_ = new QFrame(this);
    box_->setObjectName(QStringLiteral("viewsBox"));
    box_->setStyleSheet(QStringLiteral("#viewsBox { border: 1px solid #E0E0E0; border-radius: 8px; }"));
    box_->setMinimumHeight(100);
    boxLayout_ = new QVBoxLayout(box_);
    column->addWidget(box_);
    add_ = new QPushButton(materialIcon(QStringLiteral("add")), l.viewsAddView(), this);
    add_->setObjectName(QStringLiteral("addView"));
    // A slot cannot await, so the coroutine is handed to spawn.
    connect(add_, &QPushButton::clicked, this, [this] { spawn(_addView()); });
    column->addWidget(add_, 0, Qt::AlignRight);
    // Covers the editor while a change is being saved. It belongs to no layout, so rebuild places
    // it by hand.
    veil_ = new QWidget(this);
    veil_->setStyleSheet(QStringLiteral("background: rgba(255,255,255,178);"));
    veil_->hide();
    rebuild();
}

ViewsEditor::~ViewsEditor() = default;

// Draws the whole list again from _views and saving_. Since the cards are made anew after each
// change, the index captured by a card's buttons matches its place in _views.
void ViewsEditor::rebuild() {
    while (QLayoutItem* item = boxLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater acts only once control is back in the event loop, so the old widgets are
            // hidden to keep them from showing beside the new ones until then.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const AppLocalizations& l = catalogueOf(this);
    if (_views.isEmpty()) {
        auto* none = new QLabel(l.viewsNoViewsConfigured(), box_);
        none->setObjectName(QStringLiteral("noViews"));
        none->setStyleSheet(QStringLiteral("color: #757575; font-style: italic;"));
        boxLayout_->addWidget(none, 0, Qt::AlignCenter);
    } else {
        auto* lines = new ReorderableLines(plainDragProxy, box_);
        for (int i = 0; i < _views.size(); ++i) {
            const FormDescriptor& view = _views[i];
            auto* card = new QFrame();
            card->setObjectName(QStringLiteral("view_%1").arg(i));
            card->setStyleSheet(
                QStringLiteral("#view_%1 { background: white; border-bottom: 1px solid #EEEEEE; }").arg(i));
            auto* cardColumn = new QVBoxLayout(card);
            cardColumn->setContentsMargins(4, 4, 4, 4);
            auto* row = new QHBoxLayout();
            auto* handleIcon = new QLabel();
            handleIcon->setPixmap(materialIcon(QStringLiteral("drag_handle")).pixmap(20, 20));
            row->addWidget(new LineDragStartListener(handleIcon, i));
            auto* texts = new QVBoxLayout();
            // A long label runs under the buttons' edge instead of pushing them out of the box.
            auto* title = new QLabel(view.label);
            title->setStyleSheet(QStringLiteral("font-weight: 500;"));
            title->setMinimumWidth(1);
            texts->addWidget(title);
            auto* subtitle = new QLabel(sheetLabel(*metadatas_, view.sheetName));
            subtitle->setMinimumWidth(1);
            subtitle->setStyleSheet(QStringLiteral("color: #757575; font-size: 12px;"));
            texts->addWidget(subtitle);
            row->addLayout(texts, 1);
            auto* expand = new QToolButton();
            expand->setObjectName(QStringLiteral("expandView"));
            expand->setCheckable(true);
            expand->setIcon(materialIcon(QStringLiteral("expand_more")));
            expand->setToolTip(l.viewsShowDetails());
            row->addWidget(expand);
            auto* edit = new QToolButton();
            edit->setObjectName(QStringLiteral("editView"));
            edit->setIcon(materialIcon(QStringLiteral("edit")));
            edit->setToolTip(l.formEdit());
            // The index is captured by value, since the loop variable is gone when the button is
            // clicked.
            connect(edit, &QToolButton::clicked, this, [this, i] { spawn(_updateView(i)); });
            row->addWidget(edit);
            auto* remove = new QToolButton();
            remove->setObjectName(QStringLiteral("deleteView"));
            remove->setIcon(materialIcon(QStringLiteral("delete"), QColor::fromRgba(0xFFF44336)));
            remove->setToolTip(l.formDelete());
            connect(remove, &QToolButton::clicked, this, [this, i] { spawn(_removeView(i)); });
            row->addWidget(remove);
            cardColumn->addLayout(row);
            auto* details = new QLabel(detailsOf(i).join(QLatin1Char('\n')));
            details->setStyleSheet(QStringLiteral("color: #757575; padding-left: 28px;"));
            details->setWordWrap(true);
            details->setMinimumWidth(1);
            details->hide();
            connect(expand, &QToolButton::toggled, details, &QWidget::setVisible);
            cardColumn->addWidget(details);
            lines->addLine(card);
        }
        connect(lines, &ReorderableLines::moved, this,
                [this](int from, int to) { spawn(_reorderView(from, to > from ? to + 1 : to)); });
        auto* scroll = new QScrollArea(box_);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(lines);
        boxLayout_->addWidget(scroll);
        // As tall as its cards, up to 300 pixels: a scroll area keeps the size its content first
        // asked for, which leaves a short box scrolling the cards one opens.
        QPointer<QScrollArea> fitted(scroll);
        // Cards of 120 pixels in all give a box of 120, cards of 450 give 300 and a scroll bar.
        // lines belongs to the scroll area, so the test of fitted covers both pointers.
        const auto fit = [fitted, lines] {
            if (!fitted) return;
            lines->adjustSize();
            fitted->setFixedHeight(std::min(300, lines->sizeHint().height()));
        };
        fit();
        // Opening or closing a card changes the height needed. The timer of 0 ms puts the
        // measuring off until the event loop runs again, and naming scroll as the context cancels
        // it when the list has been rebuilt and the area deleted.
        for (QToolButton* expand : lines->findChildren<QToolButton*>(QStringLiteral("expandView")))
            connect(expand, &QToolButton::toggled, scroll, [scroll, fit] { QTimer::singleShot(0, scroll, fit); });
    }
    // While saving, no further view can be added and the veil lies over the cards. It is raised
    // each time because the new cards are made after it.
    add_->setEnabled(!saving_);
    veil_->setVisible(saving_);
    veil_->setGeometry(rect());
    veil_->raise();
}

// The lines a card shows when it is expanded. A part the view does not use adds no line, so a view
// with just a sheet and a label gives an empty list.
QStringList ViewsEditor::detailsOf(int index) {
    const AppLocalizations& l = catalogueOf(this);
    const FormDescriptor& view = _views[index];
    QStringList lines;
    if (!view.refCol.isEmpty())
        lines.append(l.viewsReferenceColumn() + QStringLiteral(": ") +
                     FormDescriptor::describeRefPath(view.refCol, view.sheetName, metadatas_->descriptors));
    if (!view.condition.isEmpty()) lines.append(l.viewsCondition() + QStringLiteral(": ") + _conditionDisplay(view));
    if (!view.columns.isEmpty()) {
        QStringList labels;
        for (const QString& code : view.columns) labels.append(columnLabelOf(*metadatas_, view.sheetName, code));
        lines.append(l.viewsColumnsToDisplay() + QStringLiteral(": ") + labels.join(QStringLiteral(", ")));
    }
    if (!view.sortColumn.isEmpty())
        lines.append(l.viewsSort() + QStringLiteral(": ") +
                     columnLabelOf(*metadatas_, view.sheetName, view.sortColumn) + QStringLiteral(" (") +
                     (view.sortAscending ? l.viewsAscending() : l.viewsDescending()) + QStringLiteral(")"));
    return lines;
}

// Shows the condition with labels in place of codes. A translator is made at the first condition
// of a sheet and kept for later ones, as rebuild asks again for each card. The cache can be kept
// because it is built on the same metadatas_ as the rest of the editor.
QString ViewsEditor::_conditionDisplay(const FormDescriptor& view) {
    auto it = translators_.find(view.sheetName);
    if (it == translators_.end())
        it = translators_
                 .emplace(view.sheetName, std::make_unique<ExpressionLabelTranslator>(metadatas_, view.sheetName))
                 .first;
    return it->second->toLabels(view.condition);
}

// Yields the edited view, or nothing when the dialog was cancelled. No view at the start means
// that a new one is being made.
Task<std::optional<FormDescriptor>> ViewsEditor::runDialog(std::optional<FormDescriptor> view) {
    auto& scripted = scriptedDialogAnswers();
    if (!scripted.empty()) {
        auto answer = scripted.front();
        scripted.pop_front();
        co_return answer;
    }
    auto* dialog = new ViewEditor(view, metadatas_, parentSheet_, store_, this);
    // The dialog is a child of this editor and can be destroyed together with it during the wait.
    // The pointer is then null, and the caller is told nothing was entered.
    QPointer<ViewEditor> alive(dialog);
    co_await awaitDialog(dialog);
    co_return alive ? alive->result() : std::nullopt;
}

// Appends the view from the dialog and saves. A cancelled dialog changes nothing and calls no
// callback.
Task<void> ViewsEditor::_addView() {
    QPointer<ViewsEditor> self(this);
    const std::optional<FormDescriptor> none;
    const std::optional<FormDescriptor> view = co_await runDialog(none);
    // self comes first: when the editor is gone, no member may be touched.
    if (!self || !view) co_return;
    _views.append(*view);
    co_await _notifyChange();
}

// Replaces one view by what the dialog returns. An index outside the list is ignored.
Task<void> ViewsEditor::_updateView(int index) {
    QPointer<ViewsEditor> self(this);
    if (index < 0 || index >= _views.size()) co_return;
    // A copy, so the dialog does not depend on _views, which may change while it is open.
    const std::optional<FormDescriptor> current = _views[index];
    const std::optional<FormDescriptor> view = co_await runDialog(current);
    // The upper bound is tested again, since the list may have become shorter during the wait. The
    // index itself has not changed, so the test for negative values need not be repeated.
    if (!self || !view || index >= _views.size()) co_return;
    _views[index] = *view;
    co_await _notifyChange();
}

// Deletes a view after the user has confirmed. As in _updateView, the index is tested before the
// wait and again after it.
Task<void> ViewsEditor::_removeView(int index) {
    QPointer<ViewsEditor> self(this);
    if (index < 0 || index >= _views.size()) co_return;
    const AppLocalizations& l = catalogueOf(this);
    ConfirmRequest request{l.viewsDeleteView(), l.viewsDeleteViewQuestion(_views[index].label), l.formDelete(),
                           l.formCancel(), true};
    const bool confirmed = co_await confirm(this, request);
    if (!self || !confirmed || index >= _views.size()) co_return;
    _views.removeAt(index);
    co_await _notifyChange();
}

// Moves a view to the gap newIndex, counted while the view is still in the list, so the number of
// views means the end.
Task<void> ViewsEditor::_reorderView(int oldIndex, int newIndex) {
    if (oldIndex < 0 || oldIndex >= _views.size()) co_return;
    // Taking out an earlier view shifts the later ones down by one. With A, B, C, moving 0 to gap
    // 3 gives 2: A is taken out, B and C are left, and inserting at 2 yields B, C, A.
    if (oldIndex < newIndex) --newIndex;
    // Also holds back a gap outside the list, so that insert gets a valid place.
    newIndex = qBound(0, newIndex, int(_views.size()) - 1);
    const FormDescriptor view = _views.takeAt(oldIndex);
    _views.insert(newIndex, view);
    co_await _notifyChange();
}

// Hands the whole list to the callback and waits until it is saved. The methods that change _views
// end with this call, which also redraws the cards.
Task<void> ViewsEditor::_notifyChange() {
    QPointer<ViewsEditor> self(this);
    // Set before the first rebuild, which draws the changed list with the veil over it and the add
    // button disabled.
    saving_ = true;
    rebuild();
    std::exception_ptr failure;
    try {
        if (onChanged_) co_await onChanged_(_views);
    } catch (...) {
        // Kept for later instead of leaving at once, so that the veil comes off after a failure as
        // well.
        failure = std::current_exception();
    }
    // The editor may have been closed during the save, for instance by folding its sheet tile. The
    // failure is still passed on below, as it is held by the coroutine and not by the widget.
    if (self) {
        saving_ = false;
        rebuild();
    }
    if (failure) std::rethrow_exception(failure);
}

// ---- EditViewsPage ---------------------------------------------------------------------------------

EditViewsPage::EditViewsPage(std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<FrontStore> store,
                             std::optional<SchemaAccess> access, QWidget* parent)
    : RoutePage(parent), metadatas_(std::move(metadatas)), store_(std::move(store)) {
    setObjectName(QStringLiteral("editViewsPage"));
    if (access) {
        access_ = *access;
    } else {
        // The function captures its own shared pointer and not the page, so the store stays alive
        // as long as the function does.
        std::shared_ptr<FrontStore> s = store_;
        access_.edit = [s](SchemaAccess::Edit edit) { return s->editMetadatas(std::move(edit)); };
    }
    // Working copies of the views. metadatas_ keeps the state from when the page was opened, while
    // these are replaced after each successful save.
    _mainViews = metadatas_->forms;
    for (const auto& [code, sheet] : metadatas_->descriptors) _formViews.insert_or_assign(code, sheet.formDescriptors);
    const AppLocalizations& l = catalogueOf(parent);
    setWindowTitle(l.viewsTitle());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QWidget(this);
    bar->setStyleSheet(QStringLiteral("background: %1;").arg(theme::appbarColor().name()));
    bar->setFixedHeight(48);
    auto* barRow = new QHBoxLayout(bar);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("viewsBack"));
    back->setIcon(materialIcon(QStringLiteral("arrow_back"), Qt::white));
    back->setAutoRaise(true);
    back->setToolTip(l.formCancel());
    connect(back, &QToolButton::clicked, this, [this] { requestBack(); });
    barRow->addWidget(back);
    auto* title = new QLabel(l.viewsTitle(), bar);
    title->setStyleSheet(QStringLiteral("color: white; font-size: 20px;"));
    barRow->addWidget(title, 1);
    outer->addWidget(bar);
    setOwnTitleBar(bar);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Made inside the page first, so that the editors find the window's language.
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    banner_ = new QFrame(content);
    banner_->setObjectName(QStringLiteral("viewsErrorBanner"));
    banner_->setStyleSheet(
        QStringLiteral("#viewsErrorBanner { background: #FFEBEE; border: 1px solid #E57373; border-radius: 8px; }"));
    auto* bannerRow = new QHBoxLayout(banner_);
    auto* icon = new QLabel(banner_);
    icon->setPixmap(materialIcon(QStringLiteral("error"), QColor(0xC6, 0x28, 0x28)).pixmap(20, 20));
    bannerRow->addWidget(icon);
    bannerText_ = new QLabel(banner_);
    bannerText_->setWordWrap(true);
    bannerRow->addWidget(bannerText_, 1);
    auto* close = new QToolButton(banner_);
    close->setIcon(materialIcon(QStringLiteral("close")));
    close->setToolTip(l.formCancel());
    // Dismisses the message only; nothing is saved again.
    connect(close, &QToolButton::clicked, this, [this] {
        error_.reset();
        showError();
    });
    bannerRow->addWidget(close);
    banner_->hide();
    column->addWidget(banner_);
    auto* mainTitle = new QLabel(l.viewsMainViews(), content);
    mainTitle->setStyleSheet(QStringLiteral("font-weight: bold;"));
    column->addWidget(mainTitle);
    // Main views have no parent sheet, so their dialogs do not ask for a reference column.
    mainEditor_ = new ViewsEditor(
        _mainViews, [this](QList<FormDescriptor> views) { return _saveMainViews(std::move(views)); }, metadatas_,
        std::nullopt, store_, content);
    column->addWidget(mainEditor_);
    column->addSpacing(32);
    auto* formTitle = new QLabel(l.viewsFormViews(), content);
    formTitle->setStyleSheet(QStringLiteral("font-weight: bold;"));
    column->addWidget(formTitle);
    for (const auto& [code, sheet] : metadatas_->descriptors) {
        auto* tile = new QFrame(content);
        tile->setObjectName(QStringLiteral("sheetTile"));
        tile->setStyleSheet(QStringLiteral("#sheetTile { border: 1px solid #E0E0E0; border-radius: 8px; }"));
        auto* tileColumn = new QVBoxLayout(tile);
        auto* header = new SheetTileHeader(sheet.label, tile);
        header->setCheckable(true);
        header->setToolButtonStyle(Qt::ToolButtonTextOnly);
        header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        header->setStyleSheet(QStringLiteral("font-weight: 500; border: none; text-align: left;"));
        tileColumn->addWidget(header);
        auto* subtitle = new QLabel(sheetSubtitle(code), tile);
        subtitle->setStyleSheet(QStringLiteral("color: #757575; font-size: 12px;"));
        tileColumn->addWidget(subtitle);
        // Kept by sheet code, so that _saveFormViews can update the count of views in the tile.
        subtitles_.insert(code, subtitle);
        auto* body = new QWidget(tile);
        body->setLayout(new QVBoxLayout());
        body->layout()->setContentsMargins(0, 0, 0, 0);
        // Tiles start folded and empty. The editor is made when a tile is opened and removed when
        // it is folded, which spares building one for each sheet up front.
        body->hide();
        tileColumn->addWidget(body);
        tileBodies_.insert(code, body);
        // A copy of the code for the lambda, which runs long after this loop has ended.
        const QString sheetCode = code;
        connect(header, &QToolButton::toggled, this, [this, sheetCode](bool open) {
            if (open)
                openSheetTile(sheetCode);
            else if (QWidget* b = tileBodies_.value(sheetCode)) {
                // Folding destroys the editor. The saved views are not lost with it, because
                // openSheetTile fills the next editor from _formViews.
                while (QLayoutItem* item = b->layout()->takeAt(0)) {
                    if (QWidget* w = item->widget()) w->deleteLater();
                    delete item;
                }
                b->hide();
            }
        });
        column->addWidget(tile);
        column->addSpacing(16);
    }
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
}

QString EditViewsPage::title() const { return windowTitle(); }

// The page leaves through its own pop, which carries whether something was saved, so the answer
// here is false.
Task<bool> EditViewsPage::mayLeave() {
    pop(changed_);
    co_return false;
}

// Exactly one view has a wording of its own; zero uses the same text as larger counts. The count
// comes from _formViews, so it reflects saved views.
QString EditViewsPage::sheetSubtitle(const QString& sheet) const {
    const qsizetype count = _formViews.contains(sheet) ? _formViews.at(sheet).size() : 0;
    const AppLocalizations& l = catalogueOf(this);
    return count == 1 ? l.viewsSheetViewCountOne() : l.viewsSheetViewCount(qlonglong(count));
}

// Fills a sheet's tile with a new editor and shows it. An unknown sheet gives null. The old
// content is removed first, so a call for a tile that is already open replaces its editor and does
// not add a second one.
ViewsEditor* EditViewsPage::openSheetTile(const QString& sheet) {
    QWidget* body = tileBodies_.value(sheet);
    if (!body) return nullptr;
    while (QLayoutItem* item = body->layout()->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // The lambda merely returns the task of _saveFormViews, whose parameters are taken by value. A
    // save under way therefore does not depend on the lambda, which goes away with the editor when
    // the tile is folded.
    auto* editor = new ViewsEditor(
        _formViews.contains(sheet) ? _formViews.at(sheet) : QList<FormDescriptor>{},
        [this, sheet](QList<FormDescriptor> views) { return _saveFormViews(sheet, std::move(views)); }, metadatas_,
        sheet, store_, body);
    body->layout()->addWidget(editor);
    body->show();
    return editor;
}

// Makes the banner match error_; to be called after each change of it.
void EditViewsPage::showError() {
    bannerText_->setText(error_.value_or(QString()));
    banner_->setVisible(error_.has_value());
}

// Saves the main views through access_, on behalf of the main editor. The list and changed_ are
// updated only after success. A failure is shown in the banner and also thrown on to the editor.
Task<void> EditViewsPage::_saveMainViews(QList<FormDescriptor> views) {
    QPointer<EditViewsPage> self(this);
    // The message of an earlier attempt goes before the new one starts.
    error_.reset();
    showError();
    try {
        // Written as a function of the latest metadata and not of the copy this page was opened
        // with. Just the main views are replaced, so changes made to sheets elsewhere in the
        // meantime are kept. views is captured by value, which leaves the original for the
        // assignment after the save.
        const SchemaAccess::Edit edit = [views](const MetaDatas& latest) -> std::optional<MetaDatas> {
            return MetaDatas{latest.descriptors, views, latest.deletedSheets, latest.deletedColumns};
        };
        auto saving = access_.edit(edit);
        co_await std::move(saving);
        // When the page is gone the save itself has still taken place; only the page's own state
        // is left alone.
        if (!self) co_return;
        _mainViews = views;
        changed_ = true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (self) {
            error_ = UserError::getAndLogErrorMsg(error);
            showError();
        }
        // The editor waiting in _notifyChange has to learn of the failure too, whether or not the
        // page is still there to show it.
        std::rethrow_exception(error);
    }
}

// The counterpart of _saveMainViews for the views in one sheet's form, with the same handling of
// errors and of a page closed during the wait.
Task<void> EditViewsPage::_saveFormViews(QString sheet, QList<FormDescriptor> views) {
    QPointer<EditViewsPage> self(this);
    error_.reset();
    showError();
    try {
        // Copies the latest sheets and swaps the views of the one that matches. The others pass
        // through unchanged, and a sheet no longer among the latest ones is not brought back.
        const SchemaAccess::Edit edit = [sheet, views](const MetaDatas& latest) -> std::optional<MetaDatas> {
            SheetDescriptorMap sheets;
            for (const auto& [code, descriptor] : latest.descriptors) {
                if (code == sheet) {
                    SheetReplacements replacements;
                    replacements.newFormDescriptors = views;
                    sheets.insert_or_assign(code, descriptor.clone(replacements));
                } else {
                    sheets.insert_or_assign(code, descriptor);
                }
            }
            return MetaDatas{sheets, latest.forms, latest.deletedSheets, latest.deletedColumns};
        };
        auto saving = access_.edit(edit);
        co_await std::move(saving);
        if (!self) co_return;
        // Stored before the subtitle is set, because sheetSubtitle counts the views in _formViews.
        _formViews.insert_or_assign(sheet, views);
        if (QLabel* subtitle = subtitles_.value(sheet)) subtitle->setText(sheetSubtitle(sheet));
        changed_ = true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (self) {
            error_ = UserError::getAndLogErrorMsg(error);
            showError();
        }
        std::rethrow_exception(error);
    }
}

}  // namespace gridlark
