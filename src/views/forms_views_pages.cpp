#include "views/forms_views_pages.h"

#include "forms/custom_file_widget.h"
#include "ui/page_registry.h"
#include "views/editor/views_editor.h"
#include "views/list_route.h"

namespace gridlark {

void registerFormsAndViewsPages() {
    registerViewListPage([](ViewListPageArgs args) -> QWidget* {
        return new ListRoute(args.store, args.title, args.owningSheet, args.viewIndex, args.context);
    });
    registerViewsEditorPage(
        [](std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<FrontStore> store) -> QWidget* {
            return new EditViewsPage(std::move(metadatas), std::move(store));
        });
    // Files handed to other applications on earlier runs go once they are a day old.
    spawn(CustomFileViewerState::cleanupOldSystemAppTempFiles());
}

}  // namespace gridlark
