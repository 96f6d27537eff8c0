/*
 * Shows a dialog that edits one sheet's settings in state_ and hands back a result only when the
 * user saves. Controls write each change into state_, then call refresh() for visibility and
 * enabled buttons, or redraw the section concerned. The shared parents and filtering effects of
 * reference columns are computed by a coroutine, started on opening and again after a leaf or pair
 * mode change. Cancel, the close button and reject() share one close routine that asks before
 * dropping changes. ask() runs the dialog and carries the result to the caller.
 */
#include "structure/sheet_editor_dialog.h"

#include "data_editor/cell_widgets.h"
#include "l10n/app_localizations.h"
#include "structure/columns_editor_widget.h"
#include "structure/structure_form_widget.h"
#include "ui/clipped_scrollable.h"
#include "ui/dialog_support.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/line_drag_start_listener.h"
#include "ui/reorderable_lines.h"
#include "ui/shell_widgets.h"
#include "ui/button_style.h"
#include "ui/theme.h"
#include "utils/action_launcher.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

constexpr int kEditorDialogMaxWidth = 720;
// Also set as the dialog's maximum height: a longer form scrolls between the header and the footer
// instead of making the dialog taller.
constexpr int kDialogMaxHeight = 600;

// Gives a section the vertical layout that clearSection() later looks up, so it has to be called
// once on a section before that section is first drawn.
QVBoxLayout* sectionLayout(QWidget* section) {
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(6);
    return layout;
}

// Empties a section before it is drawn again.
QVBoxLayout* clearSection(QWidget* section) {
    // The section must already hold the vertical layout from sectionLayout(). That same layout is
    // emptied and returned, so the caller refills it without creating another.
    auto* layout = qobject_cast<QVBoxLayout*>(section->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The widget may hold the control whose signal asked for the redraw, so it is
            // destroyed later, from the event loop. It is detached at once, so that neither the
            // layout nor a findChild() on the section meets the old widget again.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            // A row added with addLayout() does not own its widgets: they are children of the
            // section and would stay on screen if only the row were deleted. One level of nesting
            // is handled, which is as deep as the sections' own rows go.
            while (QLayoutItem* child = inner->takeAt(0)) {
                if (QWidget* cw = child->widget()) {
                    cw->hide();
                    cw->setParent(nullptr);
                    cw->deleteLater();
                }
                delete child;
            }
        }
        // takeAt() hands the item over to the caller. A plain spacing item is neither widget nor
        // layout and needs nothing but this delete.
        delete item;
    }
    return layout;
}

// The border rule is tied to the object name, so it applies to this frame and does not spread to
// the labels and boxes inside it. The name also lets the frame be found with findChild().
QFrame* borderedBox(QWidget* parent, const char* name) {
    auto* box = new QFrame(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setStyleSheet(
        QStringLiteral("#%1 { border: 1px solid #E0E0E0; border-radius: 8px; }").arg(QString::fromLatin1(name)));
    return box;
}

// Used for the texts that stand in for an empty list, such as no actions or no shared parent; it
// wraps, so a long translation does not widen the dialog.
QLabel* italicGrey(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-style: italic;").arg(theme::mutedTextColor().name()));
    return label;
}

IconRole sheetEditorActionIcon(ActionType type) {
    switch (type) {
    case ActionType::phoneCall: return IconRole::phone;
    case ActionType::email: return IconRole::mail;
    case ActionType::sms: return IconRole::sms;
    case ActionType::mapAddress: return IconRole::location;
    }
    // Reached only by a value outside the cases above; the phone icon is returned so that every
    // path yields an icon.
    return IconRole::phone;
}

// The order here is the order of the entries in each action's type box. Selection goes by the
// stored enum value, not by position, so reordering this list does not change what an action
// means.
const QList<ActionType> kActionTypes = {ActionType::phoneCall, ActionType::email, ActionType::sms,
                                        ActionType::mapAddress};

}  // namespace

// Creates the lasting fields once, from the values in state_, and leaves the action, reference,
// unique and link sections as empty containers for rebuild() to fill. Text fields get their first
// value before their signal is connected, because the handlers call refresh(), which uses widgets
// created further down, save_ being the last of them.
SheetEditor::SheetEditor(SheetDescriptor descriptor, QString sheetKey, std::shared_ptr<const MetaDatas> metadatas,
                         QWidget* parent)
    : QDialog(parent), state_(std::move(descriptor), std::move(sheetKey), std::move(metadatas)) {
    setObjectName(QStringLiteral("sheetEditor"));
    const AppLocalizations& loc = structureCatalogue(parent);
    setWindowTitle(loc.structureEditSheet());
    prepareDialog(this, kEditorDialogMaxWidth);
    setMaximumHeight(kDialogMaxHeight);
    sizeStructureDialog(this, parent, kEditorDialogMaxWidth, kDialogMaxHeight);
    auto* outer = new QVBoxLayout(this);

    auto* header = new QHBoxLayout();
    header->addWidget(sectionHeading(loc.structureEditSheet(), this), 1);
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("closeSheetEditor"));
    close->setIcon(Icons::icon(IconRole::close));
    close->setAutoRaise(true);
    // An icon without a tooltip: assistive tools still need its name.
    close->setAccessibleName(loc.structureClose());
    header->addWidget(close);
    outer->addLayout(header);
    connect(close, &QToolButton::clicked, this, [this] { spawn(_handleClose()); });

    auto* form = new QWidget(this);
    auto* column = new QVBoxLayout(form);
    column->setSpacing(8);

    // Label
    column->addWidget(sectionHeading(loc.structureSheetLabel(), form));
    label_ = new LabeledField(QString(), loc.structureSheetLabelHint(), form);
    label_->findChild<QLabel*>()->hide();
    label_->edit()->setObjectName(QStringLiteral("sheetLabel"));
    // Its own label is hidden under the section's heading, which names the field instead.
    label_->edit()->setAccessibleName(loc.structureSheetLabel());
    label_->setText(state_.label);
    column->addWidget(label_);
    labelError_ = new QLabel(loc.structureSheetExists(), form);
    labelError_->setObjectName(QStringLiteral("sheetLabelError"));
    labelError_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::errorTextColor().name()));
    column->addWidget(labelError_);
    // Connected after the first text is set, so that filling the field does not count as an edit.
    // From here each keystroke checks again for a duplicate label and whether saving is possible.
    connect(label_->edit(), &QLineEdit::textChanged, this, [this](const QString& text) {
        state_.label = text;
        refresh();
    });

    // Title
    column->addWidget(sectionHeading(loc.structureTitleOfItem(), form));
    column->addWidget(greyHint(loc.structureTitleHelp(), form));
    titleEditor_ = new ColumnsEditor(
        state_.selectedColumns, state_.availableColumnsMap(),
        [this](const QStringList& selection) {
            state_.selectedColumns = selection;
            refresh();
        },
        200, 200, true, form);
    titleEditor_->setObjectName(QStringLiteral("titleColumns"));
    column->addWidget(titleEditor_);

    // Separator
    separatorSection_ = new QWidget(form);
    auto* sepLayout = sectionLayout(separatorSection_);
    sepLayout->addWidget(sectionHeading(loc.structureSeparator(), separatorSection_));
    sepLayout->addWidget(greyHint(loc.structureSeparatorHelp(), separatorSection_));
    separator_ = new QLineEdit(state_.separator, separatorSection_);
    separator_->setObjectName(QStringLiteral("separator"));
    separator_->setPlaceholderText(loc.structureSeparatorHint());
    sepLayout->addWidget(separator_);
    column->addWidget(separatorSection_);
    connect(separator_, &QLineEdit::textChanged, this, [this](const QString& text) {
        state_.separator = text;
        refresh();
    });

    // Done column
    column->addWidget(sectionHeading(loc.structureDoneColumn(), form));
    column->addWidget(greyHint(loc.structureDoneColumnHelp(), form));
    auto* doneField = new ChoiceField(loc.structureDoneColumn(), QString(), form);
    doneColumn_ = doneField->combo();
    doneColumn_->setObjectName(QStringLiteral("doneColumn"));
    // The entry for no column stays at index 0 and carries an empty code, which the handler below
    // turns back into nullopt. The date columns follow, each with its code as item data.
    doneColumn_->addItem(loc.structureNone(), QString());
    for (const auto& [code, label] : state_.dateColumns()) doneColumn_->addItem(label, code);
    doneColumn_->setCurrentIndex(state_.doneColumn ? doneColumn_->findData(*state_.doneColumn) : 0);
    column->addWidget(doneField);
    // activated is emitted for a choice by the user and not for setCurrentIndex(), so selecting
    // the stored column above does not write to state_.
    connect(doneColumn_, &QComboBox::activated, this, [this](int index) {
        const QString code = doneColumn_->itemData(index).toString();
        state_.doneColumn = code.isEmpty() ? std::nullopt : std::optional<QString>(code);
        refresh();
    });

    // Form virtual columns
    column->addWidget(sectionHeading(loc.structureFormVirtualColumns(), form));
    column->addWidget(greyHint(loc.structureFormVirtualColumnsHelp(), form));
    // With no virtual column to offer, a short text takes the editor's place and
    // formVirtualEditor_ is not created here, so code using that pointer has to allow for its
    // absence.
    if (state_.virtualColumnsMap().empty()) {
        column->addWidget(italicGrey(loc.structureNone(), form));
    } else {
        formVirtualEditor_ = new ColumnsEditor(
            state_.selectedFormVirtualColumns, state_.virtualColumnsMap(),
            [this](const QStringList& selection) {
                state_.selectedFormVirtualColumns = selection;
                refresh();
            },
            200, 200, false, form);
        formVirtualEditor_->setObjectName(QStringLiteral("formVirtualColumns"));
        column->addWidget(formVirtualEditor_);
    }

    // Actions
    column->addWidget(sectionHeading(loc.structureActions(), form));
    column->addWidget(greyHint(loc.structureActionsHelp(), form));
    auto* actionsBox = borderedBox(form, "actionsBox");
    // The box grows with its cards between these two heights, as set at the end of buildActions();
    // beyond the upper one the cards scroll inside it.
    actionsBox->setMinimumHeight(60);
    actionsBox->setMaximumHeight(320);
    actionsLayout_ = sectionLayout(actionsBox);
    actionsLayout_->setContentsMargins(1, 1, 1, 1);
    column->addWidget(actionsBox);
    addAction_ = new QPushButton(Icons::icon(IconRole::add), loc.structureAddAction(), form);
    addAction_->setObjectName(QStringLiteral("addAction"));
    auto* addRow = new QHBoxLayout();
    addRow->addWidget(addAction_);
    addRow->addStretch(1);
    column->addLayout(addRow);
    connect(addAction_, &QPushButton::clicked, this, [this] {
        state_.addAction();
        buildActions();
        refresh();
        QPointer<SheetEditor> self(this);
        // The scroll area was just rebuilt and knows its range only after its layout has run, so
        // scrolling to the new card waits for the event loop. actionsScroll_ is read at that
        // moment rather than captured, since each buildActions() replaces it.
        QTimer::singleShot(0, this, [self] {
            if (!self || !self->actionsScroll_) return;
            QScrollBar* bar = self->actionsScroll_->verticalScrollBar();
            // The scroll bar is the animation's parent: if the list is rebuilt during the 250 ms,
            // the animation goes away with the bar it moves.
            auto* animation = new QPropertyAnimation(bar, "value", bar);
            animation->setDuration(250);
            animation->setEasingCurve(QEasingCurve::OutCubic);
            animation->setEndValue(bar->maximum());
            animation->start(QAbstractAnimation::DeleteWhenStopped);
        });
    });

    // These three containers keep their place in the form while their contents come and go, so a
    // redraw of one does not reorder the others. Each needs its layout now, because clearSection()
    // expects to find one.
    referenceSection_ = new QWidget(form);
    referenceSection_->setObjectName(QStringLiteral("referenceConstraints"));
    sectionLayout(referenceSection_);
    column->addWidget(referenceSection_);
    uniqueSection_ = new QWidget(form);
    uniqueSection_->setObjectName(QStringLiteral("uniqueConstraints"));
    sectionLayout(uniqueSection_);
    column->addWidget(uniqueSection_);
    linkSection_ = new QWidget(form);
    linkSection_->setObjectName(QStringLiteral("linkableReferences"));
    sectionLayout(linkSection_);
    column->addWidget(linkSection_);
    column->addStretch(1);

    outer->addWidget(new ClippedScrollable({form}, QMargins(0, 0, 8, 0), this), 1);

    auto* footer = new QHBoxLayout();
    footer->addStretch(1);
    auto* cancel = new QPushButton(loc.structureCancel(), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    save_ = new QPushButton(loc.structureSave(), this);
    save_->setObjectName(QStringLiteral("save"));
    save_->setStyleSheet(theme::filledButtonStyle());
    footer->addWidget(cancel);
    footer->addWidget(save_);
    outer->addLayout(footer);
    connect(cancel, &QPushButton::clicked, this, [this] { spawn(_handleClose()); });
    connect(save_, &QPushButton::clicked, this, [this] { _save(); });

    // Comes after every widget exists, since it ends in refresh(). It draws the reference section
    // from what is known so far; the computation started next redraws it when its result arrives.
    rebuild();
    spawn(_computeSectionState());
    fitDialogToContent(this);
}

QLineEdit* SheetEditor::labelField() const { return label_->edit(); }

// Redraws the changing sections from state_, and refreshes last so that button states match what
// was drawn. Smaller changes call just the builder they affect.
void SheetEditor::rebuild() {
    buildActions();
    buildReferenceConstraints();
    buildUniqueConstraints();
    buildLinkExisting();
    refresh();
}

// Updates visibility and enabled states without recreating any widget, so text handlers can call
// it on each keystroke while the field keeps its focus and cursor.
void SheetEditor::refresh() {
    labelError_->setVisible(state_.isDuplicateLabel());
    separatorSection_->setVisible(state_.labelUsesSeparator());
    save_->setEnabled(state_.canSave());
    addAction_->setEnabled(state_.canAddAction());
}

// Draws one card per action, in the order of state_.actions. The handlers keep the action's index
// by value, so the cards must be rebuilt after each removal or move: with three actions, removing
// the first makes the former index 1 into index 0.
void SheetEditor::buildActions() {
    const AppLocalizations& loc = structureCatalogue(this);
    QWidget* box = actionsLayout_->parentWidget();
    clearSection(box);
    // The old scroll area is already queued for deletion. With an empty list no new one is made,
    // and the deferred scroll checks for this null.
    actionsScroll_ = nullptr;
    if (state_.actions.isEmpty()) {
        actionsLayout_->addWidget(italicGrey(loc.structureNone(), box), 0, Qt::AlignCenter);
        return;
    }
    const ColumnLabels columns = state_.actionColumnsMap();
    // This and the cards below are made without a parent; they get one when they are added to a
    // layout or line list that ends up inside the scroll area.
    auto* lines = new ReorderableLines(plainDragProxy);
    for (int i = 0; i < state_.actions.size(); ++i) {
        const ActionDescriptor action = state_.actions[i];
        auto* card = new QFrame();
        card->setObjectName(QStringLiteral("actionCard"));
        card->setStyleSheet(QStringLiteral("#actionCard { background: white; border-bottom: 1px solid #EEEEEE; }"));
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(6, 4, 6, 6);
        auto* top = new QHBoxLayout();
        auto* handle = new QLabel();
        handle->setPixmap(Icons::pixmap(IconRole::dragHandle, 18, theme::mutedTextColor()));
        top->addWidget(new LineDragStartListener(handle, i));
        auto* icon = new QLabel();
        icon->setPixmap(Icons::pixmap(sheetEditorActionIcon(action.type), 18, theme::headingColor()));
        top->addWidget(icon);
        top->addStretch(1);
        auto* remove = new QToolButton();
        remove->setObjectName(QStringLiteral("removeAction"));
        remove->setIcon(Icons::icon(IconRole::close));
        remove->setToolTip(loc.structureRemove());
        remove->setAutoRaise(true);
        top->addWidget(remove);
        cardLayout->addLayout(top);
        auto* fields = new QHBoxLayout();
        auto* type = new QComboBox();
        type->setObjectName(QStringLiteral("actionType"));
        for (ActionType t : kActionTypes) type->addItem(ActionLauncher::labelFor(t, loc), int(t));
        type->setCurrentIndex(type->findData(int(action.type)));
        auto* column = new QComboBox();
        column->setObjectName(QStringLiteral("actionColumn"));
        column->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        column->setMinimumContentsLength(10);
        for (const auto& [code, label] : columns) column->addItem(label, code);
        // If the action's column is not among those offered, findData() gives -1 and the box shows
        // no selection until the user picks one.
        column->setCurrentIndex(column->findData(action.column));
        fields->addWidget(type, 1);
        fields->addWidget(column, 2);
        cardLayout->addLayout(fields);
        // The rebuild can run inside the button's own click because clearSection() detaches the
        // old cards and leaves their destruction to the event loop.
        connect(remove, &QToolButton::clicked, this, [this, i] {
            state_.removeAction(i);
            buildActions();
            refresh();
        });
        connect(type, &QComboBox::activated, this, [this, i, type](int index) {
            state_.setActionType(i, ActionType(type->itemData(index).toInt()));
            // The card has to be redrawn because its icon follows the type. This waits until the
            // box has finished its signal, as the redraw replaces that box.
            QTimer::singleShot(0, this, [this] {
                buildActions();
                refresh();
            });
        });
        // The box already shows the chosen column and nothing else on the card depends on it, so
        // no rebuild is needed.
        connect(column, &QComboBox::activated, this, [this, i, column](int index) {
            state_.setActionColumn(i, column->itemData(index).toString());
            refresh();
        });
        lines->addLine(new LineDragStartListener(card, i));
    }
    connect(lines, &ReorderableLines::moved, this, [this](int from, int to) {
        state_.reorderAction(from, to > from ? to + 1 : to);
        QTimer::singleShot(0, this, [this] {
            buildActions();
            refresh();
        });
    });
    actionsScroll_ = new QScrollArea(box);
    actionsScroll_->setFrameShape(QFrame::NoFrame);
    actionsScroll_->setWidgetResizable(true);
    actionsScroll_->viewport()->setAutoFillBackground(false);
    auto* holder = new QWidget();
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(lines);
    // The stretch takes the spare height, so that a single card stays at the top instead of being
    // spread over the box.
    holderLayout->addStretch(1);
    actionsScroll_->setWidget(holder);
    // Has to follow setWidget(), which turns background filling on for the widget it receives; set
    // earlier, it would be undone and the holder would paint over the box.
    holder->setAutoFillBackground(false);
    actionsLayout_->addWidget(actionsScroll_);
    // Allows 84 pixels for each card plus 60, up to the box's maximum of 320: one action gives
    // 144, three give 312, and four would give 396 and are held at 320, where scrolling starts.
    box->setMinimumHeight(std::min(320, 60 + 84 * int(state_.actions.size())));
}

// Stores the choice at once and redraws later, first from the section results already held and
// then again when the new computation returns, since the impact lines may change with the leaf
// setting.
void SheetEditor::setLeaf(const QString& column, bool leaf) {
    state_.setLeaf(column, leaf);
    // Redrawn once the control that asked has finished its signal.
    QTimer::singleShot(0, this, [this] {
        buildReferenceConstraints();
        refresh();
        spawn(_computeSectionState());
    });
}

// Called by both boxes on a pair's card. The mode box passes no ancestor; the level box passes pin
// together with the chosen sheet. The full redraw is needed because the level box and the order
// check box exist only in some modes.
void SheetEditor::setPairMode(const QString& first, const QString& second, PairMode mode,
                              std::optional<QString> ancestor) {
    state_.setPairMode(first, second, mode, ancestor);
    // Redrawn once the control that asked has finished its signal.
    QTimer::singleShot(0, this, [this] {
        buildReferenceConstraints();
        refresh();
        spawn(_computeSectionState());
    });
}

void SheetEditor::buildReferenceConstraints() {
    const AppLocalizations& loc = structureCatalogue(this);
    QVBoxLayout* layout = clearSection(referenceSection_);
    const QStringList refs = state_.referenceColumns();
    const ReferenceSectionState& section = state_.section;
    // Until a result is there, having reference columns is enough to show the section; once
    // computed, a result that is not relevant hides it. The section was emptied before this test,
    // so a hidden section holds no old controls.
    if (refs.isEmpty() || (section.computed && !section.relevant)) {
        referenceSection_->hide();
        return;
    }
    referenceSection_->show();
    QWidget* parent = referenceSection_;
    layout->addWidget(sectionHeading(loc.structureReferenceConstraints(), parent));
    const PersistentColumnMap& columns = state_.descriptor().columns;

    // Back references get no containment line. When nothing else is left, the heading, the help
    // text and the box are skipped as well, and the pairs may still follow.
    QStringList edges;
    for (const QString& code : refs)
        if (!section.backReferenceColumns.contains(code)) edges << code;
    if (!edges.isEmpty()) {
        layout->addWidget(sectionHeading(loc.structureContainmentEdges(), parent, false));
        layout->addWidget(greyHint(loc.structureContainmentEdgesHelp(), parent));
        auto* box = borderedBox(parent, "containmentEdges");
        auto* boxLayout = new QVBoxLayout(box);
        for (const QString& code : edges) {
            auto* line = new CheckLine(state_.columnLabel(code),
                                       QStringLiteral("→ ") + state_.sheetLabel(columns.at(code).reference), box);
            line->setObjectName(QStringLiteral("edge_") + code);
            // The box shows the opposite of the stored flag: a leaf column is unchecked, and
            // ticking it sends on = true, which becomes setLeaf(code, false). The state is set
            // before connecting, because setChecked() emits toggled too and would start a redraw.
            line->box()->setChecked(!state_.isLeaf(code));
            connect(line->box(), &QCheckBox::toggled, this, [this, code](bool on) { setLeaf(code, !on); });
            boxLayout->addWidget(line);
            const auto impacts = section.impactsByColumn.find(code);
            QWidget* lines = nullptr;
            // A column without an entry and one with an empty list read the same to the user.
            // Otherwise the impacts share one label, one bulleted line each.
            if (impacts == section.impactsByColumn.end() || impacts->second.isEmpty()) {
                lines = italicGrey(loc.structureNoFilteringImpact(), box);
            } else {
                QStringList texts;
                for (const RefImpact& impact : impacts->second)
                    texts << QStringLiteral("• ") +
                                 loc.structureImpactLine(impact.sheet, impact.first, impact.second, impact.ancestor);
                auto* label = greyHint(texts.join(QLatin1Char('\n')), box);
                lines = label;
            }
            lines->setObjectName(QStringLiteral("impacts_") + code);
            lines->setContentsMargins(32, 0, 0, 4);
            boxLayout->addWidget(lines);
        }
        layout->addWidget(box);
    }

    const QList<ReferencePair> pairs = state_.shownPairs();
    if (pairs.isEmpty()) return;
    layout->addWidget(sectionHeading(loc.structureReferencePairs(), parent, false));
    layout->addWidget(greyHint(loc.structureReferencePairsHelp(), parent));
    for (const ReferencePair& pair : pairs) {
        auto* card = borderedBox(parent, "pairCard");
        auto* cardLayout = new QVBoxLayout(card);
        const QString firstLabel = state_.columnLabel(pair.first);
        const QString secondLabel = state_.columnLabel(pair.second);
        auto* title = new QLabel(firstLabel + QStringLiteral("  +  ") + secondLabel, card);
        title->setStyleSheet(QStringLiteral("font-weight: 500;"));
        // Two long column labels wrap rather than widen the dialog past a narrow window.
        title->setWordWrap(true);
        cardLayout->addWidget(title);
        layout->addWidget(card);
        // Without a result it is not known whether the pair shares a parent, so the card keeps
        // just its title; going on would announce that there is none.
        if (!section.computed) continue;
        const auto found = section.ancestorsByPair.find(SheetEditorState::pairKey(pair.first, pair.second));
        const QStringList ancestors = found == section.ancestorsByPair.end() ? QStringList() : found->second;
        if (ancestors.isEmpty()) {
            auto* none = italicGrey(loc.structureNoSharedParent(), card);
            none->setObjectName(QStringLiteral("noSharedParent"));
            cardLayout->addWidget(none);
            // With no common ancestor there is nothing to filter by or pin to, so the card ends
            // here without mode and order controls.
            continue;
        }
        const PairMode mode = state_.pairMode(pair.first, pair.second);
        auto* row = new QHBoxLayout();
        auto* modes = new QComboBox(card);
        modes->setObjectName(QStringLiteral("pairMode"));
        modes->addItem(loc.structurePairAuto(), int(PairMode::autoMode));
        modes->addItem(loc.structurePairOff(), int(PairMode::off));
        modes->addItem(loc.structurePairPin(), int(PairMode::pin));
        modes->setCurrentIndex(modes->findData(int(mode)));
        row->addWidget(modes);
        // The pair is captured by value, since the list it comes from ends with this method while
        // the box lives on.
        connect(modes, &QComboBox::activated, this, [this, pair, modes](int index) {
            setPairMode(pair.first, pair.second, PairMode(modes->itemData(index).toInt()), std::nullopt);
        });
        // The level box exists only in pin mode, so choosing pin brings it up on the redraw that
        // setPairMode() schedules.
        if (mode == PairMode::pin) {
            auto* levels = new QComboBox(card);
            levels->setObjectName(QStringLiteral("pinLevel"));
            // A long sheet label is cut in the closed box, never widening the dialog.
            levels->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            levels->setMinimumContentsLength(10);
            for (const QString& sheet : ancestors) levels->addItem(state_.sheetLabel(sheet), sheet);
            const auto pinned = state_.pinnedAncestor(pair.first, pair.second);
            // Selects the pinned sheet if it is still among the shared ancestors, and the first
            // entry otherwise. With ancestors A and B, a pin on B selects index 1, while a pin on
            // a sheet no longer listed selects index 0.
            levels->setCurrentIndex(pinned && ancestors.contains(*pinned) ? levels->findData(*pinned) : 0);
            row->addWidget(levels, 1);
            connect(levels, &QComboBox::activated, this, [this, pair, levels](int index) {
                setPairMode(pair.first, pair.second, PairMode::pin, levels->itemData(index).toString());
            });
        } else {
            row->addStretch(1);
        }
        cardLayout->addLayout(row);
        // The order option is offered in automatic and pinned mode; a pair that is switched off
        // has no use for it. Nothing else drawn here depends on it, so its handler only refreshes.
        if (mode != PairMode::off) {
            // Two column labels of any length: the text wraps rather than widen the dialog.
            auto* line = new WrappingCheckBox(loc.structurePairOrdered(firstLabel, secondLabel), card);
            QCheckBox* ordered = line->box();
            ordered->setObjectName(QStringLiteral("pairOrdered"));
            ordered->setChecked(state_.isPairOrdered(pair.first, pair.second));
            connect(ordered, &QCheckBox::toggled, this, [this, pair](bool on) {
                state_.setPairOrdered(pair.first, pair.second, on);
                refresh();
            });
            cardLayout->addWidget(line);
        }
    }
}

// Lists the existing constraints with a delete button each, then the check boxes for composing a
// new one. It depends on state_ alone and not on the computed section, so a finished computation
// does not redraw it.
void SheetEditor::buildUniqueConstraints() {
    const AppLocalizations& loc = structureCatalogue(this);
    QVBoxLayout* layout = clearSection(uniqueSection_);
    const QStringList refs = state_.referenceColumns();
    if (refs.isEmpty()) {
        uniqueSection_->hide();
        return;
    }
    uniqueSection_->show();
    QWidget* parent = uniqueSection_;
    layout->addWidget(sectionHeading(loc.structureUniqueConstraints(), parent));
    layout->addWidget(greyHint(loc.structureUniqueConstraintsHelp(), parent));
    if (state_.uniqueConstraints.isEmpty()) {
        layout->addWidget(greyHint(loc.structureNoUniqueConstraints(), parent));
    }
    for (int i = 0; i < state_.uniqueConstraints.size(); ++i) {
        QStringList labels;
        for (const QString& code : state_.uniqueConstraints[i].columns) labels << state_.columnLabel(code);
        auto* card = borderedBox(parent, "uniqueCard");
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(8, 2, 2, 2);
        auto* text = new QLabel(labels.join(QStringLiteral(" + ")), card);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        auto* remove = new QToolButton(card);
        remove->setObjectName(QStringLiteral("deleteUnique"));
        remove->setIcon(Icons::icon(IconRole::deleteBin, theme::failureColor()));
        remove->setToolTip(loc.structureDelete());
        remove->setAutoRaise(true);
        row->addWidget(remove);
        // The index is valid for the list as drawn, so each deletion is followed by a redraw that
        // numbers the cards afresh. The redraw waits because it replaces the clicked button.
        connect(remove, &QToolButton::clicked, this, [this, i] {
            state_.deleteUniqueConstraint(i);
            QTimer::singleShot(0, this, [this] {
                buildUniqueConstraints();
                refresh();
            });
        });
        layout->addWidget(card);
    }
    // The sub-heading starts a new block: kept apart from the last constraint's card.
    layout->addSpacing(8);
    layout->addWidget(sectionHeading(loc.structureAddUniqueConstraint(), parent, false));
    layout->addWidget(greyHint(loc.structureAddUniqueConstraintHelp(), parent));
    auto* box = borderedBox(parent, "uniqueChoices");
    auto* boxLayout = new QVBoxLayout(box);
    const PersistentColumnMap& columns = state_.descriptor().columns;
    for (const QString& code : refs) {
        auto* line = new CheckLine(state_.columnLabel(code),
                                   QStringLiteral("→ ") + state_.sheetLabel(columns.at(code).reference), box);
        line->setObjectName(QStringLiteral("unique_") + code);
        // Ticks are kept in state_.pendingUnique rather than in the boxes, so a half-made choice
        // survives the redraw that follows the deletion of another constraint.
        line->box()->setChecked(state_.pendingUnique.contains(code));
        connect(line->box(), &QCheckBox::toggled, this, [this, code](bool on) {
            if (on)
                state_.pendingUnique.insert(code);
            else
                state_.pendingUnique.remove(code);
            // The button is looked up by name because it is created after this loop. The section
            // holds one at a time, as clearSection() detaches the old one at once.
            if (auto* add = uniqueSection_->findChild<QPushButton*>(QStringLiteral("addUnique")))
                add->setEnabled(!state_.pendingUnique.isEmpty());
        });
        boxLayout->addWidget(line);
    }
    layout->addWidget(box);
    auto* addRow = new QHBoxLayout();
    addRow->addStretch(1);
    auto* add = new QPushButton(Icons::icon(IconRole::add), loc.structureAddUniqueConstraint(), parent);
    add->setObjectName(QStringLiteral("addUnique"));
    // Starts from the pending set, as the handler above does, so that the button is right after a
    // redraw as well: with no column ticked there is nothing to add.
    add->setEnabled(!state_.pendingUnique.isEmpty());
    addRow->addWidget(add);
    layout->addLayout(addRow);
    connect(add, &QPushButton::clicked, this, [this] {
        state_.addUniqueConstraint();
        QTimer::singleShot(0, this, [this] {
            buildUniqueConstraints();
            refresh();
        });
    });
}

// Offers the columns from optionalReferenceColumns() as check boxes and hides the section when
// there are none. A tick changes state_.linkEnabled and needs no redraw, since the box already
// shows it.
void SheetEditor::buildLinkExisting() {
    const AppLocalizations& loc = structureCatalogue(this);
    QVBoxLayout* layout = clearSection(linkSection_);
    const QStringList optional = state_.optionalReferenceColumns();
    if (optional.isEmpty()) {
        linkSection_->hide();
        return;
    }
    linkSection_->show();
    QWidget* parent = linkSection_;
    layout->addWidget(sectionHeading(loc.structureLinkableReferences(), parent));
    layout->addWidget(greyHint(loc.structureLinkableReferencesHelp(), parent));
    auto* box = borderedBox(parent, "linkChoices");
    auto* boxLayout = new QVBoxLayout(box);
    const PersistentColumnMap& columns = state_.descriptor().columns;
    for (const QString& code : optional) {
        auto* line = new CheckLine(state_.columnLabel(code),
                                   QStringLiteral("→ ") + state_.sheetLabel(columns.at(code).reference), box);
        line->setObjectName(QStringLiteral("link_") + code);
        line->box()->setChecked(state_.linkEnabled.contains(code));
        connect(line->box(), &QCheckBox::toggled, this, [this, code](bool on) {
            if (on)
                state_.linkEnabled.insert(code);
            else
                state_.linkEnabled.remove(code);
            refresh();
        });
        boxLayout->addWidget(line);
    }
    layout->addWidget(box);
}

// Awaits the computation and then redraws the reference section alone, the one part drawn from its
// result.
Task<void> SheetEditor::_computeSectionState() {
    QPointer<SheetEditor> self(this);
    ReferenceSectionState section = co_await state_.computeSectionState();
    // The dialog may have been destroyed or closed during the wait. The pointer is tested first
    // because closing_ is itself a member, and a late result is dropped without touching the
    // widgets.
    if (!self || closing_) co_return;
    state_.section = std::move(section);
    buildReferenceConstraints();
    refresh();
    // The sections found take room of their own.
    fitDialogToContent(this);
}

// Tests canSave() itself, so a call that does not come from the button obeys the same rule. The
// result is stored before accept(), because accept() emits the signal on which ask() reads it.
void SheetEditor::_save() {
    if (!state_.canSave()) return;
    result_ = state_.result();
    closing_ = true;
    accept();
}

// Escape and the window's close button arrive here in a QDialog, so they meet the same question
// about unsaved changes as Cancel. The dialog stays open until _handleClose() decides.
void SheetEditor::reject() { spawn(_handleClose()); }

void SheetEditor::keyPressEvent(QKeyEvent* event) {
    // Enter in a field must not press whichever button the dialog would make its default.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    // Other keys keep the dialog's usual handling, Escape included, which leads to reject().
    QDialog::keyPressEvent(event);
}

// Gives true when the user agrees to lose the changes. The request is a local of the coroutine and
// so stays alive while the answer is awaited.
Task<bool> SheetEditor::_confirmDiscard() {
    const AppLocalizations& loc = structureCatalogue(this);
    ConfirmRequest request{loc.structureUnsavedChanges(), loc.structureUnsavedChangesText(), loc.structureDiscard(),
                           loc.structureCancel(), true};
    co_return co_await confirm(this, request);
}

// Closes at once when nothing was changed, and otherwise only after the user agrees to discard; a
// refusal leaves the dialog and state_ as they were.
Task<void> SheetEditor::_handleClose() {
    QPointer<SheetEditor> self(this);
    if (state_.hasChanges()) {
        const bool discard = co_await _confirmDiscard();
        if (!discard || !self) co_return;
    }
    // Several close requests can be waiting at once, for instance Escape after Cancel. The first
    // to finish hides the dialog, and the others stop here.
    if (!self || !isVisible()) co_return;
    closing_ = true;
    // Calls the base class by name: the override of reject() would start this routine again
    // instead of closing.
    QDialog::reject();
}

// Gives the saved result, or nothing when the dialog was closed without saving.
Task<std::optional<SheetEditorResult>> SheetEditor::ask(QWidget* parent, SheetDescriptor descriptor, QString sheetKey,
                                                        std::shared_ptr<const MetaDatas> metadatas) {
    QPointer<SheetEditor> dialog =
        new SheetEditor(std::move(descriptor), std::move(sheetKey), std::move(metadatas), parent);
    std::optional<SheetEditorResult> out;
    // The result is copied out while the dialog is certain to exist, so nothing is read from it
    // after the wait. Capturing out by reference works because it lives in this coroutine's frame,
    // which is kept while runDialog() is awaited.
    connect(dialog.data(), &QDialog::accepted, dialog.data(), [&out, d = dialog.data()] { out = d->result(); });
    co_await grid::runDialog(dialog.data());
    co_return out;
}

}  // namespace gridlark
