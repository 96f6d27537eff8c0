#include "admin/users_admin_page.h"

#include "l10n/app_localizations.h"
#include "platform/device_locale.h"
#include "platform/locale_format.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/service_list.h"
#include "ui/theme.h"
#include "utils/user_error.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

namespace {

const QString kAdminRole = QStringLiteral("ROLE_ADMIN");

QLabel* badge(const QString& text, const QColor& colour, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QStringLiteral("roleBadge"));
    l->setStyleSheet(QStringLiteral("background:%1;color:white;border-radius:6px;padding:1px 8px;").arg(colour.name()));
    return l;
}

QLabel* plainLabel(const QString& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QColor adminColour() { return QColor::fromRgba(0xFFB04E00); }
QColor userColour() { return QColor::fromRgba(0xFF1565C0); }

}  // namespace

bool UsersAdminPage::isValidEmail(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[\\w\\-.]+@([\\w-]+\\.)+[\\w-]{2,4}$"));
    return pattern.match(text).hasMatch();
}

QString UsersAdminPage::dateText(const std::optional<QDateTime>& time) {
    // The time as the service gave it, in the one date pattern of the device.
    return time ? DatePattern::get(deviceDatePattern()).format(wallClock(time->date())) : QString();
}

UsersAdminPage::UsersAdminPage(std::shared_ptr<CloudAccount> account)
    : account_(std::move(account)), stub_(std::make_shared<CloudStub>(account_)) {
    setObjectName(QStringLiteral("usersAdminPage"));
    auto* layout = new QVBoxLayout(this);
    auto* header = new QWidget(this);
    auto* h = new QVBoxLayout(header);
    auto* filterLabel = new QLabel(header);
    filterLabel->setObjectName(QStringLiteral("filterLabel"));
    search_ = new QLineEdit(header);
    search_->setObjectName(QStringLiteral("usersFilter"));
    search_->addAction(Icons::icon(IconRole::search), QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    filterLabel->setBuddy(search_);
    h->addWidget(filterLabel);
    h->addWidget(search_);
    auto* totals = new QHBoxLayout;
    auto* people = new QLabel(header);
    people->setPixmap(Icons::pixmap(IconRole::people, 18, theme::topTextColor()));
    totalLabel_ = new QLabel(header);
    totalLabel_->setObjectName(QStringLiteral("usersTotal"));
    filteredTag_ = new QLabel(header);
    filteredTag_->setObjectName(QStringLiteral("usersFiltered"));
    filteredTag_->setStyleSheet(QStringLiteral("background:#FFE0B2;color:#5D2B00;border-radius:6px;padding:1px 8px;"));
    totals->addWidget(people);
    totals->addWidget(totalLabel_);
    totals->addWidget(filteredTag_);
    totals->addStretch();
    auto* add = new QPushButton(Icons::icon(IconRole::add), QString(), header);
    add->setObjectName(QStringLiteral("createUser"));
    auto* refresh = new QPushButton(Icons::icon(IconRole::refresh), QString(), header);
    refresh->setObjectName(QStringLiteral("refreshUsers"));
    totals->addWidget(refresh);
    totals->addWidget(add);
    h->addLayout(totals);
    layout->addWidget(header);
    body_ = new QStackedWidget(this);
    list_ = new QListWidget(body_);
    list_->setObjectName(QStringLiteral("usersList"));
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    empty_ = new QLabel(body_);
    empty_->setObjectName(QStringLiteral("usersEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    body_->addWidget(list_);
    body_->addWidget(empty_);
    layout->addWidget(body_, 1);
    connect(search_, &QLineEdit::textChanged, this, &UsersAdminPage::onFilterChanged);
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, &UsersAdminPage::onScroll);
    connect(list_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &UsersAdminPage::attachNearRows);
    connect(add, &QPushButton::clicked, this, [this] { spawn(createUser()); });
    connect(refresh, &QPushButton::clicked, this, [this] { spawn(refreshUsers()); });
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        const int row = list_->row(item);
        if (row >= 0 && row < users_.size()) showUserDetails(users_[row]);
    });
    QMetaObject::invokeMethod(
        this,
        [this] {
            rebuild();
            spawn(loadUsers());
        },
        Qt::QueuedConnection);
}

UsersAdminPage::~UsersAdminPage() { *alive_ = false; }

ServiceListLoad<UserListResponse> UsersAdminPage::usersPage(int page, quint64 listing) {
    ServiceListLoad<UserListResponse> load;
    std::optional<QString> search;
    if (!filter_.isEmpty()) search = filter_;
    load.fetch = [stub = stub_, search, page]() -> Task<UserListResponse> {
        UserService users = stub->getUserService();
        // Every argument is named first: GCC 12 destroys temporaries built inside co_await twice.
        const QString sort = QString::fromLatin1(kSortKey);
        auto request = users.listUsers(search, page, sort);
        co_return co_await stub->callService(std::move(request));
    };
    load.wanted = [this, alive = alive_, listing] { return *alive && listing == listing_; };
    load.progress = [this](bool running) {
        loading_ = running;
        showLoaded();
    };
    load.fail = [this](QString text) {
        if (auto* bar = SnackBarHost::of(this)) bar->showFailure(text);
    };
    return load;
}

Task<void> UsersAdminPage::loadUsers() {
    auto alive = alive_;
    const quint64 listing = ++listing_;
    auto load = usersPage(0, listing);
    load.apply = [this](UserListResponse response) {
        users_ = response.users;
        retile_ = true;
        page_ = 0;
        more_ = response.hasNextPage();
        total_ = response.totalItems;
    };
    co_await loadServiceList(std::move(load));
    if (!*alive || listing != listing_) co_return;
    if (moreWanted_) {
        moreWanted_ = false;
        onScroll();
    }
}

Task<void> UsersAdminPage::loadMoreUsers() {
    if (!more_) co_return;
    if (loading_) {
        // Asked again once the running request has answered.
        moreWanted_ = true;
        co_return;
    }
    const int next = page_ + 1;
    auto load = usersPage(next, listing_);
    load.apply = [this, next](UserListResponse response) {
        users_.append(response.users);
        page_ = next;
        more_ = response.hasNextPage();
    };
    co_await loadServiceList(std::move(load));
}

Task<void> UsersAdminPage::refreshUsers() {
    users_.clear();
    page_ = 0;
    more_ = true;
    co_await loadUsers();
}

void UsersAdminPage::onFilterChanged() {
    lastEditMs_ = nowMs();
    QTimer::singleShot(500, this, [this] {
        if (!lastEditMs_) return;
        if (nowMs() - *lastEditMs_ >= 500) applyFilter();
    });
}

void UsersAdminPage::applyFilter() {
    const QString text = search_->text().trimmed();
    if (text == filter_) return;
    filter_ = text;
    users_.clear();
    page_ = 0;
    more_ = true;
    spawn(loadUsers());
}

void UsersAdminPage::onScroll() {
    attachNearRows();
    QScrollBar* bar = list_->verticalScrollBar();
    if (bar->maximum() > 0 && bar->value() >= bar->maximum() - 200 && more_) spawn(loadMoreUsers());
}

void UsersAdminPage::rebuild() {
    retile_ = true;
    showLoaded();
}

void UsersAdminPage::showLoaded() {
    const AppLocalizations* found = AppLocalizations::of(this);
    if (!found) return;
    const AppLocalizations& loc = *found;
    setWindowTitle(loc.usersTitle());
    findChild<QLabel*>(QStringLiteral("filterLabel"))->setText(loc.usersFilter());
    search_->setPlaceholderText(loc.usersFilterHint());
    totalLabel_->setText(loc.usersTotal() + QString::number(total_));
    filteredTag_->setText(loc.usersFiltered());
    filteredTag_->setVisible(!filter_.isEmpty());
    findChild<QPushButton*>(QStringLiteral("createUser"))->setToolTip(loc.usersCreateTitle());
    findChild<QPushButton*>(QStringLiteral("refreshUsers"))->setToolTip(loc.usersRefresh());
    if (users_.isEmpty() && !loading_) {
        empty_->setText(filter_.isEmpty() ? loc.usersNone() : loc.usersNoMatch());
        body_->setCurrentWidget(empty_);
        return;
    }
    body_->setCurrentWidget(list_);
    const int keep = list_->verticalScrollBar()->value();
    const QSignalBlocker blocker(list_->verticalScrollBar());
    // A page loaded while scrolling only adds its own tiles: building every tile again at each
    // page would make scrolling through the users quadratic in what was scrolled.
    if (retile_ || tiles_ > users_.size()) {
        list_->clear();
        loadingRow_ = nullptr;
        tiles_ = 0;
        attachedFirst_ = attachedEnd_ = 0;
        retile_ = false;
    }
    if (loadingRow_) {
        delete loadingRow_;
        loadingRow_ = nullptr;
    }
    for (; tiles_ < users_.size(); ++tiles_) {
        // The row takes the height its tile will have; the tile itself is made when the row
        // comes near the visible part.
        QWidget* tile = makeTile(users_[tiles_], loc);
        auto* item = new QListWidgetItem(list_);
        item->setSizeHint(tile->sizeHint());
        delete tile;
    }
    if (loading_) {
        loadingRow_ = new QListWidgetItem(list_);
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("usersLoading"));
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        loadingRow_->setSizeHint(QSize(10, 24));
        list_->setItemWidget(loadingRow_, bar);
    }
    list_->verticalScrollBar()->setValue(keep);
    attachNearRows();
}

void UsersAdminPage::attachNearRows() {
    // Every tile in the list would be placed again at each layout of the list, so only rows within
    // a screen's height of the visible part have theirs.
    const AppLocalizations* loc = AppLocalizations::of(this);
    if (!loc || body_->currentWidget() != list_) return;
    const int reach = std::max(list_->viewport()->height(), 1);
    const auto firstRow = [&](auto&& beyond) {
        int low = 0;
        int high = tiles_;
        while (low < high) {
            const int middle = (low + high) / 2;
            if (beyond(list_->visualItemRect(list_->item(middle))))
                high = middle;
            else
                low = middle + 1;
        }
        return low;
    };
    const int first = firstRow([&](const QRect& r) { return r.bottom() >= -reach; });
    const int end = std::max(first, firstRow([&](const QRect& r) { return r.top() > 2 * reach; }));
    for (int row = attachedFirst_; row < attachedEnd_; ++row)
        if (row < first || row >= end) {
            // The list only deletes the tile later: hidden now, it is not left over the rows
            // meanwhile.
            QListWidgetItem* item = list_->item(row);
            if (QWidget* tile = list_->itemWidget(item)) tile->hide();
            list_->removeItemWidget(item);
        }
    for (int row = first; row < end; ++row)
        if (row < attachedFirst_ || row >= attachedEnd_)
            list_->setItemWidget(list_->item(row), makeTile(users_[row], *loc));
    attachedFirst_ = first;
    attachedEnd_ = end;
}

QWidget* UsersAdminPage::makeTile(const User& user, const AppLocalizations& loc) {
    auto* tile = new QWidget;
    auto* h = new QHBoxLayout(tile);
    h->setContentsMargins(8, 4, 8, 4);
    auto* texts = new QVBoxLayout;
    // Names and addresses are whatever their users typed: shown as written, never as markup.
    auto* email = plainLabel(user.email);
    email->setObjectName(QStringLiteral("userEmail"));
    QFont bold = email->font();
    bold.setBold(true);
    email->setFont(bold);
    texts->addWidget(email);
    auto* second = new QHBoxLayout;
    auto* username = plainLabel(user.username);
    username->setObjectName(QStringLiteral("userTileName"));
    second->addWidget(username);
    const bool admin = user.role == kAdminRole;
    second->addWidget(badge(admin ? loc.roleAdmin() : loc.settingsUser(), admin ? adminColour() : userColour(), tile));
    second->addStretch();
    texts->addLayout(second);
    if (user.createdAt)
        texts->addWidget(new QLabel(loc.usersCreated() + QStringLiteral(": ") + dateText(user.createdAt)));
    h->addLayout(texts, 1);
    auto* edit = new QToolButton;
    edit->setObjectName(QStringLiteral("modifyUser"));
    edit->setIcon(Icons::icon(IconRole::edit));
    edit->setToolTip(loc.usersModifyTitle());
    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("deleteUser"));
    remove->setIcon(Icons::icon(IconRole::deleteBin, theme::failureColor()));
    remove->setToolTip(loc.deleteLabel());
    h->addWidget(edit);
    h->addWidget(remove);
    connect(edit, &QToolButton::clicked, this, [this, user] { spawn(modifyUser(user)); });
    connect(remove, &QToolButton::clicked, this, [this, user] { spawn(confirmDeleteUser(user)); });
    return tile;
}

void UsersAdminPage::showUserDetails(const User& user) {
    const AppLocalizations& loc = *AppLocalizations::of(this);
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("userDetails"));
    dialog->setWindowTitle(user.email);
    auto* v = new QVBoxLayout(dialog);
    auto* title = new QHBoxLayout;
    auto* icon = new QLabel(dialog);
    const bool admin = user.role == kAdminRole;
    icon->setPixmap(
        Icons::pixmap(admin ? IconRole::administrator : IconRole::person, 24, admin ? adminColour() : userColour()));
    title->addWidget(icon);
    title->addWidget(plainLabel(user.email, dialog), 1);
    v->addLayout(title);
    auto* form = new QFormLayout;
    auto row = [&](const QString& label, const QString& value) {
        auto* l = new QLabel(label + QLatin1Char(':'), dialog);
        QFont bold = l->font();
        bold.setBold(true);
        l->setFont(bold);
        l->setMinimumWidth(110);
        form->addRow(l, plainLabel(value, dialog));
    };
    row(QStringLiteral("ID"), QString::number(user.id));
    row(loc.usersUsername(), user.username);
    row(loc.authEmail(), user.email);
    row(loc.usersRole(), user.role);
    if (user.createdAt) row(loc.usersCreated(), dateText(user.createdAt));
    v->addLayout(form);
    auto* close = new QPushButton(loc.menuClose(), dialog);
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    v->addWidget(close, 0, Qt::AlignRight);
    prepareDialog(dialog, 440);
    spawn([](QDialog* d) -> Task<void> { co_await openDialog(d); }(dialog));
}

Task<void> UsersAdminPage::confirmDeleteUser(User user) {
    auto alive = alive_;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    QString message = loc.usersDeleteQuestion() + QStringLiteral("\n\n") + loc.usersUsername() + QStringLiteral(": ") +
                      user.username + QStringLiteral("\n") + loc.authEmail() + QStringLiteral(": ") + user.email;
    if (user.role == kAdminRole) message += QStringLiteral("\n\n") + loc.usersAdminWarning();
    ConfirmRequest request{loc.usersDeleteTitle(), message, loc.deleteLabel(), loc.cancelLabel(), true};
    const bool yes = co_await confirm(window(), std::move(request));
    if (!yes || !*alive) co_return;
    try {
        auto stub = stub_;
        UserService users = stub->getUserService();
        auto removal = users.deleteUser(user.id);
        co_await stub->callService(std::move(removal));
    } catch (...) {
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (!*alive) co_return;
        if (auto* bar = SnackBarHost::of(this)) bar->showFailure(text);
        co_return;
    }
    if (!*alive) co_return;
    if (auto* bar = SnackBarHost::of(this)) bar->showSuccess(AppLocalizations::of(this)->usersDeleted());
    users_.erase(std::remove_if(users_.begin(), users_.end(), [&](const User& u) { return u.id == user.id; }),
                 users_.end());
    rebuild();
    spawn(refreshUsers());
}

Task<void> UsersAdminPage::createUser() {
    const std::optional<User> none;
    co_await editUser(none);
}

Task<void> UsersAdminPage::modifyUser(User user) {
    const std::optional<User> chosen = std::move(user);
    co_await editUser(chosen);
}

Task<void> UsersAdminPage::editUser(std::optional<User> user) {
    auto alive = alive_;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    const bool create = !user;
    auto* dialog = new QDialog(window());
    dialog->setObjectName(create ? QStringLiteral("createUserDialog") : QStringLiteral("modifyUserDialog"));
    dialog->setWindowTitle(create ? loc.usersCreateTitle() : loc.usersModifyTitle());
    auto* v = new QVBoxLayout(dialog);
    auto* error = new MessageBox(IconRole::error, theme::failureColor(), dialog);
    error->setObjectName(QStringLiteral("userDialogError"));
    error->hide();
    v->addWidget(error);
    auto field = [&](const QString& label, const char* name, IconRole icon, bool password) {
        auto* f = new LabeledField(label, QString(), dialog);
        f->edit()->setObjectName(QString::fromLatin1(name));
        f->setLeadingIcon(icon);
        if (password) f->makePassword(label, label);
        v->addWidget(f);
        return f;
    };
    LabeledField* username = field(loc.usersUsername(), "userName", IconRole::person, false);
    LabeledField* email = field(loc.authEmail(), "userEmailField", IconRole::mail, false);
    LabeledField* password =
        field(create ? loc.authPassword() : loc.usersNewPassword(), "userPassword", IconRole::lock, true);
    LabeledField* confirmation =
        create ? field(loc.authConfirmPassword(), "userConfirm", IconRole::lockOutline, true) : nullptr;
    QComboBox* role = nullptr;
    QString bareRole;
    if (user) {
        username->setText(user->username);
        email->setText(user->email);
        bareRole = user->role;
        if (bareRole.startsWith(QStringLiteral("ROLE_"))) bareRole = bareRole.mid(5);
        v->addWidget(new QLabel(loc.usersRole(), dialog));
        role = new QComboBox(dialog);
        role->setObjectName(QStringLiteral("userRole"));
        role->addItem(loc.settingsUser(), QStringLiteral("USER"));
        role->addItem(loc.roleAdmin(), QStringLiteral("ADMIN"));
        role->setCurrentIndex(role->findData(bareRole));
        v->addWidget(role);
    }
    auto* progress = new QProgressBar(dialog);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumHeight(6);
    progress->hide();
    v->addWidget(progress);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(loc.cancelLabel(), dialog);
    auto* submit = new QPushButton(create ? loc.editSpreadsheetCreate() : loc.editSpreadsheetSave(), dialog);
    submit->setObjectName(QStringLiteral("userSubmit"));
    submit->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(submit);
    v->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto saving = std::make_shared<bool>(false);
    auto setSaving = [=](bool on) {
        *saving = on;
        for (QWidget* w :
             {static_cast<QWidget*>(username), static_cast<QWidget*>(email), static_cast<QWidget*>(password),
              static_cast<QWidget*>(cancel), static_cast<QWidget*>(submit)})
            w->setEnabled(!on);
        if (confirmation) confirmation->setEnabled(!on);
        if (role) role->setEnabled(!on);
        progress->setVisible(on);
    };
    QPointer<UsersAdminPage> self(this);
    const AppLocalizations* texts = &loc;
    std::function<Task<void>()> submitAction = [this, texts, create, user, bareRole, error, email, username, password,
                                                confirmation, role, saving, setSaving, dialog, self]() -> Task<void> {
        const AppLocalizations& loc = *texts;
        if (*saving) co_return;
        error->showText(QString());
        const QString mail = email->text().trimmed();
        QString problem;
        if (mail.isEmpty())
            problem = loc.usersEmailRequired();
        else if (!isValidEmail(mail))
            problem = loc.usersEmailInvalid();
        else if (create && password->text().isEmpty())
            problem = loc.usersPasswordRequired();
        else if (create && password->text() != confirmation->text())
            problem = loc.authPasswordsDiffer();
        if (!problem.isEmpty()) {
            error->showText(problem);
            co_return;
        }
        setSaving(true);
        QPointer<QDialog> open(dialog);
        try {
            auto stub = stub_;
            UserService service = stub->getUserService();
            if (create) {
                const QString name = username->text().trimmed();
                const QString secret = password->text();
                auto creation = service.createUser(name, mail, secret);
                co_await stub->callService(std::move(creation));
            } else {
                UserService::UserChanges changes;
                if (username->text().trimmed() != user->username) changes.username = username->text().trimmed();
                if (mail != user->email) changes.email = mail;
                if (!password->text().isEmpty()) changes.password = password->text();
                const QString chosen = role->currentData().toString();
                if (!chosen.isEmpty() && chosen != bareRole) changes.role = chosen;
                auto change = service.modifyUser(user->id, changes);
                const User updated = co_await stub->callService(std::move(change));
                if (self)
                    for (User& u : self->users_)
                        if (u.id == updated.id) u = updated;
            }
        } catch (...) {
            const QString text = UserError::getAndLogErrorMsg(std::current_exception());
            if (!open) co_return;
            setSaving(false);
            error->showText(text);
            co_return;
        }
        if (!self) co_return;
        if (open) open->accept();
        if (auto* bar = SnackBarHost::of(self)) bar->showSuccess(create ? loc.usersCreatedDone() : loc.usersModified());
        if (create)
            spawn(self->refreshUsers());
        else
            self->rebuild();
    };
    connect(submit, &QPushButton::clicked, dialog, [submitAction] { spawn(submitAction()); });
    prepareDialog(dialog, 440);
    co_await openDialog(dialog);
}

}  // namespace gridlark
