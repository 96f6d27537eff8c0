#pragma once
// Where the file dialogs open. Each kind of dialog keeps its own last folder, so that a file
// opened from some system folder never makes the next export offer to save there: the folder of
// the file last saved or opened by a dialog of that kind while it still exists (and, for a save,
// while the user may write into it), else his documents folder, else his home folder; never the
// process's working folder, which means nothing to him. The folders are kept in the preferences.
#include <QString>
#include <QStringList>
#include <functional>

namespace gridlark {

enum class FileDialogKind {
    exports,      // archives and data files the application writes
    reports,      // generated documents (PDF)
    imports,      // files read into a spreadsheet
    attachments,  // pictures and documents picked for a cell
};

// The kind of a save dialog for the allowed extensions: PDF documents are reports, the rest
// exports.
FileDialogKind saveDialogKind(const QStringList& allowedExtensions);
// Whether a dialog of the kind writes into the folder it opens in.
bool fileDialogKindSaves(FileDialogKind kind);

QString fileDialogStartFolder(FileDialogKind kind = FileDialogKind::attachments);
// Remembers the folder of `chosenPath` for the next dialog of the kind.
void rememberFileDialogFolder(const QString& chosenPath, FileDialogKind kind = FileDialogKind::attachments);

// The first of the candidates (the remembered folder first, empty texts skipped) that `usable`
// accepts, else `last`. Apart so that the rule can be checked whoever runs it.
QString firstUsableFolder(const QStringList& candidates, const std::function<bool(const QString&)>& usable,
                          const QString& last);

}  // namespace gridlark
