#pragma once
// Where the home screen finds the pages that other parts of the application build: the page of
// one view's list, the data management screen and the views editor. Each part registers its
// factory once at start-up (before the home screen opens a page); until one is registered the
// home screen shows a plain page that says the screen is not available.
#include "model/context.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace gridlark {

class FrontStore;
struct MetaDatas;

// The page of one view: the main views of a spreadsheet (no owning sheet, the empty context)
// or the views of one sheet under a row.
struct ViewListPageArgs {
    std::shared_ptr<FrontStore> store;
    QString title;
    std::optional<QString> owningSheet;
    int viewIndex = 0;
    Context context;
};
using ViewListPageFactory = std::function<QWidget*(ViewListPageArgs)>;
void registerViewListPage(ViewListPageFactory factory);
QWidget* makeViewListPage(ViewListPageArgs args);

// The data management screen of the open spreadsheet.
using DataPageFactory = std::function<QWidget*(std::shared_ptr<FrontStore> store)>;
void registerDataPage(DataPageFactory factory);
QWidget* makeDataPage(std::shared_ptr<FrontStore> store);

// The editor of the spreadsheet's views; its push completes with true when views changed.
using ViewsEditorPageFactory =
    std::function<QWidget*(std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<FrontStore> store)>;
void registerViewsEditorPage(ViewsEditorPageFactory factory);
QWidget* makeViewsEditorPage(std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<FrontStore> store);

}  // namespace gridlark
