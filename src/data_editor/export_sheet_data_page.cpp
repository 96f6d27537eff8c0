/*
 * Exports one sheet to a zip: a click starts a coroutine that waits for the store's bytes, waits
 * again while they are delivered under a proposed name, then reports in the snack bar. The busy
 * flag decides whether the button or the busy strip shows, and a delivered file closes the page
 * with true. The destructor clears a shared flag that the coroutine reads before it updates the
 * page. The last function fills the two slots through which the import and export pages are
 * opened, so it must run before those slots are used.
 */
#include "data_editor/export_sheet_data_page.h"

#include "data_editor/data_route.h"
#include "data_editor/import_sheet_data_page.h"
#include "forms/forms_support.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "ui/icons.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/button_style.h"
#include "ui/theme.h"
#include "utils/generated_file_delivery.h"
#include "utils/user_error.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace gridlark {

ExportSheetDataPage::ExportSheetDataPage(std::shared_ptr<FrontStore> store, QString sheet, QString sheetLabel,
                                         QWidget* parent)
    : RoutePage(parent), store_(std::move(store)), sheet_(std::move(sheet)), sheetLabel_(std::move(sheetLabel)) {
    const CentredColumn centred = centredScrollColumn(this, 640);
    QWidget* holder = centred.holder;
    QVBoxLayout* column = centred.column;

    description_ = new QLabel(holder);
    description_->setObjectName(QStringLiteral("exportDataDescription"));
    description_->setWordWrap(true);
    column->addWidget(description_);

    export_ = new QPushButton(Icons::icon(IconRole::download, theme::onStateColor()), QString(), holder);
    export_->setObjectName(QStringLiteral("exportDataButton"));
    export_->setStyleSheet(theme::filledButtonStyle());
    connect(export_, &QPushButton::clicked, this, [this] { spawn(_export()); });
    const BusyStrip busy = addBusyStripAndMainButton(column, holder, export_);
    progress_ = busy.strip;
    running_ = busy.text;
    // The button was made with an empty text; applyTexts writes to it and to both labels, so it
    // has to come after the three exist.
    applyTexts();
    rebuild();
}

// A suspended _export holds its own reference to this flag, so the flag outlives the page and can
// still be read as false.
ExportSheetDataPage::~ExportSheetDataPage() { *alive_ = false; }

QString ExportSheetDataPage::title() const {
    return catalogueOf(this).exportData() + QStringLiteral(" — ") + sheetLabel_;
}

void ExportSheetDataPage::applyTexts() {
    const AppLocalizations& loc = catalogueOf(this);
    setWindowTitle(title());
    description_->setText(loc.exportDataDescription());
    running_->setText(loc.exportDataRunning());
    export_->setText(loc.exportData());
    export_->setToolTip(loc.exportData());
}

QString ExportSheetDataPage::archiveName(const QString& sheetLabel) {
    return sanitizeFileName(sheetLabel) + QStringLiteral("-data.zip");
}

void ExportSheetDataPage::rebuild() {
    progress_->setVisible(busy_);
    export_->setVisible(!busy_);
}

Task<void> ExportSheetDataPage::_export() {
    // Refuses a second export while one runs, for instance when _export is called directly
    // although the button is hidden.
    if (busy_) co_return;
    auto alive = alive_;
    busy_ = true;
    rebuild();
    const QString dialogTitle = catalogueOf(this).exportData();
    // Kept for after the try block, so that success, cancel and failure share the alive check and
    // the reset of busy_.
    std::exception_ptr failure;
    FileDeliveryResult result = FileDeliveryResult::cancelled;
    try {
        auto exporting = store_->exportSheetData(sheet_);
        QByteArray bytes = co_await std::move(exporting);
        auto delivering =
            deliverGeneratedFile(std::move(bytes), QStringLiteral("zip"), archiveName(sheetLabel_), dialogTitle);
        result = co_await std::move(delivering);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) co_return;
    busy_ = false;
    SnackBarHost* bar = SnackBarHost::of(this);
    if (failure) {
        if (bar) bar->showFailure(UserError::getAndLogErrorMsg(failure));
        rebuild();
        co_return;
    }
    if (result == FileDeliveryResult::delivered) {
        if (bar) bar->showSuccess(catalogueOf(this).exportDataDone());
        // No rebuild on this path, since the page closes here.
        pop(true);
        co_return;
    }
    // The save dialog was cancelled: the page stays as it was.
    rebuild();
}

void registerSheetDataPages() {
    // Neither of the two functions captures anything: what a coroutine needs comes in by-value
    // parameters, which live in its frame across the wait.
    dataRoutePages().importSheetData = [](QWidget* from, std::shared_ptr<FrontStore> store, QString sheet,
                                          QString label) -> Task<bool> {
        auto* page = new ImportSheetDataPage(std::move(store), std::move(sheet), std::move(label));
        auto pushing = pushRoute(from, page);
        const QVariant result = co_await std::move(pushing);
        // A result that holds no value converts to false.
        co_return result.toBool();
    };
    dataRoutePages().exportSheetData = [](QWidget* from, std::shared_ptr<FrontStore> store, QString sheet,
                                          QString label) -> Task<void> {
        auto* page = new ExportSheetDataPage(std::move(store), std::move(sheet), std::move(label));
        auto pushing = pushRoute(from, page);
        co_await std::move(pushing);
    };
}

}  // namespace gridlark
