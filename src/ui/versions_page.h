#pragma once
// The versions of a spreadsheet: listed, taken, restored, copied into a new spreadsheet and
// deleted. Before a version is taken, restored or copied the opener sends the queue; the page
// refuses to go on while records stay unsent.
#include "platform/async.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

namespace gridlark {

class CloudBackStore;

class VersionsPage : public QWidget {
    Q_OBJECT
public:
    VersionsPage(std::shared_ptr<CloudBackStore> backStore, QString spreadsheetId, QString spreadsheetName,
                 std::function<Task<void>()> onRestored, std::function<Task<bool>()> hasPendingUpdates);
};

}  // namespace gridlark
