/*
 * Lists the saved versions of one spreadsheet and lets the user create, restore, copy and delete
 * them. The card for a new version is built once; rebuild() draws the list from the fields, which
 * hold the loaded versions, the opened rows, the version being worked on and the last error.
 * Creating, restoring and copying first ask hasPendingUpdates_ and stop with a message if changes
 * are still unsent; deleting does not ask. After success the list is loaded again, except after a
 * copy, which only redraws. The coroutines test a copy of alive_ after waiting, because the page
 * may be gone by then.
 */
#include "shell/versions_page.h"

#include "l10n/app_localizations.h"
#include "ui/confirm_dialog.h"
#include "shell/copy_spreadsheet_dialog.h"
#include "session/session.h"
#include "ui/icons.h"
#include "ui/service_list.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/button_style.h"
#include "ui/theme.h"
#include "utils/date_formatter.h"
#include "utils/user_error.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

namespace {

// The icon is drawn in white to stand out on the filled background. The object name must be
// Latin-1 text, and the parent owns the button.
QPushButton* coloured(const QString& text, IconRole icon, const QColor& colour, const char* name, QWidget* parent) {
    auto* b = new QPushButton(Icons::icon(icon, Qt::white), text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setStyleSheet(theme::filledButtonStyle(colour, 4, QStringLiteral("6px 12px")));
    return b;
}

}  // namespace

// hasPendingUpdates is called without a test, so it has to hold a function: calling an empty
// std::function throws. onRestored may be empty and session may be null; both are tested before
// use.
VersionsPage::VersionsPage(std::shared_ptr<CloudBackStore> backStore, QString spreadsheetId, QString spreadsheetName,
                           std::function<Task<void>()> onRestored, std::function<Task<bool>()> hasPendingUpdates,
                           const Session* session)
    : backStore_(std::move(backStore)),
      id_(std::move(spreadsheetId)),
      name_(std::move(spreadsheetName)),
      onRestored_(std::move(onRestored)),
      hasPendingUpdates_(std::move(hasPendingUpdates)),
      session_(session) {
    setObjectName(QStringLiteral("versionsPage"));
    const CentredColumn centred = centredScrollColumn(this, 760);
    // The bar shows whenever there is something to scroll (never hidden until hovered), and not
    // as an empty track over a short list.
    centred.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    column_ = centred.column;
    QWidget* holder = centred.holder;

    auto* create = whiteCard(holder, "createVersionCard");
    auto* c = new QVBoxLayout(create);
    // Created without text: rebuild() looks the label up by this object name and sets its title,
    // so the name must be the same in both places.
    auto* title = new QLabel(create);
    title->setObjectName(QStringLiteral("createVersionTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    c->addWidget(title);
    versionName_ = new LabeledField(QString(), QString(), create);
    versionName_->edit()->setObjectName(QStringLiteral("versionName"));
    c->addWidget(versionName_);
    create_ = new BusyButton(QString(), create);
    create_->setObjectName(QStringLiteral("createVersion"));
    create_->setIcon(Icons::icon(IconRole::add));
    c->addWidget(create_, 0, Qt::AlignRight);
    column_->addWidget(create);
    connect(create_, &QPushButton::clicked, this, [this] { spawn(createVersion()); });
    // Return works even when the button is busy, so the guard against a second start is creating_
    // in createVersion().
    connect(versionName_->edit(), &QLineEdit::returnPressed, this, [this] { spawn(createVersion()); });
    // Put off to the event loop, so the constructor has finished before anything is drawn or
    // requested. The page is drawn before the load starts, which gives the load's redraws a page
    // to replace.
    QMetaObject::invokeMethod(
        this,
        [this] {
            rebuild();
            spawn(loadVersions());
        },
        Qt::QueuedConnection);
}

// The flag is shared with the coroutines, so one that resumes after this finds false and leaves
// without using the page.
VersionsPage::~VersionsPage() { *alive_ = false; }

// Gives the wording for the questions about restoring and deleting; a version without a name gets
// a general phrase instead of empty quotes or a gap.
QString VersionsPage::named(const SpreadsheetVersionDTO& version) const {
    const AppLocalizations& loc = *AppLocalizations::of(this);
    return version.versionName.isEmpty() ? loc.versionThis() : loc.versionNamed(version.versionName);
}

// Joins what the service calls have in common; mark is the part that differs and puts the running
// state into the caller's own field. It has to run before rebuild(), which reads that field to
// draw the button or the row.
ServiceCallPage VersionsPage::callingPage(std::function<void(bool running)> mark) {
    auto alive = alive_;
    return {[alive] { return *alive; },
            [this, mark = std::move(mark)](bool running, QString failure) {
                mark(running);
                error_ = std::move(failure);
                rebuild();
            }};
}

// Ties the running state to one row. With version 7 being restored, processing_ is 7: row 7, if
// open, shows a bar in place of its buttons, while row 8 keeps them. The end of the call empties
// the field, and the redraw brings the buttons back.
ServiceCallPage VersionsPage::processingPage(qint64 versionId) {
    return callingPage([this, versionId](bool running) {
        if (running)
            processing_ = versionId;
        else
            processing_.reset();
    });
}

// Clears the last error but not versions_, so a reload leaves the old rows in place until new ones
// arrive. The opened rows are remembered by id and therefore stay open across it.
Task<void> VersionsPage::loadVersions() {
    auto alive = alive_;
    error_.clear();
    loadFailed_ = false;
    ServiceListLoad<QList<SpreadsheetVersionDTO>> load;
    // Store and id are captured by value, which keeps the request independent of the page's
    // lifetime.
    load.fetch = [backStore = backStore_, id = id_] { return backStore->getVersions(id); };
    load.wanted = [alive] { return *alive; };
    load.progress = [this](bool running) {
        loading_ = running;
        rebuild();
    };
    // Neither this function nor the failure one redraws; the progress function does.
    load.apply = [this](QList<SpreadsheetVersionDTO> list) { versions_ = std::move(list); };
    load.fail = [this](QString text) {
        error_ = std::move(text);
        loadFailed_ = true;
    };
    co_await loadServiceList(std::move(load));
}

Task<void> VersionsPage::createVersion() {
    if (creating_) co_return;
    auto alive = alive_;
    // Set before the first wait: a second click or Return during the question about pending
    // updates would otherwise pass the test above.
    creating_ = true;
    rebuild();
    const bool pending = co_await hasPendingUpdates_();
    if (!*alive) co_return;
    if (pending) {
        // The service call has not begun here, so no callingPage() function will reset the flag;
        // it has to be done by hand.
        creating_ = false;
        error_ = AppLocalizations::of(this)->versionSyncIncomplete();
        rebuild();
        co_return;
    }
    // Read after the wait, so what the user typed in the meantime still counts.
    const QString name = versionName_->text().trimmed();
    // Named: GCC 12 destroys a temporary of the awaited call's arguments twice.
    std::optional<QString> given;
    // A name of blanks alone leaves this empty, so the service is told that there is no name and
    // does not receive an empty one.
    if (!name.isEmpty()) given = name;
    const auto creating = [this, given] { return backStore_->createVersion(id_, given); };
    const ServiceCallPage page = callingPage([this](bool running) { creating_ = running; });
    const bool created = co_await callService(page, creating);
    // After a failure the typed name is kept, so the user can try again without entering it once
    // more.
    if (!created || !*alive) co_return;
    versionName_->setText(QString());
    if (auto* bar = SnackBarHost::of(this))
        bar->showMessage(AppLocalizations::of(this)->versionCreated(), SnackBarKind::success, 2s);
    // Cleared before the reload, whose redraws then show the button ready for use.
    creating_ = false;
    co_await loadVersions();
}

// The version is a copy held by the coroutine, because its row and the list can be replaced during
// the waits.
Task<void> VersionsPage::restoreVersion(SpreadsheetVersionDTO version) {
    auto alive = alive_;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    // Restoring replaces the spreadsheet's data: its button has the filled look, as Delete has.
    ConfirmRequest request{loc.homeWarningTitle(),
                           loc.versionRestoreQuestion(named(version)),
                           loc.versionRestore(),
                           loc.cancelLabel(),
                           false,
                           true};
    const bool yes = co_await confirm(window(), std::move(request));
    if (!yes || !*alive) co_return;
    // Asked after the confirmation and not before it, so the answer also covers changes made while
    // the question was open.
    const bool pending = co_await hasPendingUpdates_();
    if (!*alive) co_return;
    if (pending) {
        error_ = AppLocalizations::of(this)->versionSyncIncomplete();
        rebuild();
        co_return;
    }
    // Copied while the page surely exists: the callback is needed after the call, when the page
    // and its member may be gone.
    auto onRestored = onRestored_;
    const auto restoring = [this, versionId = version.id] { return backStore_->restoreVersion(id_, versionId); };
    const ServiceCallPage page = processingPage(version.id);
    const bool restored = co_await callService(page, restoring);
    // Only the outcome is tested here, not alive_. The spreadsheet has been replaced by then, so
    // the opener must hear of it even if this page was closed during the call.
    if (!restored) co_return;
    // Started without waiting for it, so the message and the reload below do not depend on how
    // long the opener takes.
    if (onRestored) spawn(onRestored());
    // From here on the page itself is used, so its existence is tested now, also in case the
    // callback has closed it.
    if (!*alive) co_return;
    if (auto* bar = SnackBarHost::of(this))
        bar->showMessage(AppLocalizations::of(this)->versionRestored(), SnackBarKind::success, 3s);
    processing_.reset();
    co_await loadVersions();
}

// No warning comes first, since a copy leaves the current spreadsheet as it is; leaving the dialog
// without a choice ends the work with nothing sent.
Task<void> VersionsPage::copyVersionToNewSpreadsheet(SpreadsheetVersionDTO version) {
    auto alive = alive_;
    const bool pending = co_await hasPendingUpdates_();
    if (!*alive) co_return;
    if (pending) {
        error_ = AppLocalizations::of(this)->versionSyncIncomplete();
        rebuild();
        co_return;
    }
    // Without a session, or without this role, the dialog is told not to offer sharing.
    const bool offerSharing = session_ && session_->hasRole(QStringLiteral("ADMIN"));
    const auto choice = co_await CopySpreadsheetDialog::show(this, name_, offerSharing);
    if (!choice || !*alive) co_return;
    // Filled by the closure through a reference. It lives in this coroutine's frame, which stays
    // in place while the call is awaited, and is read only after success.
    QString copyName;
    const auto copying = [this, versionId = version.id, wanted = *choice, &copyName]() -> Task<void> {
        const auto copy =
            co_await backStore_->copyVersionToNewSpreadsheet(id_, versionId, wanted.name, wanted.copyPermissions);
        copyName = copy.name;
    };
    const ServiceCallPage page = processingPage(version.id);
    const bool copied = co_await callService(page, copying);
    if (!copied || !*alive) co_return;
    if (auto* bar = SnackBarHost::of(this))
        bar->showMessage(AppLocalizations::of(this)->versionCopied() + QStringLiteral(": ") + copyName,
                         SnackBarKind::success, 3s);
    processing_.reset();
    // The copy is a different spreadsheet and adds no version here, so redrawing is enough to
    // bring the row's buttons back.
    rebuild();
}

// Unsent changes do not matter here: a stored version is removed and the current data stays
// untouched, so hasPendingUpdates_ is not asked.
Task<void> VersionsPage::deleteVersion(SpreadsheetVersionDTO version) {
    auto alive = alive_;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    ConfirmRequest request{loc.homeWarningTitle(), loc.versionDeleteQuestion(named(version)), loc.deleteLabel(),
                           loc.cancelLabel(), true};
    const bool yes = co_await confirm(window(), std::move(request));
    if (!yes || !*alive) co_return;
    const auto deleting = [this, versionId = version.id] { return backStore_->deleteVersion(id_, versionId); };
    const ServiceCallPage page = processingPage(version.id);
    const bool deleted = co_await callService(page, deleting);
    // A failed call has already left its text in error_ through processingPage(), so there is
    // nothing more to do.
    if (!deleted || !*alive) co_return;
    if (auto* bar = SnackBarHost::of(this))
        bar->showMessage(AppLocalizations::of(this)->versionDeleted(), SnackBarKind::success, 2s);
    processing_.reset();
    co_await loadVersions();
}

// Updates the fixed card in place and then draws the list anew. It can be called at any time and
// as often as needed, since it reads its state from the fields and the typed name is not touched.
void VersionsPage::rebuild() {
    const AppLocalizations* found = AppLocalizations::of(this);
    // Nothing can be labelled without localizations, so the page is left as it was; a later call
    // draws the current state.
    if (!found) return;
    const AppLocalizations& loc = *found;
    setWindowTitle(loc.menuManageVersions());
    findChild<QLabel*>(QStringLiteral("createVersionTitle"))->setText(loc.versionCreate());
    versionName_->findChild<QLabel*>()->setText(loc.versionName());
    versionName_->edit()->setPlaceholderText(loc.versionNameHint());
    create_->setBusy(creating_);
    if (!creating_) create_->setText(loc.versionCreate());

    // An empty text stands for no offer to retry. It is set only after a failed load, not after a
    // failed action such as a deletion.
    const ListRetry retry{loadFailed_ ? loc.serviceListRetry() : QString(), [this] { spawn(loadVersions()); }};
    // Has to come before the widgets below, which take content_ as their parent. The loading state
    // is passed only while there is no list yet, so a reload does not hide the rows.
    auto* v = listPageContent(content_, column_, loading_ && !versions_, error_, QStringLiteral("versionError"), retry);
    auto* heading = new QLabel(loc.versionsHeading(), content_);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setContentsMargins(0, 10, 0, 4);
    v->addWidget(heading);
    // A list that could not be read is not an empty one: the failure above says so.
    if (versions_ ? versions_->isEmpty() : !loadFailed_) {
        // Stands for a list that was read and is empty, or for one that has not arrived yet. After
        // a failed first load neither this card nor any row is drawn.
        auto* none = whiteCard(content_, "noVersions");
        auto* n = new QVBoxLayout(none);
        auto* icon = new QLabel(none);
        icon->setPixmap(Icons::pixmap(IconRole::history, 32, theme::mutedTextColor()));
        icon->setAlignment(Qt::AlignCenter);
        auto* t = new QLabel(loc.versionNone(), none);
        t->setAlignment(Qt::AlignCenter);
        t->setFont(bold);
        auto* m = new QLabel(loc.versionNoneText(), none);
        m->setWordWrap(true);
        m->setAlignment(Qt::AlignCenter);
        n->addWidget(icon);
        n->addWidget(t);
        n->addWidget(m);
        v->addWidget(none);
    } else if (versions_) {
        for (const auto& version : std::as_const(*versions_)) {
            auto* item = whiteCard(content_, "versionItem");
            auto* iv = new QVBoxLayout(item);
            // Decides both the direction of the chevron and whether the row of action buttons
            // exists at all.
            const bool open = expanded_.contains(version.id);
            // The whole header toggles the card; the chevron at its end says so and which way.
            auto* header = new QPushButton(item);
            header->setObjectName(QStringLiteral("versionHeader"));
            header->setFlat(true);
            header->setCursor(Qt::PointingHandCursor);
            // The button has no text of its own, only labels laid over it, so a screen reader
            // needs the name set here.
            header->setAccessibleName(version.versionName.isEmpty() ? QStringLiteral("-") : version.versionName);
            auto* hl = new QHBoxLayout(header);
            hl->setContentsMargins(6, 4, 6, 4);
            auto* icon = new QLabel(header);
            icon->setPixmap(Icons::pixmap(IconRole::history, 22, palette().color(QPalette::WindowText)));
            auto* texts = new QVBoxLayout;
            texts->setSpacing(1);
            auto* name = new QLabel(version.versionName.isEmpty() ? QStringLiteral("-") : version.versionName, header);
            name->setObjectName(QStringLiteral("versionTitle"));
            // Names are typed by users; as plain text, one that contains tags is shown letter for
            // letter and not formatted by Qt.
            name->setTextFormat(Qt::PlainText);
            // One sheet is left out of the count, and the result never falls below zero: 4 gives
            // 3, 1 gives 0, and 0 gives 0 instead of -1.
            const qint64 sheets = version.sheetCount < 1 ? 0 : version.sheetCount - 1;
            auto* line = new QLabel(DateFormatter::formatUtcDate(version.createdAt) + QStringLiteral(" · ") +
                                        QString::number(sheets) + QLatin1Char(' ') + loc.versionSheets(),
                                    header);
            line->setObjectName(QStringLiteral("versionLine"));
            QFont small = line->font();
            // Relative to the font in use: 10 points become 9.
            small.setPointSizeF(small.pointSizeF() * 0.9);
            line->setFont(small);
            QPalette grey = line->palette();
            grey.setColor(QPalette::WindowText, theme::mutedTextColor());
            line->setPalette(grey);
            texts->addWidget(name);
            texts->addWidget(line);
            auto* chevron = new QLabel(header);
            chevron->setObjectName(QStringLiteral("versionExpand"));
            chevron->setPixmap(
                Icons::pixmap(open ? IconRole::expandLess : IconRole::expandMore, 24, theme::mutedTextColor()));
            // The labels cover the button, so they let the mouse through; hovering and clicking
            // then reach the header wherever the pointer is. The casts give the list one common
            // pointer type.
            for (QWidget* part : {static_cast<QWidget*>(icon), static_cast<QWidget*>(name), static_cast<QWidget*>(line),
                                  static_cast<QWidget*>(chevron)})
                part->setAttribute(Qt::WA_TransparentForMouseEvents);
            hl->addWidget(icon);
            hl->addLayout(texts, 1);
            hl->addWidget(chevron);
            // A push button works out its size from its own text and icon, not from a layout
            // inside it; without this the header would be too low for its two lines.
            header->setMinimumHeight(hl->sizeHint().height());
            iv->addWidget(header);
            if (open) {
                auto* row = new QHBoxLayout;
                // An empty processing_ equals no id, so with no call running each open row gets
                // its buttons.
                if (processing_ == version.id) {
                    auto* bar = new QProgressBar(item);
                    bar->setRange(0, 0);
                    bar->setTextVisible(false);
                    bar->setFixedSize(48, 6);
                    row->addWidget(bar);
                } else {
                    auto* restore = coloured(loc.versionRestore(), IconRole::restore, theme::filledButtonColor(),
                                             "restoreVersion", item);
                    auto* copy = coloured(loc.versionCopyToNew(), IconRole::copy, theme::secondaryFilledButtonColor(),
                                          "copyVersion", item);
                    auto* remove = coloured(loc.deleteLabel(), IconRole::deleteBin, theme::destructiveColor(),
                                            "deleteVersion", item);
                    row->addWidget(restore);
                    row->addWidget(copy);
                    row->addWidget(remove);
                    // Each handler holds its own copy of the version, as a reload replaces the
                    // list this loop runs over.
                    connect(restore, &QPushButton::clicked, this, [this, version] { spawn(restoreVersion(version)); });
                    connect(copy, &QPushButton::clicked, this,
                            [this, version] { spawn(copyVersionToNewSpreadsheet(version)); });
                    connect(remove, &QPushButton::clicked, this, [this, version] { spawn(deleteVersion(version)); });
                }
                row->addStretch();
                iv->addLayout(row);
            }
            // Only the id is kept, which is all that expanded_ stores. The list can hold several
            // ids, so opening one card does not close another.
            connect(header, &QPushButton::clicked, this, [this, id = version.id] {
                if (expanded_.contains(id))
                    expanded_.removeAll(id);
                else
                    expanded_.append(id);
                // Queued because rebuild() replaces the rows, among them the very button whose
                // click is being handled; it must not go away before its signal has finished.
                QMetaObject::invokeMethod(this, &VersionsPage::rebuild, Qt::QueuedConnection);
            });
            v->addWidget(item);
        }
    }
    // Takes up the space left over, so that a short list stays at the top.
    v->addStretch();
    content_->show();
}

}  // namespace gridlark
