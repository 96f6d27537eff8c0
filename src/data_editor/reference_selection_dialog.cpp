/*
 * Lets the user settle a reference by picking a suggested row, giving an id through the URL field,
 * or clearing the present one. All three routes meet in finish(), which stores the choice and
 * accepts the dialog. The choice is copied out when the dialog finishes and returned once its run
 * is over. No choice means the dialog was cancelled, while a choice with an empty key means the
 * reference was cleared.
 */
#include "data_editor/reference_selection_dialog.h"

#include "data_editor/cell_widgets.h"
#include "data_editor/url_edit_field.h"
#include "forms/reference_suggestion_field.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "platform/logger.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace gridlark::grid {

// A screen 1920 wide gives 450 and one 400 wide gives 360. At 500 both rules give 450, so the
// width does not jump there.
double referenceDialogWidth(double screenWidth) { return screenWidth > 500 ? 450 : 0.9 * screenWidth; }

namespace {

class ReferenceSelectionDialog : public QDialog {
public:
    ReferenceSelectionDialog(QWidget* parent, ReferenceSelectionFields fields)
        : QDialog(parent), fields_(std::move(fields)) {
        setObjectName(QStringLiteral("referenceSelectionDialog"));
        const AppLocalizations& loc = gridLoc(parent);
        setWindowTitle(loc.selectReference());
        const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
        // Without any screen, the assumed 800 by 600 gives a dialog of 450 by 420.
        const QSize available = screen ? screen->availableGeometry().size() : QSize(800, 600);
        resize(int(referenceDialogWidth(available.width())), int(available.height() * 0.7));
        auto* layout = new QVBoxLayout(this);
        auto* header = new QHBoxLayout;
        auto* titles = new QVBoxLayout;
        auto* title = new QLabel(loc.selectReference(), this);
        title->setObjectName(QStringLiteral("title"));
        QFont tf = title->font();
        tf.setPixelSize(16);
        tf.setBold(true);
        title->setFont(tf);
        titles->addWidget(title);
        if (!fields_.currentLabel.isEmpty()) {
            auto* current = new QLabel(loc.currentReference(fields_.currentLabel, fields_.currentValue), this);
            current->setObjectName(QStringLiteral("current"));
            current->setStyleSheet(QStringLiteral("color: #616161; font-size: 14px;"));
            current->setMinimumWidth(0);
            // Lets the label shrink below the width of its text, so a long reference does not
            // widen the dialog.
            current->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            titles->addSpacing(4);
            titles->addWidget(current);
        }
        header->addLayout(titles, 1);
        // Clearing is offered only when a current label was passed in.
        if (!fields_.currentLabel.isEmpty()) {
            auto* clear = new QPushButton(loc.gridClear(), this);
            clear->setObjectName(QStringLiteral("clearReference"));
            clear->setFlat(true);
            clear->setStyleSheet(QStringLiteral("color: #D32F2F;"));
            connect(clear, &QPushButton::clicked, this, [this] { finish(ReferenceChoice{QString(), std::nullopt}); });
            header->addWidget(clear);
        }
        layout->addLayout(header);
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setStyleSheet(QStringLiteral("color: #E0E0E0;"));
        layout->addWidget(line);
        ReferenceSuggestionField::Fields f;
        f.store = fields_.store;
        f.targetSheet = fields_.columnReference;
        f.onSelected = [this](FormSuggestionItem item) { finish(ReferenceChoice{item.id, item.label}); };
        f.sourceSheet = fields_.sheetName;
        f.sourceColumn = fields_.columnCode;
        f.rowValues = fields_.siblingValues;
        f.rowKey = fields_.rowKey;
        suggestions_ = new ReferenceSuggestionField(std::move(f), this);
        suggestions_->setObjectName(QStringLiteral("suggestions"));
        layout->addWidget(suggestions_, 1);
        auto* url = new UrlEditField(
            fields_.currentValue, [this](QString id) { spawn(submitId(id)); }, this);
        layout->addWidget(url);
        // The search takes the focus once the dialog is shown, so the user can type at once.
        QTimer::singleShot(0, this, [this] { suggestions_->searchField()->setFocus(Qt::OtherFocusReason); });
    }

    // Stays empty until finish() runs, which is how a cancelled dialog is told apart.
    std::optional<ReferenceChoice> choice;

private:
    // The id is taken by value, so it lives in the task while the label is being fetched. Without
    // a store the id is accepted with an empty label.
    Task<void> submitId(QString id) {
        QPointer<ReferenceSelectionDialog> self(this);
        try {
            QString label;
            if (fields_.store) {
                // A copy held by the task, which stays valid during the wait even if the dialog
                // and its fields_ are destroyed.
                const QString sheet = fields_.columnReference;
                label = co_await fields_.store->getReferenceLabel(sheet, id);
            }
            // The user may have closed the dialog while the label was being fetched.
            if (!self) co_return;
            finish(ReferenceChoice{id, label});
        } catch (...) {
            // A failed lookup is logged and makes no choice, so the dialog stays open for another
            // try.
            Logger::error(std::current_exception());
        }
    }

    void finish(ReferenceChoice c) {
        // Stored before accept(), which emits finished: the handler connected to that signal reads
        // the choice at once.
        choice = std::move(c);
        accept();
    }

    ReferenceSelectionFields fields_;
    ReferenceSuggestionField* suggestions_;
};

}  // namespace

Task<std::optional<ReferenceChoice>> showReferenceSelectionDialog(QWidget* parent, ReferenceSelectionFields fields) {
    auto* dialog = new ReferenceSelectionDialog(parent, std::move(fields));
    // Shared between the handler and this task, so the result can be read after the run without
    // touching the dialog, which may be gone by then.
    auto result = std::make_shared<std::optional<ReferenceChoice>>();
    // Connected before the dialog runs, so that no way of closing it is missed.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, result](int) { *result = dialog->choice; });
    co_await runDialog(dialog);
    co_return *result;
}

}  // namespace gridlark::grid
