#pragma once
// What the forms and views share: the window's catalogue, awaited dialogs, the user's edit
// right, the open dialogs for files and pictures, the reading of stored files, and the seams
// through which the location fields plug into the row form.
#include "platform/async.h"
#include "model/custom_file_state.h"
#include "model/context.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QWidget;

namespace gridlark {

class AppLocalizations;
class FrontStore;
class CancelRemoveController;
class RoutePage;

// The catalogue above a widget, else the home screen's, English when there is none.
const AppLocalizations& catalogueOf(const QWidget* context);

// Opens a dialog without a nested event loop and completes with its result code (0 when it
// is destroyed first).
Task<int> awaitDialog(QDialog* dialog);

// Red, green, orange and neutral snack bars of the window that holds `context`; nothing
// without a host.
void showFailure(const QWidget* context, const QString& text);
void showSuccess(const QWidget* context, const QString& text);
void showWarning(const QWidget* context, const QString& text);
void showNotice(const QWidget* context, const QString& text);

// ---- The user's role on the open spreadsheet ---------------------------------------------------

// "EDIT", "ADMIN" or "OWNER" granted to the open spreadsheet's user: the home screen's answer
// (nothing without a home screen or an open spreadsheet) unless a provider replaces it.
bool hasUserRole(const QString& role);
void setUserRoleProvider(std::function<bool(const QString&)> provider);

// ---- Open dialogs --------------------------------------------------------------------------------

struct PickedFormFile {
    QString path;
    std::optional<QByteArray> bytes;  // when the dialog hands them over
};

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // One file of any type / one image file; nothing when cancelled.
    virtual Task<std::optional<PickedFormFile>> pickFile() = 0;
    virtual Task<std::optional<PickedFormFile>> pickImage() = 0;
};
// The native dialogs unless replaced (the tests' entry installs a scripted picker).
std::shared_ptr<FilePicker> filePicker();

// What a file or picture field asks the picker for.
enum class PickKind { file, image };
// The bytes of the file the user picks for a file or picture field, read off the UI thread.
// Nothing when the dialog was cancelled, the field went meanwhile, the file is over
// maxSizeInBytes (the size dialog is shown) or cannot be read (a failure naming it is shown).
Task<std::optional<QByteArray>> pickFileForField(QWidget* field, PickKind kind);
void setFilePicker(std::shared_ptr<FilePicker> picker);

class ScriptedFilePicker : public FilePicker {
public:
    Task<std::optional<PickedFormFile>> pickFile() override;
    Task<std::optional<PickedFormFile>> pickImage() override;
    std::deque<std::optional<PickedFormFile>> nextAnswers;
    int requests = 0;
};

// ---- Stored files ----------------------------------------------------------------------------------

// Reads a stored file (a media reference or a local name). `externalContent` false keeps to
// memory and local copies; `thumbnail` asks for the small picture. Nothing when unavailable.
using StoredFileLoader = std::function<Task<std::optional<QByteArray>>(std::shared_ptr<FrontStore>, QString value,
                                                                       bool externalContent, bool thumbnail)>;
Task<std::optional<QByteArray>> loadStoredFile(std::shared_ptr<FrontStore> store, QString value,
                                               bool externalContent = true, bool thumbnail = false);
void setStoredFileLoader(StoredFileLoader loader);

// The largest file a picture or document field accepts (32 MiB).
inline constexpr qint64 maxSizeInBytes = 33'554'432;

// ---- Dialog of the size limit ----------------------------------------------------------------------

// Shows "File size is limited to 32 megabytes" and counts it; only counts while informative
// dialogs are kept closed.
void showFileSizeDialog(QWidget* context);
int& fileSizeDialogCount();

// Whether the windows that only inform (the size limit, the file viewer's text and picture)
// open; the tests' entry keeps them closed, so that no test waits on a window nobody closes.
bool informativeDialogsShown();
void setInformativeDialogsShown(bool shown);

}  // namespace gridlark
