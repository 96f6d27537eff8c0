/*
 * Builds the import form, keeps the user's choices in state_ and runs the file picking and the
 * import as tasks. Most changes end in rebuild(), which writes state_ back to the widgets, so the
 * state and not the widgets decides what is imported. The page can be destroyed while a task
 * waits, so each task copies alive_ first and tests it before touching the page again. An import
 * ends by closing the page with true, or by showing a message and leaving it open.
 */
#include "data_editor/import_sheet_data_page.h"

#include "forms/forms_support.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "errors/store_exceptions.h"
#include "ui/icons.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/button_style.h"
#include "ui/theme.h"
#include "utils/user_error.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

namespace gridlark {

namespace {

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

ImportSheetDataPage::ImportSheetDataPage(std::shared_ptr<FrontStore> store, QString sheet, QString sheetLabel,
                                         QWidget* parent)
    : RoutePage(parent), store_(std::move(store)), sheet_(std::move(sheet)), sheetLabel_(std::move(sheetLabel)) {
    const CentredColumn centred = centredScrollColumn(this, 640);
    QWidget* holder = centred.holder;
    QVBoxLayout* column = centred.column;

    // The widgets are created without texts; applyTexts() fills them in at the end of the
    // constructor.
    choose_ = new QPushButton(Icons::icon(IconRole::uploadFile), QString(), holder);
    choose_->setObjectName(QStringLiteral("importChooseZip"));
    connect(choose_, &QPushButton::clicked, this, [this] { spawn(_pickFile()); });
    auto* chooseRow = new QHBoxLayout();
    chooseRow->addWidget(choose_);
    chooseRow->addStretch(1);
    column->addLayout(chooseRow);

    selected_ = wrapped(QString(), holder);
    selected_->setObjectName(QStringLiteral("importSelected"));
    selected_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Its line is kept while no file is chosen: what lies below stays in place when one is.
    selected_->setMinimumHeight(selected_->fontMetrics().lineSpacing());
    column->addWidget(selected_);

    heading_ = new QLabel(holder);
    QFont headingFont = heading_->font();
    headingFont.setBold(true);
    heading_->setFont(headingFont);
    column->addSpacing(8);
    column->addWidget(heading_);
    add_ = new QRadioButton(holder);
    add_->setObjectName(QStringLiteral("importModeAdd"));
    replace_ = new QRadioButton(holder);
    replace_->setObjectName(QStringLiteral("importModeReplace"));
    // The group makes the two modes exclusive, so checking one button unchecks the other.
    auto* modes = new QButtonGroup(this);
    modes->addButton(add_);
    modes->addButton(replace_);
    // Checked before the signals are connected: setMode() calls rebuild(), which uses widgets that
    // do not exist yet at this point.
    add_->setChecked(true);
    // A change of mode toggles both buttons, one off and one on. Only the one going on is acted
    // on, so setMode() runs once per change.
    connect(add_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) setMode(SheetImportMode::add);
    });
    connect(replace_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) setMode(SheetImportMode::replace);
    });
    column->addWidget(add_);
    column->addWidget(replace_);

    warning_ = new MessageBox(IconRole::warning, theme::warningColor(), holder);
    warning_->setObjectName(QStringLiteral("importReplaceWarning"));
    // Its room is kept while "Add" is chosen: choosing "Replace" must not move the import button
    // away from under the pointer.
    QSizePolicy keepRoom = warning_->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    warning_->setSizePolicy(keepRoom);
    column->addWidget(warning_);

    checkReferences_ = new QCheckBox(holder);
    checkReferences_->setObjectName(QStringLiteral("importCheckReferences"));
    // Must agree with the initial checkReferences in the state: rebuild() enables or disables this
    // box but does not set its check mark.
    checkReferences_->setChecked(true);
    connect(checkReferences_, &QCheckBox::toggled, this, [this](bool on) { state_.checkReferences = on; });
    column->addSpacing(8);
    column->addWidget(checkReferences_);
    checkHint_ = wrapped(QString(), holder);
    checkHint_->setStyleSheet(QStringLiteral("color:%1;").arg(theme::mutedTextColor().name()));
    // The explanation lines up with the switch's text, not with its box.
    const int indent =
        checkReferences_->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, checkReferences_) +
        checkReferences_->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, checkReferences_);
    // With a box 13 pixels wide and a spacing of 6, for example, the left margin is 19.
    checkHint_->setContentsMargins(indent, 0, 0, 0);
    column->addWidget(checkHint_);

    import_ = new QPushButton(Icons::icon(IconRole::check, theme::onStateColor()), QString(), holder);
    import_->setObjectName(QStringLiteral("importDataButton"));
    import_->setStyleSheet(theme::filledButtonStyle());
    connect(import_, &QPushButton::clicked, this, [this] { spawn(_import()); });
    const BusyStrip busy = addBusyStripAndMainButton(column, holder, import_);
    progress_ = busy.strip;
    running_ = busy.text;
    // Both calls use nearly all the widgets, so they come last. With no file chosen yet, rebuild()
    // leaves the import button disabled.
    applyTexts();
    rebuild();
}

// The flag itself outlives the page, because each waiting task holds its own share of it.
ImportSheetDataPage::~ImportSheetDataPage() { *alive_ = false; }

QString ImportSheetDataPage::title() const {
    return catalogueOf(this).importData() + QStringLiteral(" — ") + sheetLabel_;
}

void ImportSheetDataPage::applyTexts() {
    const AppLocalizations& loc = catalogueOf(this);
    setWindowTitle(title());
    choose_->setText(loc.importChooseZip());
    choose_->setToolTip(loc.importChooseZip());
    heading_->setText(loc.importModeHeading());
    add_->setText(loc.importModeAdd());
    replace_->setText(loc.importModeReplace());
    warning_->setText(loc.importReplaceWarning(sheetLabel_));
    checkReferences_->setText(loc.importCheckReferences());
    checkHint_->setText(loc.importCheckReferencesHint());
    running_->setText(loc.importDataRunning());
    import_->setText(loc.importData());
    import_->setToolTip(loc.importData());
    // The file name is part of a translated sentence, so the whole sentence is made anew. Without
    // a file the line stays empty.
    if (state_.file) selected_->setText(loc.importSelected(state_.file->name));
}

void ImportSheetDataPage::setMode(SheetImportMode mode) {
    // A choice made while the import runs does not change what it does.
    if (!state_.busy) state_.mode = mode;
    // Needed even when the choice was refused, because the click has already moved the check mark.
    // If "Replace" is clicked during an adding import, the mode stays add, and this checks "Add"
    // again and keeps the warning hidden.
    rebuild();
}

void ImportSheetDataPage::rebuild() {
    const AppLocalizations& loc = catalogueOf(this);
    choose_->setEnabled(!state_.busy);
    selected_->setText(state_.file ? loc.importSelected(state_.file->name) : QString());
    {
        // Without the blockers, setChecked() could emit toggled, whose handler calls setMode() and
        // so enters rebuild() again.
        const QSignalBlocker blockAdd(add_);
        const QSignalBlocker blockReplace(replace_);
        add_->setChecked(state_.mode == SheetImportMode::add);
        replace_->setChecked(state_.mode == SheetImportMode::replace);
    }
    warning_->setVisible(state_.mode == SheetImportMode::replace);
    checkReferences_->setEnabled(!state_.busy);
    // The busy strip and the import button take turns: exactly one of them is set visible.
    progress_->setVisible(state_.busy);
    import_->setVisible(!state_.busy);
    import_->setEnabled(state_.canImport());
}

Task<void> ImportSheetDataPage::_pickFile() {
    // Copied before the first wait, since alive_ is a member and cannot be read once the page is
    // gone.
    auto alive = alive_;
    auto dialogs = fileDialogs();
    if (!dialogs) co_return;
    auto picking = dialogs->openFile(catalogueOf(this).importChooseZip(), QStringList{QStringLiteral("zip")});
    std::optional<PickedFile> picked = co_await std::move(picking);
    // The flag is tested before any member is used. A cancelled dialog keeps the file chosen
    // earlier.
    if (!*alive || !picked) co_return;
    state_.file = std::move(picked);
    rebuild();
}

Task<void> ImportSheetDataPage::_import() {
    // There is no wait between this test and setting busy, so a second click finds the page busy
    // and starts nothing.
    if (!state_.canImport()) co_return;
    auto alive = alive_;
    state_.busy = true;
    rebuild();
    std::exception_ptr failure;
    try {
        auto importing = store_->importDataIntoSheet(sheet_, *state_.file->bytes, state_.mode, state_.checkReferences);
        co_await std::move(importing);
    } catch (...) {
        // Only kept here, so that success and failure both pass the alive test below before the
        // page is touched.
        failure = std::current_exception();
    }
    if (!*alive) co_return;
    const AppLocalizations& loc = catalogueOf(this);
    SnackBarHost* bar = SnackBarHost::of(this);
    if (!failure) {
        if (bar) bar->showSuccess(loc.importDataDone());
        state_.busy = false;
        pop(true);
        co_return;
    }
    QString message;
    // Thrown again to sort it by type: a row still referenced gets a message of its own, and
    // everything else is logged and worded by UserError.
    try {
        std::rethrow_exception(failure);
    } catch (const StoreReferencedRecordException& e) {
        // A row the replacement would remove is still needed elsewhere: name it and the sheet.
        message = loc.importReferencedRecord(e.id, e.referencingSheetLabel);
    } catch (...) {
        message = UserError::getAndLogErrorMsg(std::current_exception());
    }
    if (bar) bar->showFailure(message);
    state_.busy = false;
    // The file and the mode are still in the state, so the import button comes back enabled for
    // another try.
    rebuild();
}

}  // namespace gridlark
