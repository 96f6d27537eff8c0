#pragma once
// Hands the data grid the structure dialogs it opens (column settings, virtual column settings,
// sheet editor, new empty sheet).

namespace gridlark {

void installStructureDialogs();

}  // namespace gridlark
