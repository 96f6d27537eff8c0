/*
 * Gives the forms awaited dialogs, snack bars, role checks, file picking and the reading of stored
 * files. The replaceable parts sit in function-local statics whose accessors return references, so
 * a setter changes what later calls find. A pick goes from the picker to the size limit, then, if
 * only a path came back, to a worker that reads it, and ends as bytes for the waiting field.
 * Widgets can vanish while a coroutine is suspended, so they are held by QPointer and tested again
 * after an await.
 */
#include "forms/forms_support.h"

#include "l10n/app_localizations.h"
#include "platform/file_dialog_folder.h"
#include "platform/worker.h"
#include "store/files/abstract_files_store.h"
#include "store/front/front_store.h"
#include "ui/dialog_support.h"
#include "utils/home_screen_notices.h"
#include "ui/snack_bar_host.h"
#include "platform/logger.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <coroutine>

namespace gridlark {

namespace {

// Shared by the dialog's signal handlers and the waiting coroutine. The first settle wins: a
// dialog finished with 1 stores 1, and the settle(0) from its later destruction is ignored.
struct DialogOutcome {
    std::coroutine_handle<> waiting;
    bool settled = false;
    int result = 0;
    void settle(int value) {
        if (settled) return;
        settled = true;
        result = value;
        // Taking the handle out means it is resumed at most once. The resume is queued so that the
        // coroutine goes on from the event loop, not inside the dialog's signal or destructor.
        if (auto handle = std::exchange(waiting, {}))
            QMetaObject::invokeMethod(
                qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

// If the dialog has settled before the await, the coroutine goes on without suspending; otherwise
// its handle is parked for settle to resume.
struct AwaitDialogOutcome {
    std::shared_ptr<DialogOutcome> outcome;
    bool await_ready() const noexcept { return outcome->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { outcome->waiting = handle; }
    int await_resume() const noexcept { return outcome->result; }
};

std::function<bool(const QString&)>& roleProvider() {
    static std::function<bool(const QString&)> provider;
    return provider;
}

std::shared_ptr<FilePicker>& installedPicker() {
    static std::shared_ptr<FilePicker> picker;
    return picker;
}

bool& informativeDialogsSwitch() {
    static bool shown = true;
    return shown;
}

StoredFileLoader& installedLoader() {
    static StoredFileLoader loader;
    return loader;
}

class NativeFilePicker : public FilePicker {
public:
    Task<std::optional<PickedFormFile>> pickFile() override { co_return pick(QString()); }
    Task<std::optional<PickedFormFile>> pickImage() override {
        co_return pick(QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)"));
    }

private:
    static std::optional<PickedFormFile> pick(const QString& filter) {
        const QString path =
            QFileDialog::getOpenFileName(QApplication::activeWindow(), QString(), fileDialogStartFolder(), filter);
        // An empty path means the user cancelled, so the remembered folder changes only after a
        // real choice.
        if (path.isEmpty()) return std::nullopt;
        rememberFileDialogFolder(path);
        return PickedFormFile{path, std::nullopt};
    }
};

// The parameters are taken by value, so the coroutine's frame owns them while the store is
// loading.
Task<std::optional<QByteArray>> storeFileLoader(std::shared_ptr<FrontStore> store, QString value, bool externalContent,
                                                bool thumbnail) {
    if (!store || value.isEmpty()) co_return std::nullopt;
    const std::optional<QString> reference = value;
    const std::optional<PictureFormat> format =
        thumbnail ? std::optional<PictureFormat>(PictureFormat::thumbnail) : std::nullopt;
    std::optional<QByteArray> bytes = co_await store->loadFile(reference, externalContent, format);
    co_return bytes;
}

}  // namespace

const AppLocalizations& catalogueOf(const QWidget* context) {
    if (const AppLocalizations* found = context ? AppLocalizations::of(context) : nullptr) return *found;
    // A page not yet placed in the window speaks the application's language.
    if (const AppLocalizations* home = HomeScreenNotices::localizations()) return *home;
    // Static, so the returned reference stays valid after the call.
    static const AppLocalizationsEn english;
    return english;
}

Task<int> awaitDialog(QDialog* dialog) {
    auto outcome = std::make_shared<DialogOutcome>();
    // Both signals are connected before the dialog opens, so even an immediate finish is recorded.
    QObject::connect(dialog, &QDialog::finished, qApp, [outcome](int r) { outcome->settle(r); });
    QObject::connect(dialog, &QObject::destroyed, qApp, [outcome] { outcome->settle(0); });
    QPointer<QDialog> alive(dialog);
    openDialogWindow(dialog);
    const int result = co_await AwaitDialogOutcome{outcome};
    // Takes over disposal of the dialog, so a caller must not delete it too. The pointer is null
    // if the dialog was destroyed during the wait.
    if (alive) alive->deleteLater();
    co_return result;
}

void showFailure(const QWidget* context, const QString& text) {
    if (SnackBarHost* host = SnackBarHost::of(context)) host->showFailure(text);
}
void showSuccess(const QWidget* context, const QString& text) {
    if (SnackBarHost* host = SnackBarHost::of(context)) host->showSuccess(text);
}
void showWarning(const QWidget* context, const QString& text) {
    if (SnackBarHost* host = SnackBarHost::of(context)) host->showWarning(text);
}
void showNotice(const QWidget* context, const QString& text) {
    // A neutral message is given the failure duration explicitly.
    if (SnackBarHost* host = SnackBarHost::of(context))
        host->showMessage(text, SnackBarKind::plain, SnackBarHost::kFailureDuration);
}

bool hasUserRole(const QString& role) {
    // An installed provider decides alone: its false is final and the home screen is not asked.
    if (roleProvider()) return roleProvider()(role);
    // The signed-in user's role on the open spreadsheet, as the home screen knows it.
    return HomeScreenNotices::userHasRole(role);
}
void setUserRoleProvider(std::function<bool(const QString&)> provider) { roleProvider() = std::move(provider); }

// The native picker is created on first demand, so setting a null picker brings it back at the
// next call.
std::shared_ptr<FilePicker> filePicker() {
    if (!installedPicker()) installedPicker() = std::make_shared<NativeFilePicker>();
    return installedPicker();
}
void setFilePicker(std::shared_ptr<FilePicker> picker) { installedPicker() = std::move(picker); }

// Answers are used from the front, and an empty queue behaves like a cancelled dialog. With one
// file queued, the first call returns it, the second returns nothing, and requests is 2.
Task<std::optional<PickedFormFile>> ScriptedFilePicker::pickFile() {
    ++requests;
    if (nextAnswers.empty()) co_return std::nullopt;
    auto answer = nextAnswers.front();
    nextAnswers.pop_front();
    co_return answer;
}
// Images draw on the same queue and counter as files.
Task<std::optional<PickedFormFile>> ScriptedFilePicker::pickImage() { return pickFile(); }

Task<std::optional<QByteArray>> loadStoredFile(std::shared_ptr<FrontStore> store, QString value, bool externalContent,
                                               bool thumbnail) {
    // An installed loader replaces the store completely; its empty result does not fall back to
    // storeFileLoader.
    if (installedLoader()) co_return co_await installedLoader()(store, value, externalContent, thumbnail);
    co_return co_await storeFileLoader(store, value, externalContent, thumbnail);
}
void setStoredFileLoader(StoredFileLoader loader) { installedLoader() = std::move(loader); }

bool informativeDialogsShown() { return informativeDialogsSwitch(); }
void setInformativeDialogsShown(bool shown) { informativeDialogsSwitch() = shown; }

// Returned by reference, so a caller can also reset the count.
int& fileSizeDialogCount() {
    static int count = 0;
    return count;
}

Task<std::optional<QByteArray>> pickFileForField(QWidget* field, PickKind kind) {
    QPointer<QWidget> self(field);
    // Holding a share keeps this picker alive if another is installed while its dialog is open.
    const std::shared_ptr<FilePicker> picker = filePicker();
    std::optional<PickedFormFile> picked;
    if (kind == PickKind::image)
        picked = co_await picker->pickImage();
    else
        picked = co_await picker->pickFile();
    if (!self || !picked) co_return std::nullopt;
    if (picked->bytes) {
        // The limit itself is allowed: 33,554,432 bytes pass and one more is refused.
        if (picked->bytes->size() > maxSizeInBytes) {
            showFileSizeDialog(self);
            co_return std::nullopt;
        }
        co_return picked->bytes;
    }
    // Carries the worker's outcome back, so that the dialog and the snack bar are shown only after
    // the await. An empty failure with bytes set means success.
    struct Read {
        bool tooLarge = false;
        std::optional<QByteArray> bytes;
        QString failure;
    };
    // The worker captures its own copy of the path and touches neither the field nor the picker's
    // answer.
    const QString path = picked->path;
    // A large file or a slow disk would hold the window still: the file is read on a worker.
    auto read = [path]() {
        Read result;
        // Checking the size first avoids loading an oversized file into memory. A missing file
        // reports size 0, passes here and then fails at open, which supplies the error text.
        if (QFileInfo(path).size() > maxSizeInBytes) {
            result.tooLarge = true;
            return result;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            result.failure = file.errorString();
            return result;
        }
        QByteArray bytes = file.readAll();
        // After a failed read, readAll may have returned only part of the file; this check keeps
        // truncated bytes from passing as the whole.
        if (file.error() != QFileDevice::NoError) {
            result.failure = file.errorString();
            return result;
        }
        result.bytes = std::move(bytes);
        return result;
    };
    Read result = co_await runOnWorker(read);
    // The field may also have gone during the read, and then no message is shown.
    if (!self) co_return std::nullopt;
    if (result.tooLarge) {
        showFileSizeDialog(self);
        co_return std::nullopt;
    }
    // Tests whether bytes were set, not whether they are empty: a file of zero length counts as
    // read and is returned.
    if (!result.bytes) {
        Logger::error(QStringLiteral("Cannot read the picked file ") + path + QStringLiteral(": ") + result.failure);
        showFailure(self, catalogueOf(self).formDocumentNotLoaded());
    }
    co_return result.bytes;
}

void showFileSizeDialog(QWidget* context) {
    // Counted before the switch is consulted, so suppressed dialogs are included.
    ++fileSizeDialogCount();
    if (!informativeDialogsShown()) return;
    // The 32 shown is maxSizeInBytes divided by 1,048,576; change the two together.
    auto* box = new QMessageBox(QMessageBox::Warning, QString(), catalogueOf(context).fileSizeLimited(32),
                                QMessageBox::Ok, context);
    // The box deletes itself on closing, because open() returns at once and nothing here keeps the
    // pointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace gridlark
