/*
 * Stores pointers to the dialogs' ask functions in the shared page table that dataRoutePages()
 * returns by reference; running it again writes the same four pointers.
 */
#include "structure/install_structure_dialog.h"

#include "data_editor/data_route.h"
#include "structure/column_settings_dialog.h"
#include "structure/create_empty_sheet_dialog.h"
#include "structure/sheet_editor_dialog.h"

namespace gridlark {

void installStructureDialogs() {
    DataRoutePages& pages = dataRoutePages();
    pages.columnSettings = &ColumnSettingsDialog::ask;
    pages.virtualColumnSettings = &VirtualColumnSettingsDialog::ask;
    pages.sheetEditor = &SheetEditor::ask;
    pages.createEmptySheet = &CreateEmptySheetDialog::ask;
}

}  // namespace gridlark
