/*
 * Shows who may use one spreadsheet and runs the service calls that change it. The constructor
 * builds the card for adding a grant once, while rebuild() draws everything else anew from the
 * fields; the coroutines store their outcome in those fields and then have the page redrawn. A
 * successful grant or revocation ends by loading the list again, so the rows come from the service
 * and not from a local guess. The page can be destroyed while a call is awaited, so the coroutines
 * keep their own copy of the shared flag alive_ and test it before they touch a member again.
 */
#include "shell/permission_page.h"

#include "errors/app_exception.h"
#include "l10n/app_localizations.h"
#include "ui/confirm_dialog.h"
#include "session/session.h"
#include "ui/icons.h"
#include "ui/service_list.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

namespace {

// The font is copied, changed and set back, because a widget hands out its font read-only. The
// parent owns the label.
QLabel* bold(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

}  // namespace

// There is no default case, so a compiler that checks switches can point out a level added later.
// A number cast to the type that matches none of the three gives an empty text.
QString PermissionPage::levelLabel(const AppLocalizations& loc, PermissionType type) {
    switch (type) {
    case PermissionType::view: return loc.roleViewer();
    case PermissionType::edit: return loc.roleEditor();
    case PermissionType::admin: return loc.roleAdmin();
    }
    return QString();
}

PermissionPage::PermissionPage(std::shared_ptr<CloudBackStore> backStore, QString spreadsheetId, const Session* session)
    : backStore_(std::move(backStore)), session_(session), id_(std::move(spreadsheetId)) {
    setObjectName(QStringLiteral("permissionPage"));
    const CentredColumn centred = centredScrollColumn(this, 760);
    column_ = centred.column;
    QWidget* holder = centred.holder;

    // The add card lives across rebuilds: what the user typed stays.
    auto* add = whiteCard(holder, "addPermissionCard");
    auto* a = new QVBoxLayout(add);
    // The title stays empty until rebuild() finds the label by its object name and fills it in;
    // the two names have to match, since the result of that search is used without a test.
    auto* addTitle = bold(QString(), add);
    addTitle->setObjectName(QStringLiteral("addPermissionTitle"));
    a->addWidget(addTitle);
    email_ = new LabeledField(QString(), QString(), add);
    email_->edit()->setObjectName(QStringLiteral("permissionEmail"));
    a->addWidget(email_);
    auto* levelLabelWidget = new QLabel(add);
    levelLabelWidget->setObjectName(QStringLiteral("permissionLevelLabel"));
    a->addWidget(levelLabelWidget);
    levels_ = new QComboBox(add);
    levels_->setObjectName(QStringLiteral("permissionLevel"));
    levelLabelWidget->setBuddy(levels_);
    a->addWidget(levels_);
    add_ = new BusyButton(QStringLiteral("Add"), add);
    add_->setObjectName(QStringLiteral("permissionAdd"));
    a->addWidget(add_, 0, Qt::AlignRight);
    column_->addWidget(add);
    // The click and the Return key start the same coroutine. Return does not pass through the
    // button, so its busy state cannot hold back a second grant; the test of loading_ in
    // grantPermission() does.
    connect(add_, &QPushButton::clicked, this, [this] { spawn(grantPermission()); });
    connect(email_->edit(), &QLineEdit::returnPressed, this, [this] { spawn(grantPermission()); });
    // activated comes only from a choice by the user, not from the setCurrentIndex() in rebuild(),
    // so redrawing never writes level_ back. The value is read from the item's data and not from
    // its row number.
    connect(levels_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) level_ = PermissionType(levels_->itemData(index).toInt());
    });
    // Queued, so that it runs from the event loop once the constructor has returned; Qt drops the
    // call if the page is gone by then. loading_ starts as true, so this first drawing already
    // shows the page as loading.
    QMetaObject::invokeMethod(
        this,
        [this] {
            rebuild();
            spawn(loadData());
        },
        Qt::QueuedConnection);
}

// Coroutines still waiting hold the flag through their own shared pointer, so they can read false
// here after the page's memory is gone.
PermissionPage::~PermissionPage() { *alive_ = false; }

// session_ is a QPointer: a session that was never given and one destroyed in the meantime both
// count as no administrator.
bool PermissionPage::serviceAdmin() const { return session_ && session_->accountIsAdmin(); }

// The public status is started on the side, so a slow or failed answer to it does not hold up the
// list. The task ends with the list, possibly before the status has arrived.
Task<void> PermissionPage::loadData() {
    auto alive = alive_;
    if (serviceAdmin()) spawn(loadPublicStatus());
    co_await loadPermissions();
}

ServiceCallPage PermissionPage::busyPage() {
    auto alive = alive_;
    // The first function tells whether the page still exists, and the second uses the page itself,
    // so it may run only while the first gives true. An empty failure text clears the message of
    // an earlier call.
    return {[alive] { return *alive; },
            [this](bool running, QString failure) {
                loading_ = running;
                error_ = std::move(failure);
                rebuild();
            }};
}

// permissions_ is not emptied, so the previous rows stay on the page during a reload and also
// after one that fails.
Task<void> PermissionPage::loadPermissions() {
    auto alive = alive_;
    error_.clear();
    loadFailed_ = false;
    ServiceListLoad<QList<SpreadsheetPermissionDTO>> load;
    // The store and the id are copied into the closure, so the request does not depend on the
    // page's members.
    load.fetch = [backStore = backStore_, id = id_] { return backStore->getPermissions(id); };
    load.wanted = [alive] { return *alive; };
    load.progress = [this](bool running) {
        loading_ = running;
        rebuild();
    };
    // This and the failure function only store their result; drawing is left to the progress
    // function.
    load.apply = [this](QList<SpreadsheetPermissionDTO> list) { permissions_ = std::move(list); };
    load.fail = [this](QString text) {
        error_ = std::move(text);
        loadFailed_ = true;
    };
    co_await loadServiceList(std::move(load));
}

Task<void> PermissionPage::loadPublicStatus() {
    auto alive = alive_;
    try {
        const auto dto = co_await backStore_->getSpreadsheetById(id_);
        // The page may have been closed during the wait, so this comes before the first write to a
        // member.
        if (!*alive) co_return;
        public_ = dto.isPublic;
        rebuild();
    } catch (...) {
        // The switch keeps its value and the page shows nothing; the reason goes to the log.
        Logger::debug(QStringLiteral("public status not read: ") + gridlark::errorText(std::current_exception()));
    }
}

// Blanks around the address are dropped first, so an entry of blanks alone counts as empty.
Task<void> PermissionPage::grantPermission() {
    const QString email = email_->text().trimmed();
    if (email.isEmpty()) {
        // Nothing is sent: the cursor goes where the address is missing.
        email_->edit()->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    // loading_ is shared by list loads, grants and revocations, so a grant is ignored while one of
    // them runs, the first load included.
    if (loading_) co_return;
    auto alive = alive_;
    // Address and level are copied now: a change made in the card during the call does not alter
    // what is sent.
    const auto granting = [this, email, level = level_] { return backStore_->grantPermission(id_, email, level); };
    const ServiceCallPage page = busyPage();
    const bool granted = co_await callService(page, granting);
    if (!granted || !*alive) co_return;
    // Emptied only after success; after a failure the address stays for another try.
    email_->setText(QString());
    if (auto* bar = SnackBarHost::of(this))
        bar->showMessage(AppLocalizations::of(this)->permissionGranted(), SnackBarKind::success, 2s);
    co_await loadPermissions();
}

// The grant is taken by value, because the row that started this can be replaced while the
// question or the call is awaited.
Task<void> PermissionPage::revokePermission(SpreadsheetPermissionDTO grant) {
    auto alive = alive_;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    ConfirmRequest request{loc.homeWarningTitle(),
                           loc.permissionRevokeQuestion(levelLabel(loc, grant.permissionType), grant.email),
                           loc.permissionRevoke(), loc.cancelLabel(), true};
    const bool yes = co_await confirm(window(), std::move(request));
    if (!yes || !*alive) co_return;
    // The question shows the e-mail, but the service is told the user name.
    const auto revoking = [this, username = grant.username] { return backStore_->revokePermission(id_, username); };
    const ServiceCallPage page = busyPage();
    const bool revoked = co_await callService(page, revoking);
    if (!revoked || !*alive) co_return;
    if (auto* bar = SnackBarHost::of(this))
        bar->showMessage(AppLocalizations::of(this)->permissionRevoked(), SnackBarKind::success, 2s);
    co_await loadPermissions();
}

// The new state is taken from the service's answer, not from the wish. After a failure public_ is
// unchanged: with public_ false, a switch turned on whose call fails is redrawn as off, with the
// error above.
Task<void> PermissionPage::togglePublicAccess(bool value) {
    auto alive = alive_;
    toggling_ = true;
    // Redrawing with toggling_ set puts a progress bar where the switch was, so no second change
    // can start during the call.
    rebuild();
    try {
        const auto dto = co_await backStore_->setPublicAccess(id_, value);
        if (!*alive) co_return;
        public_ = dto.isPublic;
        toggling_ = false;
        const AppLocalizations& loc = *AppLocalizations::of(this);
        if (auto* bar = SnackBarHost::of(this))
            bar->showMessage(value ? loc.permissionPublicOn() : loc.permissionPublicOff(), SnackBarKind::success, 2s);
    } catch (...) {
        // Done before the page is tested, so the failure is logged even if the page has been
        // closed.
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (!*alive) co_return;
        toggling_ = false;
        error_ = text;
    }
    rebuild();
}

void PermissionPage::rebuild() {
    const AppLocalizations* found = AppLocalizations::of(this);
    // Without localizations nothing is drawn, but the fields keep their state for a later rebuild.
    if (!found) return;
    const AppLocalizations& loc = *found;
    setWindowTitle(loc.permissionManageTitle());
    findChild<QLabel*>(QStringLiteral("addPermissionTitle"))->setText(loc.permissionAddTitle());
    findChild<QLabel*>(QStringLiteral("permissionLevelLabel"))->setText(loc.permissionLevel());
    email_->findChild<QLabel*>()->setText(loc.permissionUserEmail());
    email_->edit()->setPlaceholderText(loc.permissionEmailHint());
    // Filled once only. Each item carries its level as a number, which findData() below uses to
    // select the row for level_.
    if (levels_->count() == 0) {
        for (PermissionType t : {PermissionType::view, PermissionType::edit, PermissionType::admin})
            levels_->addItem(levelLabel(loc, t), int(t));
    }
    levels_->setCurrentIndex(levels_->findData(int(level_)));
    add_->setText(add_->isBusy() ? QString() : loc.permissionAdd());
    add_->setBusy(loading_);
    // A button still busy from the last call had its text emptied above; once loading_ is false
    // the text has to be written again.
    if (!loading_) add_->setText(loc.permissionAdd());

    // The retry text is set only when the list itself could not be read; a failed grant or
    // revocation shows its error without it.
    const ListRetry retry{loadFailed_ ? loc.serviceListRetry() : QString(), [this] { spawn(loadPermissions()); }};
    auto* v =
        listPageContent(content_, column_, loading_ && !permissions_, error_, QStringLiteral("permissionError"), retry);
    if (serviceAdmin()) {
        auto* pub = whiteCard(content_, "publicCard");
        auto* h = new QHBoxLayout(pub);
        auto* texts = new QVBoxLayout;
        texts->addWidget(bold(loc.permissionPublicTitle(), pub));
        auto* line = new QLabel(loc.permissionPublicLine(), pub);
        line->setWordWrap(true);
        texts->addWidget(line);
        h->addLayout(texts, 1);
        if (toggling_) {
            auto* bar = new QProgressBar(pub);
            // A range from 0 to 0 makes Qt show a bar that moves without an end value.
            bar->setRange(0, 0);
            bar->setTextVisible(false);
            bar->setFixedSize(36, 6);
            h->addWidget(bar);
        } else {
            auto* toggle = new QCheckBox(pub);
            toggle->setObjectName(QStringLiteral("publicSwitch"));
            // Set before the signal is connected: otherwise drawing a public spreadsheet would
            // emit toggled and send a call.
            toggle->setChecked(public_);
            h->addWidget(toggle);
            connect(toggle, &QCheckBox::toggled, this, [this](bool on) { spawn(togglePublicAccess(on)); });
        }
        v->addWidget(pub);
    }
    auto* title = bold(loc.permissionsTitle(), content_);
    title->setContentsMargins(0, 10, 0, 4);
    v->addWidget(title);
    // A list that could not be read is not an empty one: the failure above says so.
    if (permissions_ ? permissions_->isEmpty() : !loadFailed_) {
        // Reached for a list read as empty, and also while no list has arrived and no load has
        // failed.
        auto* none = whiteCard(content_, "noPermissions");
        auto* h = new QHBoxLayout(none);
        h->addWidget(new QLabel(loc.permissionNone(), none));
        v->addWidget(none);
    } else if (permissions_) {
        // The const view keeps the loop from detaching, and so copying, a shared Qt list.
        for (const auto& grant : std::as_const(*permissions_)) {
            auto* item = whiteCard(content_, "permissionItem");
            auto* h = new QHBoxLayout(item);
            auto* avatar =
                new QLabel(grant.email.isEmpty() ? QStringLiteral("?") : grant.email.left(1).toUpper(), item);
            avatar->setObjectName(QStringLiteral("permissionAvatar"));
            avatar->setAlignment(Qt::AlignCenter);
            avatar->setFixedSize(36, 36);
            // The radius of 18 is half of the 36 pixel side, which turns the square label into a
            // circle.
            avatar->setStyleSheet(
                QStringLiteral("background:#7B1FA2;color:white;border-radius:18px;font-weight:bold;"));
            h->addWidget(avatar);
            auto* texts = new QVBoxLayout;
            auto* email = bold(grant.email, item);
            email->setObjectName(QStringLiteral("permissionEmailText"));
            texts->addWidget(email);
            texts->addWidget(new QLabel(levelLabel(loc, grant.permissionType), item));
            h->addLayout(texts, 1);
            auto* revoke = new QToolButton(item);
            revoke->setObjectName(QStringLiteral("permissionRevoke"));
            revoke->setIcon(Icons::icon(IconRole::deleteBin, theme::failureColor()));
            revoke->setToolTip(loc.permissionRevoke());
            revoke->setAutoRaise(true);
            h->addWidget(revoke);
            // The grant is captured by copy, since a reload replaces the list that the loop
            // variable refers to.
            connect(revoke, &QToolButton::clicked, this, [this, grant] { spawn(revokePermission(grant)); });
            v->addWidget(item);
        }
    }
    v->addStretch();
    content_->show();
}

}  // namespace gridlark
