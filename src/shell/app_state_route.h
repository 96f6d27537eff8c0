#pragma once
// The synchronisation state of the open spreadsheet: whether the engine runs, waits offline or
// is stopped by a refused record (shown with Retry and Skip), how many records wait to be sent,
// and the media files. Read again every second while shown.
#include "platform/async.h"
#include "store/front/front_store.h"
#include "store/front/media_store.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QTimer;
class QVBoxLayout;

namespace gridlark {

class CloudAccount;
struct MetaDatas;
class Session;

class AppStateRoute : public QWidget {
    Q_OBJECT
public:
    // `session`: the home screen's, for the online mode, the sign-in state and the spreadsheet's
    // name (without one the page reads as offline).
    AppStateRoute(std::shared_ptr<FrontStore> store, std::shared_ptr<CloudAccount> account,
                  const Session* session = nullptr);
    ~AppStateRoute() override;

    // "( 2KB )" for 1536 bytes; empty below one byte.
    static QString sizeText(double bytes);

    Task<void> load();
    // Retry (skip false) or Skip this item (skip true).
    Task<void> retry(bool skip);
    bool busy() const { return busy_; }
    bool loaded() const { return loaded_; }

private:
    void rebuild();
    Task<void> readStats();
    Task<void> setIgnored(QString reference, bool ignored);

    std::shared_ptr<FrontStore> store_;
    std::shared_ptr<CloudAccount> account_;
    QPointer<const Session> session_;
    std::shared_ptr<const MetaDatas> metadatas_;
    bool busy_ = false;
    bool skip_ = false;
    bool loaded_ = false;
    DatasStats datas_;
    FilesStats files_;
    bool filesKnown_ = false;
    bool errorsOpen_ = false;
    bool ignoredOpen_ = false;
    QString retryError_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QTimer* timer_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
};

}  // namespace gridlark
