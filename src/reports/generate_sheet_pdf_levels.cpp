// The drawing of the PDF report page: the body, the configuration bar, each level's row and
// its panels (maps, grouping, condition, columns, inline sheets).
#include "reports/generate_sheet_pdf_page.h"

#include "data_editor/expressions/condition_expression_builder.h"
#include "data_editor/viewer/grid_model.h"
#include "filters/expression_label_translator.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "model/sheet.h"
#include "store/report/report_html.h"
#include "ui/confirm_dialog.h"
#include "ui/eliding_combo_box.h"
#include "ui/line_drag_start_listener.h"
#include "ui/reorderable_lines.h"
#include "ui/shell_widgets.h"
#include "ui/button_style.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <algorithm>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// A level's row starts depth * 20 in, and its panels 80 further: at depth 2 the row starts at 40
// and the panel at 120. The root has depth -1 and is given indent 0 instead.
constexpr int kChildIndent = 20;
constexpr int kPanelIndent = 80;
constexpr int kPanelRightInset = 8;
// A floor for panels: on a narrower page they keep this width, and the page scrolls sideways.
constexpr int kMinPanelWidth = 320;
constexpr int kDropDownWidth = 150;
// The least a level's drop-downs shrink to on a narrow page before the page scrolls sideways.
constexpr int kNarrowDropDownWidth = 80;
constexpr int kToggleSize = 28;
// A level's controls: five toggles and two drop-downs, 2 apart.
constexpr int kLevelToggles = 5;
// dropDownWidth() relies on these counts matching what levelRow() puts in its strip: condition,
// direction, columns, inline and maps toggles, and the sort and group lists. A control added there
// must be counted here.
constexpr int kLevelDropDowns = 2;
constexpr int kRowSpacing = 2;
constexpr int kLabelMinWidth = 120;

QColor primaryColour() { return theme::hightLightColor().darker(115); }
QColor hintColour() { return theme::mutedTextColor(); }

QString colourCss(const QColor& colour) { return colour.name(); }

QLabel* hintLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color:%1;").arg(colourCss(hintColour())));
    label->setWordWrap(true);
    return label;
}

// Keeps its place in the row, shows nothing and takes no input.
QWidget* hiddenSlot(QWidget* control) {
    // Takes the control over: it is measured and then deleted, so the caller must not use it
    // again. The hint is held between the control's minimum and maximum, so a toggle fixed at 28
    // by 28 leaves a slot of exactly that size.
    auto* slot = new QWidget();
    slot->setFixedSize(control->sizeHint().expandedTo(control->minimumSize()).boundedTo(control->maximumSize()));
    delete control;
    return slot;
}

QComboBox* dropDown(QWidget* parent, int width = kDropDownWidth) {
    auto* box = new ElidingComboBox(parent);
    box->setFixedWidth(width);
    // The size hint comes from a minimum number of characters, not from the longest item, so long
    // column labels do not ask for more room.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(6);
    return box;
}

QString pictureSizeLabel(PictureSize size, const AppLocalizations& loc) {
    switch (size) {
    case PictureSize::small: return loc.reportPictureSmall();
    case PictureSize::medium: return loc.reportPictureMedium();
    case PictureSize::large: return loc.reportPictureLarge();
    }
    // Reached by a number outside the three enumerators, which a cast can produce.
    return loc.reportPictureMedium();
}

// A code that is not in the list is shown as it is, so the row still has a caption.
QString sortableLabel(const QList<SortableColumn>& columns, const QString& code) {
    for (const SortableColumn& column : columns) {
        if (column.code == code) return column.label;
    }
    return code;
}

}  // namespace

// ---- drawing -----------------------------------------------------------------------------------

void GenerateSheetPdfPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The column's margins and a vertical scroll bar are left out.
    const int width = event->size().width() - 32 - scroll_->verticalScrollBar()->sizeHint().width();
    // The scroll bar is subtracted whether it shows or not, so its coming and going does not
    // change the result. A page 1000 wide with a 16 wide bar gives 1000 - 32 - 16 = 952. A change
    // of height alone causes no rebuild.
    if (width > 0 && width != availableWidth_) {
        availableWidth_ = width;
        // The width is kept even before there is a tree, so the first build of the tree can use
        // it.
        if (root_) scheduleRebuild();
    }
}

// Several requests in one turn of the event loop end in a single rebuild. Because the call is
// queued, a slot that asks for it returns before the widget that called the slot is replaced.
void GenerateSheetPdfPage::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QMetaObject::invokeMethod(
        this, [this] { rebuild(); }, Qt::QueuedConnection);
}

void GenerateSheetPdfPage::rebuild() {
    // Cleared before building, so that a request made from here on queues another rebuild instead
    // of being lost.
    rebuildPending_ = false;
    setWindowTitle(loc().reportTitle(loc().generatePdf(), sheet_->label));
    // The map and generate_ point into the content about to be replaced, and refreshIndicators()
    // would follow them. Both are filled again while the new body is built.
    conditionToggles_.clear();
    generate_ = nullptr;
    QWidget* content = replaceContent(content_, column_);
    auto* body = new QVBoxLayout(content);
    body->setContentsMargins(0, 0, 0, 0);
    body->addWidget(buildBody(content));
    content->show();
}

// Builds one of four bodies: progress while a report is generated, a busy line while relations are
// analysed, a note when there is no tree, or the configuration bar with the tree. The last three
// share the introduction above and the generate button below.
QWidget* GenerateSheetPdfPage::buildBody(QWidget* parent) {
    const AppLocalizations& l = loc();
    auto* body = new QWidget(parent);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // This branch returns before the generate button is made, so generate_ stays null until the
    // next rebuild; refreshIndicators() allows for that.
    if (generating_) {
        column->addStretch(1);
        auto* bar = new QProgressBar(body);
        bar->setObjectName(QStringLiteral("reportProgress"));
        // An empty range makes the bar a busy indicator, as no share of the work is known.
        bar->setRange(0, 0);
        bar->setMaximumWidth(240);
        bar->setTextVisible(false);
        column->addWidget(bar, 0, Qt::AlignHCenter);
        auto* text = new QLabel(l.reportGenerating(), body);
        text->setObjectName(QStringLiteral("reportGenerating"));
        column->addWidget(text, 0, Qt::AlignHCenter);
        // A long report takes a while to render: it can be given up.
        auto* cancel = new QPushButton(l.cancelLabel(), body);
        cancel->setObjectName(QStringLiteral("reportCancel"));
        connect(cancel, &QPushButton::clicked, this, [this] { cancelGeneration(); });
        column->addWidget(cancel, 0, Qt::AlignHCenter);
        column->addStretch(2);
        return body;
    }
    auto* intro = new QLabel(l.reportIntro(), body);
    intro->setWordWrap(true);
    // At 1000 available the text may be 760 to 1000 wide, at 500 exactly 500, and at 200 from 200
    // to 320.
    intro->setMinimumWidth(std::min(availableWidth_, 760));
    intro->setMaximumWidth(std::max(kMinPanelWidth, availableWidth_));
    column->addWidget(intro);
    if (loading_) {
        auto* row = new QHBoxLayout();
        auto* bar = new QProgressBar(body);
        bar->setRange(0, 0);
        bar->setFixedWidth(48);
        bar->setTextVisible(false);
        row->addWidget(bar);
        auto* text = new QLabel(l.reportAnalyzingRelations(), body);
        text->setObjectName(QStringLiteral("reportAnalyzing"));
        row->addWidget(text);
        row->addStretch(1);
        column->addLayout(row);
    } else if (!root_) {
        auto* none = hintLabel(l.reportNoReferences(), body);
        none->setObjectName(QStringLiteral("reportNoReferences"));
        column->addWidget(none);
    } else {
        column->addWidget(configurationBar(body));
        auto* heading = new QLabel(l.reportChooseRecords(), body);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        column->addWidget(heading);
        auto* tree = new QWidget(body);
        tree->setObjectName(QStringLiteral("reportTree"));
        auto* treeColumn = new QVBoxLayout(tree);
        treeColumn->setContentsMargins(0, 0, 0, 0);
        treeColumn->setSpacing(2);
        // Starting at -1 puts the root's children at depth 0, so they begin at the left edge like
        // the root itself.
        buildLevel(root_.get(), -1, treeColumn);
        column->addWidget(tree);
        // A sheet without relations keeps its own row, whose sort, grouping and columns can still
        // be set; the note comes below it.
        if (root_->children.empty()) {
            auto* none = hintLabel(l.reportNoReferences(), body);
            none->setObjectName(QStringLiteral("reportNoReferences"));
            column->addWidget(none);
        }
    }
    // Made in the loading and empty states too, where canGenerate() decides whether it can be
    // pressed.
    generate_ = new QPushButton(Icons::icon(IconRole::pdf, Qt::white), l.generatePdf(), body);
    generate_->setObjectName(QStringLiteral("reportGenerate"));
    generate_->setStyleSheet(theme::filledButtonStyle(theme::filledButtonColor(), 4, QStringLiteral("8px 16px")));
    connect(generate_, &QPushButton::clicked, this, [this] { spawn(generate()); });
    column->addSpacing(8);
    column->addWidget(generate_, 0, Qt::AlignLeft);
    column->addStretch(1);
    // Comes after the tree and the button, since it sets the state of both.
    refreshIndicators();
    return body;
}

// Changes the button and the filter icons in place. The condition editor calls this as its text
// changes; a rebuild would replace the editor under the user's hands.
void GenerateSheetPdfPage::refreshIndicators() {
    if (generate_) generate_->setEnabled(canGenerate());
    for (auto it = conditionToggles_.begin(); it != conditionToggles_.end(); ++it) {
        // The keys are plain pointers into the tree, so a level must not be deleted while its row
        // is still registered here.
        RelationNode* level = it.key();
        const bool set = !level->condition.trimmed().isEmpty();
        // An error outranks the other colours. A condition of blanks counts as none and gets the
        // struck filter icon's role with the hint colour, unless it has an error.
        const QColor colour = level->conditionHasError ? theme::errorTextColor() : set ? primaryColour() : hintColour();
        it.value()->setIcon(Icons::icon(set ? IconRole::filter : IconRole::filterOff, colour));
    }
}

QWidget* GenerateSheetPdfPage::configurationBar(QWidget* parent) {
    const AppLocalizations& l = loc();
    auto* bar = new QWidget(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(l.reportConfiguration(), bar);
    caption->setStyleSheet(QStringLiteral("color:%1;").arg(colourCss(hintColour())));
    row->addWidget(caption);
    auto* box = new ElidingComboBox(bar);
    box->setObjectName(QStringLiteral("reportConfigurations"));
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(8);
    box->addItem(l.reportConfigurationDefault());
    // Entry 0 is the default, so the saved configuration i sits at i + 1. The test for 0 keeps the
    // first match if two have the same name.
    int current = 0;
    for (int i = 0; i < configurations_.size(); ++i) {
        box->addItem(configurations_[i].name, configurations_[i].name);
        if (current == 0 && selectedConfiguration_ && configurations_[i].name == *selectedConfiguration_)
            current = i + 1;
    }
    box->setCurrentIndex(current);
    // The list and the buttons are locked while storing_ is set, so that no second choice or save
    // starts from here meanwhile.
    box->setEnabled(!storing_);
    // activated comes from a choice by the user and not from setCurrentIndex(), so building the
    // bar does not load a configuration.
    connect(box, &QComboBox::activated, this, [this, box](int index) {
        const std::optional<QString> name =
            index <= 0 ? std::nullopt : std::optional<QString>(box->itemData(index).toString());
        spawn(selectConfiguration(name));
    });
    row->addWidget(box, 1);
    row->addSpacing(8);
    // Captures by reference, so it must not be kept beyond this function; the slots connected
    // below do not use it.
    auto button = [&](IconRole icon, const QString& tip, const char* name) {
        auto* b = new QToolButton(bar);
        b->setObjectName(QString::fromLatin1(name));
        b->setIcon(Icons::icon(icon));
        b->setToolTip(tip);
        b->setAutoRaise(true);
        b->setEnabled(!storing_);
        row->addWidget(b);
        return b;
    };
    auto* save = button(IconRole::save, l.reportSaveConfiguration(), "reportSave");
    connect(save, &QToolButton::clicked, this, [this] {
        // With a configuration selected its name is used again; otherwise saving goes the same way
        // as saving under a new name.
        spawn(selectedConfiguration_ ? saveConfiguration(*selectedConfiguration_) : saveConfigurationAs());
    });
    auto* saveAs = button(IconRole::saveAs, l.reportSaveAs(), "reportSaveAs");
    connect(saveAs, &QToolButton::clicked, this, [this] { spawn(saveConfigurationAs()); });
    auto* remove = button(IconRole::deleteOutline, l.reportDeleteConfiguration(), "reportDelete");
    // Replaces the state that button() set: the default entry is not a saved configuration and
    // cannot be deleted.
    remove->setEnabled(!storing_ && selectedConfiguration_.has_value());
    connect(remove, &QToolButton::clicked, this, [this] { spawn(deleteConfiguration()); });
    bar->setMaximumWidth(std::max(kMinPanelWidth, availableWidth_));
    return bar;
}

// The button is not checkable: `on` chooses just the colour, and the state itself stays in the
// level. It is made without a parent, so the caller must put it in a layout or hand it to
// hiddenSlot().
QToolButton* GenerateSheetPdfPage::toggle(IconRole icon, const QString& tip, bool on, const QColor& colour) {
    auto* b = new QToolButton();
    b->setIcon(Icons::icon(icon, on ? colour : hintColour()));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setFixedSize(kToggleSize, kToggleSize);
    return b;
}

// Adds a level from top to bottom: its group row, its own row, its open panel, then its children
// by recursion. openPanel holds one value, so opening a panel closes the level's previous one.
void GenerateSheetPdfPage::buildLevel(RelationNode* level, int depth, QVBoxLayout* column) {
    const bool hasMaps = !level->mapOptions().isEmpty();
    if (level->groups()) {
        column->addWidget(groupRow(level, depth));
        // The panel for the group's maps sits under the group row, above the level's own row, and
        // needs at least one map option.
        if (level->openPanel == LevelPanel::groupMaps && hasMaps) column->addWidget(mapsPanel(level, depth, true));
    }
    column->addWidget(levelRow(level, depth));
    // Until the metadata is loaded an open condition shows as its summary, because the editor
    // needs the metadata. An open editor replaces the summary.
    if (level->openPanel == LevelPanel::condition && loadedMetadatas_) {
        column->addWidget(conditionPanel(level, depth));
    } else if (QWidget* summary = conditionSummary(level, depth)) {
        column->addWidget(summary);
    }
    if (level->openPanel == LevelPanel::columns) column->addWidget(columnsPanel(level, depth));
    if (level->openPanel == LevelPanel::inlining && !level->isRoot()) column->addWidget(inlinePanel(level, depth));
    if (level->openPanel == LevelPanel::maps && hasMaps) column->addWidget(mapsPanel(level, depth, false));
    // The root has no expand button, so its children are listed whatever its flag says. An inlined
    // level hides its children even when expanded.
    if (level->isRoot() || (level->expanded && !level->isInline)) {
        for (auto& child : level->children) buildLevel(child.get(), depth + 1, column);
    }
}

QWidget* GenerateSheetPdfPage::levelRow(RelationNode* level, int depth) {
    const AppLocalizations& l = loc();
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("reportLevel:") + level->pathKey());
    // The row's layouts are made here; placeControls() at the end decides where the controls go.
    auto* line = rowHead(row, level->isRoot() ? 0 : depth * kChildIndent);
    if (!level->isRoot()) {
        if (!level->children.empty()) {
            auto* expand = new QToolButton(row);
            expand->setObjectName(QStringLiteral("reportExpand"));
            expand->setIcon(Icons::icon(level->expanded ? IconRole::expandMore : IconRole::chevronRight));
            expand->setToolTip(l.reportExpand());
            expand->setAutoRaise(true);
            expand->setFixedWidth(32);
            // The slots in this row hold the level by plain pointer, so the tree must outlive the
            // row.
            connect(expand, &QToolButton::clicked, this, [this, level] {
                level->expanded = !level->expanded;
                scheduleRebuild();
            });
            line->addWidget(expand);
        } else {
            // As wide as the expand button, so that the check boxes of levels with and without
            // children line up.
            line->addSpacing(32);
        }
        auto* check = new QCheckBox(row);
        check->setObjectName(QStringLiteral("reportSelected"));
        check->setChecked(level->selected);
        check->setToolTip(l.reportLevelPrinted());
        // Connected after setChecked(), so that building the row does not count as a choice by the
        // user.
        connect(check, &QCheckBox::toggled, this, [this, level](bool on) { setSelected(level, on); });
        line->addWidget(check);
    }
    QString text;
    if (level->isRoot()) {
        // The label is rich text, so names are escaped; otherwise a sheet called "A<B" would be
        // read as markup.
        text = QStringLiteral("<b>%1</b>").arg(level->label.toHtmlEscaped());
    } else {
        text = QStringLiteral("<span style='font-weight:500;'>%1</span><span style='color:%2;'>  ·  %3</span>")
                   .arg(level->label.toHtmlEscaped(), colourCss(hintColour()),
                        level->relation ? level->relation->label.toHtmlEscaped() : QString());
        if (level->onPath) {
            text += QStringLiteral("<i style='color:%1;'>  %2</i>")
                        .arg(colourCss(hintColour()), l.reportAlreadyListed().toHtmlEscaped());
        }
    }
    auto* label = new QLabel(text, row);
    label->setTextFormat(Qt::RichText);
    // Stands in for the label's own minimum, so placeControls() counts 120 for it however long its
    // text is.
    label->setMinimumWidth(kLabelMinWidth);
    line->addWidget(label, 1);

    auto* controls = new QWidget(row);
    auto* strip = new QHBoxLayout(controls);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(kRowSpacing);
    auto* condition =
        toggle(IconRole::filter, l.reportCondition(), !level->condition.trimmed().isEmpty(), primaryColour());
    condition->setObjectName(QStringLiteral("reportConditionToggle"));
    connect(condition, &QToolButton::clicked, this, [this, level] { openPanel(level, LevelPanel::condition); });
    // Registered so that refreshIndicators() can change this icon as the condition is edited,
    // without a rebuild.
    conditionToggles_.insert(level, condition);
    strip->addWidget(condition);

    auto* sort = dropDown(controls, dropDownWidth());
    sort->setObjectName(QStringLiteral("reportSort"));
    sort->addItem(l.reportOriginalOrder());
    for (const SortableColumn& column : level->sortColumns) sort->addItem(column.label, column.code);
    // findData() gives -1 for a code that is not among the columns; the list then shows entry 0,
    // the original order.
    sort->setCurrentIndex(level->sort ? std::max(0, sort->findData(*level->sort)) : 0);
    connect(sort, &QComboBox::activated, this, [this, level, sort](int index) {
        // Entry 0 has no code and stands for no sorting.
        level->sort = index <= 0 ? std::nullopt : std::optional<QString>(sort->itemData(index).toString());
        // The direction button is enabled only with a sort column, so the row has to be drawn
        // again.
        scheduleRebuild();
    });
    strip->addWidget(sort);
    auto* direction =
        toggle(level->ascending ? IconRole::arrowUpward : IconRole::arrowDownward,
               level->ascending ? l.reportAscending() : l.reportDescending(), true, theme::headingColor());
    direction->setObjectName(QStringLiteral("reportSortDirection"));
    direction->setEnabled(level->sort.has_value());
    connect(direction, &QToolButton::clicked, this, [this, level] {
        level->ascending = !level->ascending;
        scheduleRebuild();
    });
    strip->addWidget(direction);

    auto* group = dropDown(controls, dropDownWidth());
    group->setObjectName(QStringLiteral("reportGroup"));
    group->setToolTip(l.reportGroupTooltip());
    group->addItem(l.reportNoGrouping());
    for (const SortableColumn& column : level->groupColumns) group->addItem(column.label, column.code);
    group->setCurrentIndex(level->group ? std::max(0, group->findData(*level->group)) : 0);
    // Grouping is not offered for a level printed inline in its parent.
    group->setEnabled(level->isRoot() || !level->isInline);
    connect(group, &QComboBox::activated, this, [this, level, group](int index) {
        level->group = index <= 0 ? std::nullopt : std::optional<QString>(group->itemData(index).toString());
        // This panel is drawn under the group row, which goes away with the grouping. Left open,
        // it would come back by itself with the next grouping.
        if (!level->group && level->openPanel == LevelPanel::groupMaps) level->openPanel.reset();
        scheduleRebuild();
    });
    strip->addWidget(group);

    // Compared with the defaults, so columns hidden from the start do not light the toggle. The
    // order of the columns does not count.
    const bool columnsChanged = level->hiddenColumns != level->hiddenByDefault;
    auto* columns = toggle(IconRole::column, l.reportColumnsToShow(), columnsChanged, primaryColour());
    columns->setObjectName(QStringLiteral("reportColumnsToggle"));
    connect(columns, &QToolButton::clicked, this, [this, level] { openPanel(level, LevelPanel::columns); });
    strip->addWidget(columns);

    auto* inlining = toggle(IconRole::merge, l.reportInline(), level->isInline, primaryColour());
    inlining->setObjectName(QStringLiteral("reportInlineToggle"));
    connect(inlining, &QToolButton::clicked, this, [this, level] { openPanel(level, LevelPanel::inlining); });
    // The root has no parent to be printed into. Its empty slot keeps the maps toggle in line with
    // the other rows.
    strip->addWidget(level->isRoot() ? hiddenSlot(inlining) : inlining);

    strip->addWidget(mapsToggle(level, false));
    placeControls(row, line, controls);
    return row;
}

// Serves both rows of a level: the group row passes true and shows the group's maps, the level's
// row passes false and shows the maps of its records.
QWidget* GenerateSheetPdfPage::mapsToggle(RelationNode* level, bool groupLevel) {
    const bool on = groupLevel ? report::groupLevelMaps(*level) : report::recordsMaps(*level);
    QToolButton* button = toggle(IconRole::map, loc().reportLocationMaps(), on, primaryColour());
    button->setObjectName(groupLevel ? QStringLiteral("reportGroupMapsToggle") : QStringLiteral("reportMapsToggle"));
    // A level whose subtree has no located rows keeps the button's place.
    if (!level->subtreeHasLocationReferences()) return hiddenSlot(button);
    connect(button, &QToolButton::clicked, this,
            [this, level, groupLevel] { openPanel(level, groupLevel ? LevelPanel::groupMaps : LevelPanel::maps); });
    return button;
}

QWidget* GenerateSheetPdfPage::mapsPanel(RelationNode* level, int depth, bool groupLevel) {
    const AppLocalizations& l = loc();
    const QList<MapOptionPtr> options = level->mapOptions();
    QWidget* outer = panelFrame(depth, level->isRoot());
    // The contents go in the bordered frame, which is found by name inside the outer widget that
    // carries the indent.
    auto* frame = outer->findChild<QFrame*>(QStringLiteral("reportPanel"));
    auto* column = new QVBoxLayout(frame);
    const bool on = groupLevel ? report::groupLevelMaps(*level) : report::recordsMaps(*level);
    auto* check = new QCheckBox(groupLevel ? l.reportGroupMapsOnce() : l.reportMapsAfterTables(), frame);
    check->setObjectName(QStringLiteral("reportMaps"));
    check->setChecked(on);
    connect(check, &QCheckBox::toggled, this, [this, level, groupLevel](bool value) {
        if (groupLevel) {
            level->setGroupLevelMaps(value);
        } else {
            level->setRecordsMaps(value);
        }
        // The sizes and columns below are built only while the maps are on, so the panel has to be
        // drawn again.
        scheduleRebuild();
    });
    column->addWidget(check);
    if (on) {
        column->addWidget(hintLabel(l.reportMapColumns(), frame));
        for (const MapOptionPtr& option : options) {
            auto* line = new QHBoxLayout();
            auto* label = new QLabel(option->label, frame);
            QFont medium = label->font();
            medium.setWeight(QFont::Medium);
            label->setFont(medium);
            line->addWidget(label, 1);
            auto* size = dropDown(frame, 120);
            size->setObjectName(QStringLiteral("reportPlanSize"));
            size->setToolTip(l.reportPictureSize());
            for (PictureSize value : {PictureSize::small, PictureSize::medium, PictureSize::large}) {
                size->addItem(pictureSizeLabel(value, l), int(value));
            }
            // The index is used as the enumerator's number, here and in the slot below, so the
            // entries must stay in the order of PictureSize's values.
            size->setCurrentIndex(int(level->planSizeOf(*option)));
            // No rebuild, since nothing else on the page shows this size. The same map holds the
            // picture sizes of columnsPanel() under column codes, so the two kinds of key must
            // differ.
            connect(size, &QComboBox::activated, this,
                    [level, key = option->key()](int index) { level->pictureSizes[key] = PictureSize(index); });
            line->addWidget(size);
            column->addLayout(line);
            auto* chips = new QHBoxLayout();
            const QStringList shown = level->mapColumnsOf(*option);
            for (const SortableColumn& mapColumn : option->columns) {
                auto* chip = new QToolButton(frame);
                chip->setText(mapColumn.label);
                chip->setCheckable(true);
                chip->setChecked(shown.contains(mapColumn.code));
                chip->setStyleSheet(
                    QStringLiteral("QToolButton{border:1px solid #BDBDBD;border-radius:12px;padding:2px 10px;}"
                                   "QToolButton:checked{background:#FFE0B2;border-color:%1;}")
                        .arg(colourCss(primaryColour())));
                connect(chip, &QToolButton::toggled, this, [this, level, option, code = mapColumn.code](bool selected) {
                    // Asked for again at each click, so that the change builds on the current
                    // choice and not on the one from when the chip was made.
                    QStringList chosen = level->mapColumnsOf(*option);
                    if (selected) {
                        chosen << code;
                    } else {
                        chosen.removeAll(code);
                    }
                    // Puts the chosen codes back in the option's own order. With columns A, B, C
                    // and A, C chosen, adding B gives A, C, B, which is stored as A, B, C.
                    QStringList ordered;
                    for (const SortableColumn& c : option->columns) {
                        if (chosen.contains(c.code)) ordered << c.code;
                    }
                    // With the last chip switched off an empty list is stored; the entry is not
                    // removed.
                    level->mapColumns[option->key()] = ordered;
                    scheduleRebuild();
                });
                chips->addWidget(chip);
            }
            chips->addStretch(1);
            column->addLayout(chips);
        }
    }
    return outer;
}

// Needs level->group to hold a value, since it is read without a check; buildLevel() calls this
// only when the level groups.
QWidget* GenerateSheetPdfPage::groupRow(RelationNode* level, int depth) {
    const AppLocalizations& l = loc();
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("reportGroupRow:") + level->pathKey());
    // Set in by the panels' indent, 80 more than the level's own row: at depth 1 it starts at 100
    // and the row below at 20.
    auto* line = rowHead(row, level->isRoot() ? 0 : depth * kChildIndent + kPanelIndent);
    auto* label =
        new QLabel(QStringLiteral("<span style='font-weight:500;'>%1</span><span style='color:%2;'>  ·  %3</span>")
                       .arg(sortableLabel(level->groupColumns, *level->group).toHtmlEscaped(), colourCss(hintColour()),
                            l.reportGrouping().toHtmlEscaped()),
                   row);
    label->setMinimumWidth(kLabelMinWidth);
    line->addWidget(label, 1);
    // The same slots as the level's row below it, so that the direction and maps toggles line up.
    auto* controls = new QWidget(row);
    auto* strip = new QHBoxLayout(controls);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(kRowSpacing);
    strip->addWidget(hiddenSlot(toggle(IconRole::filter, QString(), false, primaryColour())));
    // Stands where the sort list is in the row below. The layout puts no gap of its own beside a
    // spacer, so one is added: 150 + 2, and the 2 between the toggles, equal the 2 + 150 + 2 of
    // the level's row.
    strip->addSpacing(dropDownWidth() + strip->spacing());
    auto* direction =
        toggle(level->groupAscending ? IconRole::arrowUpward : IconRole::arrowDownward,
               level->groupAscending ? l.reportAscending() : l.reportDescending(), true, theme::headingColor());
    direction->setObjectName(QStringLiteral("reportGroupDirection"));
    connect(direction, &QToolButton::clicked, this, [this, level] {
        level->groupAscending = !level->groupAscending;
        scheduleRebuild();
    });
    strip->addWidget(direction);
    // Holds the place of the group list; the three slots up to the maps toggle follow the level
    // row's order and must change with it.
    strip->addWidget(hiddenSlot(dropDown(controls, dropDownWidth())));
    strip->addWidget(hiddenSlot(toggle(IconRole::column, QString(), false, primaryColour())));
    strip->addWidget(hiddenSlot(toggle(IconRole::merge, QString(), false, primaryColour())));
    strip->addWidget(mapsToggle(level, true));
    placeControls(row, line, controls);
    return row;
}

// The horizontal line lies inside a vertical layout so that placeControls() can add a second line
// below. The indent is a margin of the first line, so a second line does not carry it.
QHBoxLayout* GenerateSheetPdfPage::rowHead(QWidget* row, int indent) {
    auto* rows = new QVBoxLayout(row);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(kRowSpacing);
    auto* line = new QHBoxLayout();
    line->setContentsMargins(indent, 0, 0, 0);
    line->setSpacing(kRowSpacing);
    rows->addLayout(line);
    return line;
}

// Shares what the toggles and gaps leave between the two lists. At 400 wide: 400 - 5 * 28 - 6 * 2
// = 248, so 124 each. At 500 the half is 174 and is cut to 150; at 250 it is 49 and is raised to
// 80. Indents are not subtracted, because the controls can take a line of their own.
int GenerateSheetPdfPage::dropDownWidth() const {
    const int room =
        availableWidth_ - kLevelToggles * kToggleSize - (kLevelToggles + kLevelDropDowns - 1) * kRowSpacing;
    return std::clamp(room / kLevelDropDowns, kNarrowDropDownWidth, kDropDownWidth);
}

void GenerateSheetPdfPage::placeControls(QWidget* row, QHBoxLayout* line, QWidget* controls) const {
    // On a page too narrow for the label and the controls side by side, the controls go under
    // the label, at the right end as they would be, instead of past the page's right edge.
    const int oneLine = line->minimumSize().width() + line->spacing() + controls->sizeHint().width();
    // The line's minimum includes its indent, so deeper levels wrap sooner. For the root with
    // lists 150 wide, the controls take 2 * 150 + 5 * 28 + 6 * 2 = 452; with the label's 120 and a
    // gap of 2 that makes 574, the narrowest page that keeps one line.
    if (oneLine <= availableWidth_) {
        line->addWidget(controls);
        return;
    }
    auto* under = new QHBoxLayout();
    under->setContentsMargins(0, 0, 0, 0);
    under->addStretch(1);
    under->addWidget(controls);
    // The cast relies on rowHead() having made the row's layout, so a row must pass through it
    // first.
    static_cast<QVBoxLayout*>(row->layout())->addLayout(under);
}

QWidget* GenerateSheetPdfPage::panelFrame(int depth, bool root) {
    // Lines up with the group row and the condition summary, which use the same sum.
    const int left = root ? 0 : kPanelIndent + depth * kChildIndent;
    auto* outer = new QWidget();
    auto* line = new QHBoxLayout(outer);
    line->setContentsMargins(left, 2, kPanelRightInset, 4);
    auto* frame = new QFrame(outer);
    frame->setObjectName(QStringLiteral("reportPanel"));
    // The selector names the frame, so the border and background do not spread to the widgets
    // inside it.
    frame->setStyleSheet(QStringLiteral("#reportPanel{background:white;border:1px solid #E0E0E0;border-radius:6px;}"));
    // At 900 wide and depth 1 the left margin is 100, so the frame is 900 - 100 - 8 = 792. The
    // width is fixed, so it follows the page through the rebuild that resizeEvent() asks for.
    frame->setFixedWidth(std::max(kMinPanelWidth, availableWidth_ - left - kPanelRightInset));
    line->addWidget(frame);
    line->addStretch(1);
    return outer;
}

QWidget* GenerateSheetPdfPage::conditionPanel(RelationNode* level, int depth) {
    QWidget* outer = panelFrame(depth, level->isRoot());
    auto* frame = outer->findChild<QFrame*>(QStringLiteral("reportPanel"));
    auto* column = new QVBoxLayout(frame);
    ConditionExpressionBuilder::Fields fields;
    fields.initialExpression = level->condition;
    fields.columns = level->columnLabels;
    fields.metadatas = loadedMetadatas_;
    fields.sheet = level->sheet;
    // The editor may call back after the page is gone. The pointer is then null, and the callbacks
    // return before they touch the level, which belongs to the page's tree.
    QPointer<GenerateSheetPdfPage> self(this);
    fields.onChanged = [self, level](const QString& code) {
        if (!self) return;
        // The text goes straight into the level, with no step to confirm it; closing the panel
        // keeps what was typed.
        level->condition = code;
        self->refreshIndicators();
    };
    fields.onValidationChanged = [self, level](bool hasErrors) {
        if (!self) return;
        // Kept on the level, so that the toggle and the summary still show the error once the
        // editor is closed.
        level->conditionHasError = hasErrors;
        self->refreshIndicators();
    };
    auto* builder = new ConditionExpressionBuilder(std::move(fields), frame);
    builder->setObjectName(QStringLiteral("reportConditionEditor"));
    column->addWidget(builder);
    return outer;
}

QWidget* GenerateSheetPdfPage::conditionSummary(RelationNode* level, int depth) {
    const QString condition = level->condition.trimmed();
    // buildLevel() takes null to mean that there is no line to add.
    if (condition.isEmpty()) return nullptr;
    QString shown = condition;
    // Shows column labels in place of codes when a translator is available, and the condition as
    // stored otherwise.
    if (auto translator = labelTranslatorFor(loadedMetadatas_, level->sheet)) shown = translator->toLabels(condition);
    auto* outer = new QWidget();
    auto* line = new QHBoxLayout(outer);
    line->setContentsMargins(level->isRoot() ? 0 : kPanelIndent + depth * kChildIndent, 0, kPanelRightInset, 2);
    auto* label = new QLabel(outer);
    label->setObjectName(QStringLiteral("reportConditionSummary"));
    const int width =
        std::max(kMinPanelWidth, availableWidth_ - (level->isRoot() ? 0 : kPanelIndent + depth * kChildIndent));
    // Cut to one line with an ellipsis; the tooltip below keeps the whole condition.
    label->setText(label->fontMetrics().elidedText(shown, Qt::ElideRight, width));
    label->setToolTip(shown);
    label->setStyleSheet(
        QStringLiteral("color:%1;").arg(colourCss(level->conditionHasError ? theme::errorTextColor() : hintColour())));
    line->addWidget(label);
    line->addStretch(1);
    return outer;
}

QWidget* GenerateSheetPdfPage::columnsPanel(RelationNode* level, int depth) {
    const AppLocalizations& l = loc();
    QWidget* outer = panelFrame(depth, level->isRoot());
    auto* frame = outer->findChild<QFrame*>(QStringLiteral("reportPanel"));
    auto* column = new QVBoxLayout(frame);
    column->addWidget(hintLabel(l.reportColumnsToShow(), frame));
    auto* lines = new ReorderableLines(plainDragProxy, frame);
    lines->setObjectName(QStringLiteral("reportColumns"));
    for (int i = 0; i < level->columns.size(); ++i) {
        // A copy, and the slots take the code by value, so they do not depend on the column's
        // place in a list that can be reordered.
        const SortableColumn shown = level->columns[i];
        auto* line = new QWidget();
        line->setObjectName(QStringLiteral("reportColumn:") + shown.code);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* handle = new QLabel();
        handle->setPixmap(Icons::pixmap(IconRole::dragHandle, 20, hintColour()));
        // The listener gets the line's place at the time of building. A move ends in a rebuild,
        // which numbers the lines afresh.
        auto* listener = new LineDragStartListener(handle, i);
        listener->setCursor(Qt::ClosedHandCursor);
        row->addWidget(listener);
        auto* check = new QCheckBox(line);
        // The level stores the hidden columns, so the box shows the opposite of membership.
        check->setChecked(!level->hiddenColumns.contains(shown.code));
        connect(check, &QCheckBox::toggled, this, [this, level, code = shown.code](bool on) {
            if (on) {
                level->hiddenColumns.remove(code);
            } else {
                level->hiddenColumns.insert(code);
            }
            scheduleRebuild();
        });
        row->addWidget(check);
        auto* label = new QLabel(line);
        label->setText(label->fontMetrics().elidedText(shown.label, Qt::ElideRight, 220));
        label->setToolTip(shown.label);
        row->addWidget(label, 1);
        // A hidden picture column offers no size, which is one reason why the check box asks for a
        // rebuild.
        if (shown.isPicture && !level->hiddenColumns.contains(shown.code)) {
            auto* size = dropDown(line, 120);
            size->setObjectName(QStringLiteral("reportPictureSize"));
            size->setToolTip(l.reportPictureSize());
            for (PictureSize value : {PictureSize::small, PictureSize::medium, PictureSize::large}) {
                size->addItem(pictureSizeLabel(value, l), int(value));
            }
            // Looked up with find(), so that drawing the panel adds no entry to the map; a column
            // without one shows medium.
            auto chosen = level->pictureSizes.find(shown.code);
            size->setCurrentIndex(int(chosen == level->pictureSizes.end() ? PictureSize::medium : chosen->second));
            connect(size, &QComboBox::activated, this,
                    [level, code = shown.code](int index) { level->pictureSizes[code] = PictureSize(index); });
            row->addWidget(size);
        }
        lines->addLine(line);
    }
    connect(lines, &ReorderableLines::moved, this, [this, level](int from, int to) {
        // QList::move() requires both places to be inside the list.
        if (from < 0 || from >= level->columns.size() || to < 0 || to >= level->columns.size()) return;
        // The second number is the column's final place: moving 0 to 2 in A, B, C gives B, C, A.
        level->columns.move(from, to);
        scheduleRebuild();
    });
    column->addWidget(lines);
    return outer;
}

QWidget* GenerateSheetPdfPage::inlinePanel(RelationNode* level, int depth) {
    const AppLocalizations& l = loc();
    // Passing false is right for every call, since buildLevel() opens this panel only below the
    // root.
    QWidget* outer = panelFrame(depth, false);
    auto* frame = outer->findChild<QFrame*>(QStringLiteral("reportPanel"));
    auto* column = new QVBoxLayout(frame);
    auto* check = new QCheckBox(l.reportInline(), frame);
    check->setObjectName(QStringLiteral("reportInline"));
    check->setChecked(level->isInline);
    connect(check, &QCheckBox::toggled, this, [this, level](bool on) {
        level->isInline = on;
        // The target list below, the level's children and its grouping list all depend on this
        // flag.
        scheduleRebuild();
    });
    column->addWidget(check);
    if (level->isInline) {
        auto* row = new QHBoxLayout();
        row->addWidget(new QLabel(l.reportIntoColumn() + QLatin1Char(' '), frame));
        auto* into = dropDown(frame);
        into->setObjectName(QStringLiteral("reportInlineInto"));
        into->addItem(l.reportOwnColumn());
        if (level->parent) {
            for (const SortableColumn& parentColumn : level->parent->columns) {
                into->addItem(parentColumn.label, parentColumn.code);
            }
        }
        // With no target, or one that the parent's columns do not contain, the result is -1 and
        // entry 0, a column of its own, is shown.
        const int found = level->inlineInto ? into->findData(*level->inlineInto) : -1;
        into->setCurrentIndex(std::max(0, found));
        connect(into, &QComboBox::activated, this, [this, level, into](int index) {
            level->inlineInto = index <= 0 ? std::nullopt : std::optional<QString>(into->itemData(index).toString());
            scheduleRebuild();
        });
        row->addWidget(into);
        row->addStretch(1);
        column->addLayout(row);
        // buildLevel() stops listing the children of an inlined level, and this note tells the
        // user why they are gone.
        if (!level->children.empty()) {
            auto* note = hintLabel(l.reportSubLevelsExcluded(), frame);
            // setStyleSheet() replaces the whole sheet, so the colour that hintLabel() set is
            // carried over. That text ends in a semicolon, so the new rule can follow it directly.
            note->setStyleSheet(note->styleSheet() + QStringLiteral("font-style:italic;"));
            column->addWidget(note);
        }
    }
    return outer;
}

}  // namespace gridlark
