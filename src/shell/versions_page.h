#pragma once
// The versions of the open spreadsheet: taken with an optional name, restored, copied into a
// new spreadsheet and deleted. Before a version is taken, restored or copied the opener sends
// the queue; the page refuses to go on while records stay unsent.
#include "platform/async.h"
#include "store/back/cloud_client.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace gridlark {

class BusyButton;
class CloudBackStore;
class LabeledField;
class Session;
struct ServiceCallPage;

class VersionsPage : public QWidget {
    Q_OBJECT
public:
    VersionsPage(std::shared_ptr<CloudBackStore> backStore, QString spreadsheetId, QString spreadsheetName,
                 std::function<Task<void>()> onRestored, std::function<Task<bool>()> hasPendingUpdates,
                 const Session* session = nullptr);
    ~VersionsPage() override;

    Task<void> loadVersions();
    Task<void> createVersion();
    Task<void> restoreVersion(SpreadsheetVersionDTO version);
    Task<void> copyVersionToNewSpreadsheet(SpreadsheetVersionDTO version);
    Task<void> deleteVersion(SpreadsheetVersionDTO version);

    const std::optional<QList<SpreadsheetVersionDTO>>& versions() const { return versions_; }
    QString errorText() const { return error_; }

private:
    void rebuild();
    QString named(const SpreadsheetVersionDTO& version) const;
    // The page while a call runs, `mark` showing on what: the new version, or one of the list.
    ServiceCallPage callingPage(std::function<void(bool running)> mark);
    ServiceCallPage processingPage(qint64 versionId);

    std::shared_ptr<CloudBackStore> backStore_;
    QString id_;
    QString name_;
    std::function<Task<void>()> onRestored_;
    std::function<Task<bool>()> hasPendingUpdates_;
    // The home screen's: an administrator of the spreadsheet may share a copy's permissions.
    QPointer<const Session> session_;
    std::optional<QList<SpreadsheetVersionDTO>> versions_;
    bool loading_ = true;
    bool creating_ = false;
    std::optional<qint64> processing_;
    QString error_;
    // The last load of the list failed (not an action): the page offers to load it again.
    bool loadFailed_ = false;
    QList<qint64> expanded_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    LabeledField* versionName_;
    BusyButton* create_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
};

}  // namespace gridlark
