#pragma once
// Where the file dialogs open: the folder of the file the user last saved or opened while it
// still exists, else his documents folder (else his home folder); never the process's working
// folder, which means nothing to him. The folder is kept in the preferences.
#include <QString>

namespace gridlark {

QString fileDialogStartFolder();
// Remembers the folder of `chosenPath` for the next dialog.
void rememberFileDialogFolder(const QString& chosenPath);

}  // namespace gridlark
