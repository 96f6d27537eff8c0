#pragma once
// What a test executable replaces in every store it opens: set once by its entry, before any
// store opens. The defaults are the product's.
#include <QString>
#include <functional>
#include <memory>

namespace gridlark {

class AbstractFilesStore;

namespace store_seams {

// The files store of a spreadsheet opened without one of its own; by default the one
// makeFilesStore gives for the spreadsheet.
using LocalFiles = std::function<std::shared_ptr<AbstractFilesStore>(const QString& spreadsheetId)>;
void setLocalFiles(LocalFiles make);
std::shared_ptr<AbstractFilesStore> localFiles(const QString& spreadsheetId);

// Whether the data and media loops talk to the service. A build for the service always lets
// them; any other build only once told so.
void setLoopsTalkToService(bool talk);
bool loopsTalkToService();

}  // namespace store_seams
}  // namespace gridlark
