#pragma once
// The service's accounts for system administrators: listed page by page as the list scrolls,
// filtered after a pause in typing, and created, modified and deleted through dialogs. Only the
// newest listing shows its answer: a page asked for under an older filter is dropped when it
// comes.
#include "platform/async.h"
#include "store/back/cloud_client.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QStackedWidget;
class QTimer;

namespace gridlark {

class AppLocalizations;
class CloudAccount;
class CloudStub;
class UsersList;
class UsersModel;
struct UserListResponse;
template <typename List>
struct ServiceListLoad;

class UsersAdminPage : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kSortKey = "email";

    explicit UsersAdminPage(std::shared_ptr<CloudAccount> account);
    ~UsersAdminPage() override;

    Task<void> loadUsers();
    Task<void> loadMoreUsers();
    Task<void> refreshUsers();
    void applyFilter();
    Task<void> createUser();
    Task<void> modifyUser(User user);
    Task<void> confirmDeleteUser(User user);
    void showUserDetails(const User& user);

    const QList<User>& users() const { return users_; }
    QString appliedFilter() const { return filter_; }
    qint64 total() const { return total_; }
    bool loading() const { return loading_; }
    bool hasMore() const { return more_; }
    int pageNumber() const { return page_; }

    // The sizes the rows of `users` ask for in `font`: found from the widths of their texts as
    // the list finds them, or, with `laidOut`, by laying a tile of each user out.
    static QList<QSize> rowSizesOf(const QList<User>& users, const AppLocalizations& loc, const QFont& font,
                                   bool laidOut);

    static bool isValidEmail(const QString& text);
    static QString dateText(const std::optional<QDateTime>& time);

private:
    // One page of the list as the service filters and sorts it now, for the listing numbered
    // `listing`: a later one (new filter, refresh) owns the list once it starts.
    ServiceListLoad<UserListResponse> usersPage(int page, quint64 listing);
    // Everything shown again from the loaded users.
    void rebuild();
    // The texts around the list, and rows only for users loaded since the last time unless the
    // list was replaced meanwhile.
    void showLoaded();
    // What a screen reader says of a user's row: the texts of its tile.
    QString spokenText(const User& user) const;
    void onFilterChanged();
    void onScroll();
    Task<void> editUser(std::optional<User> user);

    std::shared_ptr<CloudAccount> account_;
    std::shared_ptr<CloudStub> stub_;
    QList<User> users_;
    bool loading_ = false;
    bool more_ = true;
    int page_ = 0;
    QString filter_;
    qint64 total_ = 0;
    // Counts listings: a new filter or refresh starts a new one, and answers of older ones are
    // dropped.
    quint64 listing_ = 0;
    bool moreWanted_ = false;
    // The pause in typing after which the filter applies.
    QTimer* filterPause_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QLineEdit* search_;
    QLabel* totalLabel_;
    QLabel* filteredTag_;
    QStackedWidget* body_;
    UsersList* list_;
    UsersModel* model_;
    QLabel* empty_;
    // The list shows the loaded users anew at the next showing, instead of adding the newcomers.
    bool retile_ = true;
};

}  // namespace gridlark
