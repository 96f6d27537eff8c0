// The PDF report page itself: its life, the relation tree of levels, the named configurations
// and the generation; its levels and panels are drawn in generate_sheet_pdf_levels.cpp.
#include "reports/generate_sheet_pdf_page.h"

#include "data_editor/data_route.h"
#include "errors/back_store_exceptions.h"
#include "filters/expression_label_translator.h"
#include "l10n/app_localizations.h"
#include "store/back/cloud_client.h"
#include "store/front/front_store.h"
#include "model/sheet.h"
#include "store/report/front_store_report_source.h"
#include "store/report/report_assembly.h"
#include "store/report/report_html.h"
#include "ui/confirm_dialog.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "utils/generated_file_delivery.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// The name of a new configuration: the given name trimmed, or nothing.
class ConfigurationNameDialog : public QDialog {
public:
    // Enter in the field and the save button both end in accept(), cancel in reject(). The dialog
    // stores nothing itself: the caller reads name() after acceptance and must handle an empty
    // result, since a blank name is accepted too.
    ConfigurationNameDialog(const QString& initialName, const AppLocalizations& loc, QWidget* parent)
        : QDialog(parent) {
        setObjectName(QStringLiteral("reportConfigurationNameDialog"));
        setWindowTitle(loc.reportSaveAs());
        auto* column = new QVBoxLayout(this);
        auto* title = new QLabel(loc.reportSaveAs(), this);
        QFont bold = title->font();
        bold.setBold(true);
        // The title is scaled from the font it already has, so it follows the user's font size: 10
        // points become 11.5.
        bold.setPointSizeF(bold.pointSizeF() * 1.15);
        title->setFont(bold);
        column->addWidget(title);
        column->addWidget(new QLabel(loc.reportConfigurationName(), this));
        field_ = new QLineEdit(initialName, this);
        field_->setObjectName(QStringLiteral("reportConfigurationName"));
        column->addWidget(field_);
        auto* buttons = new QDialogButtonBox(this);
        auto* cancel = buttons->addButton(loc.cancelLabel(), QDialogButtonBox::RejectRole);
        auto* save = buttons->addButton(loc.reportSave(), QDialogButtonBox::AcceptRole);
        save->setObjectName(QStringLiteral("reportConfigurationSave"));
        save->setDefault(true);
        (void)cancel;
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);
        column->addWidget(buttons);
        prepareDialog(this, 420);
        field_->setFocus();
    }
    QString name() const { return field_->text().trimmed(); }

private:
    // Owned by the dialog as its child widget, so it can be read for as long as the dialog exists,
    // even after it has closed.
    QLineEdit* field_;
};

// Whether the render gave up at the service's time limit (or the call at its own): the report
// is too long, and retrying the same report would fail the same way.
bool renderTookTooLong(std::exception_ptr error) {
    // An exception_ptr can't be inspected directly, so it is thrown again here and sorted by type.
    // An HTTP failure with a status other than 504 gives false, like any unrelated error.
    try {
        std::rethrow_exception(error);
    } catch (const BackStoreHttpException& e) {
        return e.statusCode == 504;
    } catch (const TimeoutException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// A missing row key is kept as an empty string, and the rest of the page reads an empty rowKey_ as
// "the whole sheet", not as a row with an empty key.
GenerateSheetPdfPage::GenerateSheetPdfPage(std::shared_ptr<grid::Sheet> sheet, std::shared_ptr<FrontStore> store,
                                           std::optional<QString> rowKey, QWidget* parent)
    : QWidget(parent), sheet_(std::move(sheet)), store_(std::move(store)), rowKey_(rowKey.value_or(QString())) {
    setObjectName(QStringLiteral("generateSheetPdfPage"));
    // The request holds its own reference to the store instead of going through the page, so a
    // copy of it can still be called and completed after the page is destroyed.
    pdfRequest_ = [store = store_](QString sheet, QString html, ReportOverlays overlays) {
        return store->generateSheetPdf(std::move(sheet), std::move(html), std::move(overlays));
    };
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("reportScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    auto* holder = new QWidget(scroll_);
    column_ = new QVBoxLayout(holder);
    column_->setContentsMargins(16, 12, 16, 16);
    scroll_->setWidget(holder);
    outer->addWidget(scroll_);
    // The first build and the load wait for the event loop, when the caller has had the chance to
    // place the page in a window; the lookup in loc() starts from this widget. As the page is the
    // context object, Qt drops the call if the page is deleted first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            rebuild();
            spawn(loadRelationTree());
        },
        Qt::QueuedConnection);
}

// Coroutines started by the page can outlive it. They hold copies of alive_, so clearing the flag
// tells them to stop before they touch a member.
GenerateSheetPdfPage::~GenerateSheetPdfPage() {
    *alive_ = false;
    // Nobody is left to save the report: the service need not finish it.
    if (generating_) SheetDataService::abortPdfRequests();
}

// The lookup is made anew on each call. Without localizations around the page the English texts
// are used, and being static they keep the returned reference valid.
const AppLocalizations& GenerateSheetPdfPage::loc() const {
    if (const AppLocalizations* found = AppLocalizations::of(this)) return *found;
    static const AppLocalizationsEn english;
    return english;
}

// root_ is null until a load has succeeded, so a failed first load keeps generation off. A
// condition error anywhere in the tree blocks it too, as does a generation already running.
bool GenerateSheetPdfPage::canGenerate() const {
    return !loading_ && root_ && !root_->subtreeConditionHasError() && !generating_;
}

// ---- the tree --------------------------------------------------------------------------------

Task<std::unique_ptr<RelationNode>> GenerateSheetPdfPage::freshTree(const PdfConfiguration* configuration) {
    // This copy of the flag stays readable when the page is gone. The same pattern recurs in the
    // other coroutines: after a co_await, test it before using this or its members.
    auto alive = alive_;
    auto reading = store_->getMetadatas();
    std::shared_ptr<const MetaDatas> metadatas = co_await std::move(reading);
    // A null tree is the sign that the page went away, not an error; callers must test for it or
    // for alive_ before they install the result.
    if (!*alive) co_return std::unique_ptr<RelationNode>();
    // The schema's sheets, which the spreadsheet holds even without the service.
    if (!incomingRelations_) incomingRelations_ = buildIncomingRelations(*metadatas);
    // The configuration is read after the wait, so the caller must keep the object it points to
    // alive until this task ends. Both callers point to a local of their own coroutine, not into
    // configurations_, which may be replaced meanwhile.
    auto root = freshRelationTree(*metadatas, sheet_->name, *incomingRelations_, rowKey_, configuration);
    if (configuration) flagConditionErrors(*root, metadatas, loc());
    co_return root;
}

Task<void> GenerateSheetPdfPage::loadRelationTree() {
    auto alive = alive_;
    // Loading and choosing a configuration share this counter, and the latest request wins. If
    // this is request 1 and a choice made during the wait becomes request 2, the tree built here
    // is dropped when it arrives.
    const int request = ++treeRequest_;
    loading_ = true;
    try {
        auto reading = store_->getMetadatas();
        std::shared_ptr<const MetaDatas> metadatas = co_await std::move(reading);
        if (!*alive) co_return;
        QList<PdfConfiguration> stored;
        auto descriptor = metadatas->descriptors.find(sheet_->name);
        if (descriptor != metadatas->descriptors.end()) stored = descriptor->second.pdfConfigurations;
        std::optional<PdfConfiguration> first;
        // The first stored configuration is applied on opening; with none stored, or no descriptor
        // for the sheet, the tree is built without one and nothing is selected.
        if (!stored.isEmpty()) first = stored.first();
        auto building = freshTree(first ? &*first : nullptr);
        std::unique_ptr<RelationNode> root = co_await std::move(building);
        if (!*alive || request != treeRequest_) co_return;
        // The members are replaced together and without a wait in between, so the tree, the list
        // and the selected name always describe the same load.
        root_ = std::move(root);
        loadedMetadatas_ = metadatas;
        configurations_ = stored;
        selectedConfiguration_ = first ? std::optional<QString>(first->name) : std::nullopt;
    } catch (...) {
        UserError::getAndLogErrorMsg(std::current_exception());
        if (!*alive || request != treeRequest_) co_return;
    }
    // Reached after a failure as well: the page leaves its loading state while root_ and the
    // configurations keep their earlier values.
    loading_ = false;
    scheduleRebuild();
}

// At most one panel is open in the whole tree. Asking for the panel that is already open closes
// it; asking for another closes the rest first, and the order matters because closePanels() would
// also close one set before it.
void GenerateSheetPdfPage::openPanel(RelationNode* level, LevelPanel panel) {
    if (!root_ || !level) return;
    if (level->openPanel == panel) {
        root_->closePanels();
    } else {
        root_->closePanels();
        level->openPanel = panel;
        QScrollBar* bar = scroll_->horizontalScrollBar();
        // An opened panel is brought into view by gliding back to the left edge, unless the view
        // is there already. The animation deletes itself when it stops.
        if (bar->value() != bar->minimum()) {
            auto* back = new QPropertyAnimation(bar, "value", this);
            back->setDuration(250);
            back->setEasingCurve(QEasingCurve::OutCubic);
            back->setEndValue(bar->minimum());
            back->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }
    scheduleRebuild();
}

// The two directions differ on purpose of the tree: clearing a level clears everything below it,
// while selecting one leaves its descendants as they are. Clearing and reselecting a parent
// therefore doesn't bring its children back.
void GenerateSheetPdfPage::setSelected(RelationNode* level, bool value) {
    if (!level) return;
    if (value) {
        level->selected = true;
    } else {
        level->visit([](RelationNode& node) { node.selected = false; });
    }
    scheduleRebuild();
}

// ---- named configurations ----------------------------------------------------------------------

void GenerateSheetPdfPage::showError(std::exception_ptr error) {
    const QString message = UserError::getAndLogErrorMsg(error);
    if (auto* host = SnackBarHost::of(this)) host->showFailure(message);
}

// No name, or a name no longer in the list, gives a tree without a configuration and an empty
// selection. The present tree stays in place until the new one is ready, and also if building it
// fails.
Task<void> GenerateSheetPdfPage::selectConfiguration(std::optional<QString> name) {
    auto alive = alive_;
    const int request = ++treeRequest_;
    std::optional<PdfConfiguration> chosen;
    if (name) {
        for (const PdfConfiguration& configuration : configurations_) {
            if (configuration.name == *name) {
                // Copied because configurations_ can be replaced by a save while the tree is being
                // built.
                chosen = configuration;
                break;
            }
        }
    }
    try {
        auto building = freshTree(chosen ? &*chosen : nullptr);
        std::unique_ptr<RelationNode> root = co_await std::move(building);
        if (!*alive || request != treeRequest_ || !root) co_return;
        root_ = std::move(root);
        selectedConfiguration_ = chosen ? std::optional<QString>(chosen->name) : std::nullopt;
        scheduleRebuild();
    } catch (...) {
        if (!*alive) co_return;
        showError(std::current_exception());
    }
}

Task<void> GenerateSheetPdfPage::saveConfiguration(QString name) {
    if (!root_) co_return;
    auto alive = alive_;
    // A page opened for one row keeps, for the report sheet's level, the condition stored under
    // that name: the row's condition never reaches a stored configuration.
    std::optional<QString> rootCondition;
    // Three cases follow: for the whole sheet rootCondition stays unset; for a row with no stored
    // condition under this name it is an empty string; otherwise it is the stored one. The report
    // sheet's level is found under the empty key.
    if (!rowKey_.isEmpty()) {
        rootCondition = QString();
        for (const PdfConfiguration& configuration : configurations_) {
            if (configuration.name != name) continue;
            auto level = configuration.levels.find(QString());
            if (level != configuration.levels.end() && level->second) rootCondition = level->second->condition;
            break;
        }
    }
    // The tree is captured before the first wait, so what is stored is its state when saving
    // began, whatever is changed on the page in the meantime.
    const PdfConfiguration captured = captureConfiguration(name, *root_, rootCondition);
    // A configuration of the same name is replaced where it stands and a new one goes to the end.
    // The position counts, because loadRelationTree() opens with the first of the list.
    auto storing = storeConfigurations([captured, name](QList<PdfConfiguration> list) {
        for (PdfConfiguration& configuration : list) {
            if (configuration.name == name) {
                configuration = captured;
                return list;
            }
        }
        list.append(captured);
        return list;
    });
    const bool stored = co_await std::move(storing);
    if (!stored || !*alive) co_return;
    selectedConfiguration_ = name;
    scheduleRebuild();
}

Task<void> GenerateSheetPdfPage::saveConfigurationAs() {
    auto alive = alive_;
    auto* dialog = new ConfigurationNameDialog(selectedConfiguration_.value_or(QString()), loc(), this);
    // The dialog is a child of the page and may be destroyed during the wait. The guarded pointer
    // then turns null, so the name isn't read from a deleted widget.
    QPointer<ConfigurationNameDialog> open(dialog);
    auto waiting = openDialog(dialog);
    const int result = co_await std::move(waiting);
    if (!*alive || !open || result != QDialog::Accepted) co_return;
    const QString name = open->name();
    if (name.isEmpty()) co_return;
    // A name already in use is not refused here: saveConfiguration() overwrites that
    // configuration.
    auto saving = saveConfiguration(name);
    co_await std::move(saving);
}

Task<void> GenerateSheetPdfPage::deleteConfiguration() {
    if (!selectedConfiguration_) co_return;
    auto alive = alive_;
    // Copied before the question is asked, so the configuration deleted is the one named in it,
    // even if the selection changes while the dialog is open.
    const QString name = *selectedConfiguration_;
    auto asking =
        confirm(this, ConfirmRequest{loc().reportDeleteConfiguration(), loc().reportDeleteConfigurationQuestion(name),
                                     loc().reportDelete(), loc().cancelLabel(), true});
    const bool yes = co_await std::move(asking);
    if (!yes || !*alive) co_return;
    auto storing = storeConfigurations([name](QList<PdfConfiguration> list) {
        list.removeIf([&](const PdfConfiguration& configuration) { return configuration.name == name; });
        return list;
    });
    const bool stored = co_await std::move(storing);
    if (!stored || !*alive) co_return;
    // Only the selection is cleared. The tree on the page is left as it was, so its settings can
    // still be used or saved under a name.
    selectedConfiguration_.reset();
    scheduleRebuild();
}

// Gives true only when the edit was applied and the write finished without an exception. A sheet
// missing from the newest schema gives false with no message; an exception is shown on the page,
// or just logged once the page is gone.
Task<bool> GenerateSheetPdfPage::storeConfigurations(
    std::function<QList<PdfConfiguration>(QList<PdfConfiguration>)> edit) {
    auto alive = alive_;
    storing_ = true;
    scheduleRebuild();
    bool done = false;
    try {
        // The list is edited on the newest schema, under the store's schema lock, so that
        // configurations stored meanwhile, here or by others, survive this save.
        const QString sheetName = sheet_->name;
        std::optional<QList<PdfConfiguration>> saved;
        auto writing =
            store_->editMetadatas([&saved, edit, sheetName](const MetaDatas& latest) -> std::optional<MetaDatas> {
                // Cleared at the start of each run of the edit, so the outcome reflects the last
                // run alone. The reference to saved is good because this coroutine awaits the
                // write while holding it.
                saved.reset();
                auto descriptor = latest.descriptors.find(sheetName);
                if (descriptor == latest.descriptors.end()) return std::nullopt;
                saved = edit(descriptor->second.pdfConfigurations);
                // The schema passed in is const, so the change is made on a clone, and of this
                // sheet's descriptor just the configurations are replaced.
                MetaDatas copy = latest.clone();
                SheetReplacements replacements;
                replacements.newPdfConfigurations = *saved;
                copy.descriptors[sheetName] = descriptor->second.clone(replacements);
                return copy;
            });
        co_await std::move(writing);
        if (saved) {
            // The page takes over the list as it was written, which can include configurations it
            // had not seen before. This waits for the write, so a failed one leaves the page's
            // list unchanged.
            if (*alive) configurations_ = *saved;
            done = true;
        }
    } catch (...) {
        if (*alive) {
            showError(std::current_exception());
        } else {
            UserError::getAndLogErrorMsg(std::current_exception());
        }
    }
    if (!*alive) co_return done;
    storing_ = false;
    scheduleRebuild();
    co_return done;
}

// ---- generation --------------------------------------------------------------------------------

Task<void> GenerateSheetPdfPage::generate() {
    if (!canGenerate()) co_return;
    auto alive = alive_;
    const AppLocalizations& l = loc();
    const report::ReportTexts texts{l.reportNoData(), l.reportAlreadyListed(), l.reportEmptyGroup()};
    const QString dialogTitle = l.generatePdf();
    // Shared ownership keeps this tree alive for the report even if choosing another configuration
    // replaces root_ while it is being built.
    const std::shared_ptr<const RelationNode> root = root_;
    const QString sheetCode = sheet_->name;
    const QString sheetLabel = sheet_->label;
    auto store = store_;
    auto request = pdfRequest_;
    // Each run has its own number, and cancelling raises the counter. If run 3 is cancelled the
    // counter is 4, and a new run takes 5; run 3 still compares its 3 with it and knows it was
    // given up.
    const int generation = ++generation_;
    // Cancelled or left: what is still running ends without touching the page or saving.
    auto givenUp = [this, alive, generation] { return !*alive || generation != generation_; };
    generating_ = true;
    scheduleRebuild();
    bool rendering = false;
    try {
        // Local edits reach the service first, and the report reads the refreshed sheets.
        if (store->isOpen()) {
            try {
                auto syncing = store->synchronizeDatas();
                co_await std::move(syncing);
            } catch (...) {
                // A failed synchronization is logged and doesn't stop the report, which goes on
                // with the sheets as the store can supply them.
                UserError::getAndLogErrorMsg(std::current_exception());
            }
        }
        if (givenUp()) co_return;
        auto source = std::make_shared<report::FrontStoreReportSource>(store);
        auto reading = store->getMetadatas();
        std::shared_ptr<const MetaDatas> metadatas = co_await std::move(reading);
        auto maps = std::make_shared<report::FrontStoreMapSource>(store, metadatas, source);
        maps->setPictureTooLargeNote(l.reportPlanPictureLeftOut());
        auto building = report::buildReportDocument(source, root, sheetLabel, texts, maps);
        const report::ReportDocument document = co_await std::move(building);
        if (givenUp()) co_return;
        // Set only around the PDF request, so that a timeout while reading sheets or building the
        // document isn't reported as a report that is too long.
        rendering = true;
        auto sending = request(sheetCode, document.html, document.overlays);
        const QByteArray pdf = co_await std::move(sending);
        rendering = false;
        // The last check before delivery: a PDF that arrives after cancelling is discarded.
        if (givenUp()) co_return;
        auto delivering = deliverGeneratedFile(pdf, QStringLiteral("pdf"),
                                               sanitizeFileName(sheetLabel) + QStringLiteral(".pdf"), dialogTitle);
        co_await std::move(delivering);
        // Plans whose picture was too large are named in one warning after delivery, since the PDF
        // was made without those pictures.
        QStringList leftOut;
        for (const auto& plan : maps->plans())
            if (plan->pictureTooLarge) leftOut << plan->title;
        if (!leftOut.isEmpty() && *alive) {
            if (auto* host = SnackBarHost::of(this))
                host->showWarning(l.reportPlanPicturesTooLarge(leftOut.join(QStringLiteral(", "))));
        }
    } catch (const RequestAborted&) {
        // Given up by the user, or by leaving the page: nothing went wrong.
    } catch (...) {
        // Errors of a cancelled run are dropped silently. If the page was left instead, the error
        // is still logged, but there is nowhere to show it.
        const bool cancelled = *alive && generation != generation_;
        if (!cancelled) {
            const QString message = UserError::getAndLogErrorMsg(std::current_exception());
            if (*alive) {
                const bool tooLong = rendering && renderTookTooLong(std::current_exception());
                if (auto* host = SnackBarHost::of(this)) host->showFailure(tooLong ? l.reportTooLong() : message);
            }
        }
    }
    // A given-up run must not clear generating_: cancelGeneration() has already done so, and a
    // newer run may have set it again. An abort that reaches a run still current passes this test
    // and does release the page.
    if (givenUp()) co_return;
    generating_ = false;
    scheduleRebuild();
}

void GenerateSheetPdfPage::cancelGeneration() {
    if (!generating_) return;
    // Raised before the abort, so that generate() already finds itself given up whenever the
    // aborted request resumes it.
    ++generation_;
    generating_ = false;
    SheetDataService::abortPdfRequests();
    scheduleRebuild();
}

Task<void> openGenerateSheetPdfPage(QWidget* from, std::shared_ptr<grid::Sheet> sheet,
                                    std::shared_ptr<FrontStore> store, std::optional<QString> rowKey) {
    Navigator* navigator = Navigator::of(from);
    // Created without a parent, so until it is pushed the page belongs to this function, which
    // must delete it when there is no navigator. The start queued by its constructor is then
    // discarded with it.
    auto* page = new GenerateSheetPdfPage(std::move(sheet), std::move(store), std::move(rowKey));
    if (!navigator) {
        delete page;
        co_return;
    }
    auto pushing = navigator->push(page);
    co_await std::move(pushing);
}

}  // namespace gridlark

namespace gridlark {

// Puts the opening function into the shared route table, so data routes can open the report page
// through that entry. It has to run before such a route is used.
void registerReportPages() {
    dataRoutePages().generateSheetPdf = [](QWidget* from, grid::SheetPtr sheet, std::shared_ptr<FrontStore> store,
                                           std::optional<QString> rowKey) {
        return openGenerateSheetPdfPage(from, std::move(sheet), std::move(store), std::move(rowKey));
    };
}

}  // namespace gridlark
