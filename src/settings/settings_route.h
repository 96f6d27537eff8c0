#pragma once
// The settings page: the account with its actions (password change, new sign-in, sign-out,
// account deletion), what the application is, the update notice, and a developer section
// (shown by five quick clicks on "About") with the diagnostic log switch and the log viewer.
// Its push completes with "deconnect", "deleteAccount" or "reconnect" when the home screen has
// something to do.
#include "platform/async.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QPlainTextEdit;
class QVBoxLayout;

namespace gridlark {

class CloudAccount;
class FrontStore;
class Session;

class SettingsRoute : public QWidget {
    Q_OBJECT
public:
    // `session`: the home screen's, for the online mode and the developer's switch that takes the
    // service away.
    SettingsRoute(std::shared_ptr<FrontStore> searchStore, std::shared_ptr<CloudAccount> account,
                  Session* session = nullptr);
    ~SettingsRoute() override;

    // One click on "About": five within 3 s of the first of a series show or hide the
    // developer section.
    void tapAbout();
    bool developerShown() const { return developer_; }
    // Shows the page again.
    void rebuild();
    Task<void> deleteAccount();

    // The product's web site shown in the "Web site" row.
    static QString webSite();

private:
    void close(const QString& answer);

    std::shared_ptr<FrontStore> searchStore_;
    std::shared_ptr<CloudAccount> account_;
    QPointer<Session> session_;
    bool developer_ = false;
    qint64 seriesStart_;
    int taps_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
};

// The last lines of the log, refreshed every 100 ms while running.
class ViewDebugWidget : public QWidget {
    Q_OBJECT
public:
    explicit ViewDebugWidget(QWidget* parent = nullptr);
    ~ViewDebugWidget() override;
    void startThread();
    void stopThread();
    bool running() const { return running_; }
    QString shownText() const;

private:
    void refresh();
    Task<void> loop();
    bool running_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QPlainTextEdit* view_;
};

}  // namespace gridlark
