/*
 * Shows a document held as bytes or as the name of a stored file, and lets a form field choose,
 * drop, replace or clear one. The field keeps the current state and rebuilds its content on each
 * change; that content embeds a link widget whose button spawns loadPage(). loadPage() obtains the
 * bytes, detects their type and then opens a dialog, a map or the system's application through a
 * temporary file. These steps are coroutines during which widgets may be destroyed, so widgets are
 * held through QPointer and checked after each wait. Temporary files stay behind after opening and
 * are removed by a separate cleanup.
 */
#include "forms/custom_file_widget.h"

#include "forms/elided_label.h"
#include "forms/file_kind.h"
#include "forms/forms_support.h"
#include "forms/image_drop_zone.h"
#include "l10n/app_localizations.h"
#include "platform/url_launcher.h"
#include "platform/logger.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <chrono>

namespace gridlark {

namespace {

// A picture that opens fitted to the view, cannot be made smaller than that, and has no upper
// zoom limit.
class ZoomableImageView : public QGraphicsView {
public:
    explicit ZoomableImageView(const QImage& image, QWidget* parent = nullptr) : QGraphicsView(parent) {
        setScene(new QGraphicsScene(this));
        // The scene owns the pixmap item and the view owns the scene, so item_ stays valid for as
        // long as the view does.
        item_ = scene()->addPixmap(QPixmap::fromImage(image));
        setDragMode(QGraphicsView::ScrollHandDrag);
        setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    }

protected:
    // The fit is computed here and not in the constructor because the viewport has its laid-out
    // size only once the view is shown. The resulting horizontal scale becomes the lower zoom
    // limit for wheelEvent().
    void showEvent(QShowEvent* event) override {
        QGraphicsView::showEvent(event);
        fitInView(item_, Qt::KeepAspectRatio);
        fitScale_ = transform().m11();
    }
    void wheelEvent(QWheelEvent* event) override {
        const double factor = event->angleDelta().y() > 0 ? 1.15 : 1 / 1.15;
        const double next = transform().m11() * factor;
        // A step that would go below the fitted scale snaps back to the fit instead. With a fitted
        // scale of 0.5 and a current one of 0.55, one step out would give about 0.478, so the
        // picture is fitted again at 0.5.
        if (next < fitScale_) {
            fitInView(item_, Qt::KeepAspectRatio);
            return;
        }
        scale(factor, factor);
    }

private:
    QGraphicsPixmapItem* item_;
    double fitScale_ = 1;
};

void record(const QString& kind, const QString& text = {}) { CustomFileViewerState::lastShown() = {kind, text}; }

// The message is recorded even when the widget has gone; only the visible feedback depends on it.
void fail(QPointer<QWidget> context, const QString& text) {
    record(QStringLiteral("failure"), text);
    if (context) showFailure(context, text);
}

QDialog* textDialog(QWidget* parent, const QString& text) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("textViewerDialog"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(10, 10, 10, 10);
    auto* view = new QPlainTextEdit(dialog);
    view->setReadOnly(true);
    view->setPlainText(text);
    layout->addWidget(view);
    // The dialog stays 40 pixels inside the parent's window, up to 900 by 700: a window 800 wide
    // gives 760, one 1200 wide gives 900. Without a parent it is 700 by 500.
    dialog->resize(parent ? qMin(parent->window()->width() - 40, 900) : 700,
                   parent ? qMin(parent->window()->height() - 40, 700) : 500);
    return dialog;
}

QDialog* imageDialog(QWidget* parent, const QImage& image) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("imageViewerDialog"));
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ZoomableImageView(image, dialog));
    // Nine tenths of the window in both directions, so a window of 1000 by 800 gives 900 by 720.
    const QSize area = parent ? parent->window()->size() * 0.9 : QSize(900, 700);
    dialog->resize(area);
    return dialog;
}

}  // namespace

// Bytes count as a file even when they are empty, whereas an empty value does not. A state with
// neither, which is what clearFile() leaves, holds no file although the optional itself is set.
bool holdsFile(const std::optional<CustomFileState>& state) {
    return state && (state->bytes.has_value() || (state->value && !state->value->isEmpty()));
}

// One record for the whole process, returned by reference so that record() can overwrite it.
// Viewers running at the same time share it, and the last write stays.
CustomFileViewerState::Shown& CustomFileViewerState::lastShown() {
    static Shown shown;
    return shown;
}

QString CustomFileViewerState::systemAppFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QStringLiteral("/gridlark-app");
}

std::function<void()> CustomFileViewerState::_showProgress(QWidget* context) {
    auto* dialog = new QDialog(context ? context->window() : nullptr, Qt::FramelessWindowHint | Qt::Dialog);
    dialog->setModal(true);
    dialog->setObjectName(QStringLiteral("fileProgressDialog"));
    auto* layout = new QVBoxLayout(dialog);
    auto* bar = new QProgressBar(dialog);
    // An equal minimum and maximum make Qt show a busy indicator, as the loading reports no
    // progress.
    bar->setRange(0, 0);
    layout->addWidget(bar);
    dialog->show();
    // The dialog is a child of the context's window and may be destroyed with it during the load.
    // The weak pointer then makes the closer do nothing.
    QPointer<QDialog> alive(dialog);
    return [alive] {
        if (alive) {
            alive->close();
            alive->deleteLater();
        }
    };
}

// The parameters are taken by value because the coroutine outlives the call that spawned it, and
// the widget that supplied them may be destroyed at any wait.
Task<void> CustomFileViewerState::loadPage(QPointer<QWidget> context, CustomFileState state,
                                           std::shared_ptr<FrontStore> store, std::optional<PictureContext> picture,
                                           std::optional<PinColumn> mapPin, QList<SpotChange> pendingSpots) {
    Logger::debug(QStringLiteral("prepare file viewer initialContent ") +
                  (state.bytes ? QStringLiteral("true") : QStringLiteral("false")));
    co_await sleepFor(std::chrono::milliseconds(100));
    // Starts as an empty function so that the later paths can call it without asking whether a
    // dialog was opened. None is opened when the state already carries its bytes or the context
    // has gone.
    std::function<void()> closeProgress = [] {};
    if (!state.bytes && context) closeProgress = _showProgress(context);
    std::optional<QByteArray> bytes = state.bytes;
    if (!bytes) {
        try {
            const QString value = state.value.value_or(QString());
            if (!value.isEmpty()) {
                // The second load, with the last argument switched to true, is tried only when the
                // first returns nothing. An empty value skips both and ends in the "not loaded"
                // message below.
                bytes = co_await loadStoredFile(store, value, false);
                if (!bytes) bytes = co_await loadStoredFile(store, value, true);
            }
        } catch (...) {
            // A load that throws must still take down the modal progress dialog, which would
            // otherwise keep blocking the window. The exception then goes on to the caller.
            closeProgress();
            throw;
        }
    }
    // Closed before any message or viewer appears, so that the modal progress dialog does not
    // block it.
    closeProgress();
    const AppLocalizations& l = catalogueOf(context);
    if (!bytes) {
        fail(context, l.formDocumentNotLoaded());
        co_return;
    }
    const std::optional<DetectedFileType> type = detectFileType(*bytes);
    if (!type) {
        fail(context, l.formMimeTypeUnknown());
        co_return;
    }
    Logger::debug(QStringLiteral("file viewer info mimeType ") + type->mimeType + QStringLiteral(" extension ") +
                  type->extension);
    const QString& mime = type->mimeType;
    // The detected type for text is the bare word "text", compared as a whole, unlike the prefix
    // tests for pictures, video and audio.
    if (mime == QLatin1String("text")) {
        const QString text = decodeTextContent(*bytes);
        // Recorded before the dialog is awaited, so the record is there while the dialog is open
        // and also when informative dialogs are turned off.
        record(QStringLiteral("text"), text);
        if (context && informativeDialogsShown()) co_await awaitDialog(textDialog(context, text));
    } else if (mime == QLatin1String("application/pdf")) {
        record(QStringLiteral("pdf"));
        const QByteArray content = *bytes;
        const QString pdf = QStringLiteral("pdf");
        const bool opened = co_await openWithSystemApp(content, pdf, pdf);
        // A failed opening replaces the "pdf" record with "failure" and its message. If the
        // context has gone meanwhile, the "pdf" record stays and nothing is shown. Video and audio
        // behave the same way.
        if (!opened && context) fail(context, l.formErrorOpeningPdf());
    } else if (mime.startsWith(QLatin1String("image/"))) {
        // The map is tried only when the caller gave a picture context and the map seam is
        // installed. A result of true means the picture was shown there and ends the page; false
        // falls through to the zoomable dialog.
        if (picture && locationSeams().openPictureMap) {
            const PictureContext where = *picture;
            const QByteArray content = *bytes;
            const bool onMap =
                co_await locationSeams().openPictureMap(context, store, where, mapPin, pendingSpots, content);
            if (onMap) {
                record(QStringLiteral("map"));
                co_return;
            }
        }
        record(QStringLiteral("image"));
        QImage image;
        image.loadFromData(*bytes);
        if (context && informativeDialogsShown()) co_await awaitDialog(imageDialog(context, image));
    } else if (mime.startsWith(QLatin1String("video/"))) {
        record(QStringLiteral("video"));
        const QByteArray content = *bytes;
        const QString kind = QStringLiteral("video");
        // The file name needs an extension for the system to choose an application, so an empty
        // one becomes mp4 here and mp3 for audio.
        const QString extension = type->extension.isEmpty() ? QStringLiteral("mp4") : type->extension;
        const bool opened = co_await openWithSystemApp(content, kind, extension);
        if (!opened && context) fail(context, l.formErrorOpeningVideo());
    } else if (mime.startsWith(QLatin1String("audio/"))) {
        record(QStringLiteral("audio"));
        const QByteArray content = *bytes;
        const QString kind = QStringLiteral("audio");
        const QString extension = type->extension.isEmpty() ? QStringLiteral("mp3") : type->extension;
        const bool opened = co_await openWithSystemApp(content, kind, extension);
        if (!opened && context) fail(context, l.formErrorOpeningAudio());
    } else {
        fail(context, l.formDocumentNotSupported());
    }
}

// Failures inside are thrown as exceptions and turned into a logged false by the single handler at
// the end, so callers only test the result.
Task<bool> CustomFileViewerState::openWithSystemApp(QByteArray bytes, QString kind, QString extension) {
    try {
        const QString folder = systemAppFolder();
        if (!QDir().mkpath(folder)) throw std::runtime_error("cannot create the temporary folder");
        // A name made by exclusive creation: never another file's, even within one millisecond.
        const QString stem = kind + QLatin1Char('_') + QString::number(QDateTime::currentMSecsSinceEpoch());
        QFile file;
        // NewOnly makes open() fail when the name exists, and the next attempt adds a suffix:
        // video_1700000000000.mp4, then video_1700000000000_1.mp4, up to _999. A folder that
        // cannot be written to also uses up the attempts and is caught by the isOpen() test.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const QString name = attempt == 0 ? stem : stem + QLatin1Char('_') + QString::number(attempt);
            file.setFileName(folder + QLatin1Char('/') + name + QLatin1Char('.') + extension);
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) break;
        }
        if (!file.isOpen()) throw std::runtime_error("cannot create a temporary file");
        // A short write, for example on a full disk, counts as a failure, so a truncated file is
        // not handed over.
        if (file.write(bytes) != bytes.size()) throw std::runtime_error("cannot write the temporary file");
        // Closing flushes the buffered bytes, which must happen before another program reads the
        // file.
        file.close();
        // Handed to the system's handler directly: no command interpreter sees the path.
        if (!urlLauncher()->openExternal(QUrl::fromLocalFile(file.fileName())))
            throw std::runtime_error("no application opened the file");
        co_return true;
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("Error opening file with system app: ") + QString::fromUtf8(e.what()));
        co_return false;
    }
}

Task<void> CustomFileViewerState::cleanupOldSystemAppTempFiles() {
    try {
        const QDir folder(systemAppFolder());
        if (!folder.exists()) co_return;
        // 86400 seconds are one day. The age is judged by the last modification, and both times
        // are compared in UTC; a file exactly at the limit is kept.
        const QDateTime limit = QDateTime::currentDateTimeUtc().addSecs(-86400);
        for (const QFileInfo& info : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
            // The inner handler keeps one file that cannot be removed, perhaps still open in
            // another application, from stopping the cleanup of the rest.
            try {
                if (info.lastModified().toUTC() < limit && !QFile::remove(info.absoluteFilePath()))
                    throw std::runtime_error("cannot remove the file");
            } catch (const std::exception& e) {
                Logger::debug(QStringLiteral("skip temp cleanup for ") + info.absoluteFilePath() +
                              QStringLiteral(": ") + QString::fromUtf8(e.what()));
            }
        }
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("temp cleanup failed: ") + QString::fromUtf8(e.what()));
    }
}

CustomFileViewer::CustomFileViewer(CustomFileState state, std::shared_ptr<FrontStore> store, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), store_(std::move(store)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Without a file the widget shrinks to nothing and go_ stays null, so callers of goButton()
    // must expect a null pointer.
    if (!holdsFile(state_)) {
        setFixedSize(0, 0);
        return;
    }
    const AppLocalizations& l = catalogueOf(parent);
    // The whole text when the row has room for it, shortened with "…" when it has not (it was
    // cut to its least width, 40 pixels, even where the row had room).
    auto* text = new ElidedLabel(l.formViewDocument(), this);
    text->setObjectName(QStringLiteral("viewDocumentText"));
    text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    row->addWidget(text, 1);
    go_ = new QPushButton(this);
    go_->setObjectName(QStringLiteral("viewDocumentGo"));
    go_->setFlat(true);
    go_->setToolTip(l.formGoTo());
    go_->setIcon(materialIcon(QStringLiteral("open_in_new"), palette().color(QPalette::Highlight), 22));
    go_->setIconSize(QSize(22, 22));
    go_->setStyleSheet(QStringLiteral("padding: 4px 6px;"));
    row->addWidget(go_);
    // State and store are copied into the coroutine, so the load goes on if this link is
    // destroyed, as happens when the field rebuilds its content. The QPointer then reads as null
    // and dialogs and messages are skipped.
    connect(go_, &QPushButton::clicked, this,
            [this] { spawn(CustomFileViewerState::loadPage(QPointer<QWidget>(this), state_, store_)); });
}

CustomFileFormField::CustomFileFormField(std::function<void(std::optional<CustomFileState>)> onSaved,
                                         std::shared_ptr<FrontStore> store, std::optional<CustomFileState> initialValue,
                                         const QString& label, Options options, QWidget* parent)
    : FormFieldFrame(label, options.showIcons, parent),
      onSaved_(std::move(onSaved)),
      store_(std::move(store)),
      value_(std::move(initialValue)),
      options_(std::move(options)) {
    holder_ = new QWidget(this);
    holderLayout_ = new QVBoxLayout(holder_);
    holderLayout_->setContentsMargins(0, 0, 0, 0);
    setContent(holder_);
    const AppLocalizations& l = catalogueOf(parent);
    // Three layouts come from two options. With hideDecoration the label is hidden and
    // rebuildContent() puts the buttons below the content; otherwise showIcons adds them to the
    // frame. With neither set there are no buttons or drop zone, and the field only displays its
    // value.
    if (options_.hideDecoration) {
        setLabelShown(false);
    } else if (options_.showIcons) {
        QToolButton* upload =
            addButton(QStringLiteral("documentPick"), l.formSelectFile(), materialIcon(QStringLiteral("upload_file")));
        connect(upload, &QToolButton::clicked, this, [this] { spawn(chooseFile()); });
        QToolButton* clear =
            addButton(QStringLiteral("documentClear"), l.formClear(), materialIcon(QStringLiteral("clear")));
        connect(clear, &QToolButton::clicked, this, [this] { clearFile(); });
    }
    // Both callbacks read value_ when they are called, so they see the latest file without being
    // set again after a change.
    validator = [this]() -> std::optional<QString> {
        return options_.validator ? options_.validator(value_) : std::nullopt;
    };
    onSave = [this] {
        if (onSaved_) onSaved_(value_);
    };
    rebuildContent();
}

void CustomFileFormField::rebuildContent() {
    while (QLayoutItem* item = holderLayout_->takeAt(0)) {
        // Widgets are deleted later, not at once, because this can run inside the clicked signal
        // of the very Clear button being removed. The layout item is deleted directly, since
        // takeAt() hands over its ownership.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // Reset before building, because the branches below create these widgets only in some layouts
    // and the old pointers would otherwise refer to widgets about to be deleted.
    dropZone_ = nullptr;
    selectButton_ = nullptr;
    clearButton_ = nullptr;
    const AppLocalizations& l = catalogueOf(this);
    QWidget* content = value_ ? static_cast<QWidget*>(new CustomFileViewer(*value_, store_, holder_)) : nullptr;
    const bool interactive = options_.hideDecoration || options_.showIcons;
    if (interactive) {
        // A state can be present and still hold no file, for example after clearing. The viewer
        // made for it would have zero size, so it gives way to the hint that marks where to drop a
        // file.
        if (!holdsFile(value_)) {
            if (content) content->deleteLater();
            auto* drop = new QLabel(l.formDropFileHere(), holder_);
            drop->setAlignment(Qt::AlignCenter);
            drop->setWordWrap(true);
            content = drop;
        }
        dropZone_ = new ImageDropZone(
            content, [this](QByteArray bytes) { dropBytes(std::move(bytes)); }, 130, holder_);
        holderLayout_->addWidget(dropZone_, 0, options_.hideDecoration ? Qt::AlignHCenter : Qt::AlignLeft);
    } else if (content) {
        holderLayout_->addWidget(content, 0, Qt::AlignLeft);
    } else {
        holderLayout_->addSpacing(4);
    }
    if (options_.hideDecoration) {
        auto* buttons = new QWidget(holder_);
        auto* row = new QHBoxLayout(buttons);
        row->setContentsMargins(0, 8, 0, 0);
        row->addStretch(1);
        selectButton_ = new QPushButton(holdsFile(value_) ? l.formSelectAnotherFile() : l.formSelectFile(), buttons);
        selectButton_->setObjectName(QStringLiteral("documentPick"));
        connect(selectButton_, &QPushButton::clicked, this, [this] { spawn(chooseFile()); });
        row->addWidget(selectButton_);
        // Clear is offered only while there is a file; each change of value rebuilds the row,
        // which keeps the button and the caption beside it up to date.
        if (holdsFile(value_)) {
            clearButton_ = new QPushButton(l.formClear(), buttons);
            clearButton_->setObjectName(QStringLiteral("documentClear"));
            clearButton_->setStyleSheet(QStringLiteral("color: #C62828;"));
            connect(clearButton_, &QPushButton::clicked, this, [this] { clearFile(); });
            row->addWidget(clearButton_);
        }
        row->addStretch(1);
        holderLayout_->addWidget(buttons);
    }
}

// Files picked, dropped or cleared pass through here. The value is stored first, so that the
// rebuilt content, the slots of changed() and the saving callback see the new state. Without
// autoSubmit, saving waits for onSave.
void CustomFileFormField::setValue(std::optional<CustomFileState> value) {
    value_ = std::move(value);
    rebuildContent();
    emit changed();
    if (options_.autoSubmit && onSaved_) onSaved_(value_);
}

Task<void> CustomFileFormField::chooseFile() {
    // The field may be destroyed while the picker is open, so it is checked before being used
    // again. A cancelled pick returns no bytes and leaves the current value as it was.
    QPointer<CustomFileFormField> self(this);
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    std::optional<QByteArray> bytes = co_await pickFileForField(this, PickKind::file);
    if (!self || !bytes) co_return;
    // The new state carries bytes and no stored value, so the viewer shows the chosen file without
    // loading anything from the store.
    self->setValue(CustomFileState(true, std::nullopt, *bytes));
}

void CustomFileFormField::dropBytes(QByteArray bytes) {
    // A file of exactly maxSizeInBytes is accepted. A larger one is refused with a dialog, and the
    // current value stays.
    if (bytes.size() > maxSizeInBytes) {
        showFileSizeDialog(this);
        return;
    }
    setValue(CustomFileState(true, std::nullopt, std::move(bytes)));
}

// Stores a state with neither value nor bytes instead of an empty optional, so onSaved_ and the
// validator receive a state that is present but holds no file.
void CustomFileFormField::clearFile() { setValue(CustomFileState(true, std::nullopt, std::nullopt)); }

}  // namespace gridlark
