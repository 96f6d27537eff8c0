/*
 * Runs a live camera preview with a crop frame drawn over it, and turns one still picture into
 * JPEG bytes that close the page as its result. show fills the shared camera list before it builds
 * the page, because the constructor opens the first entry. openCamera and releaseCamera create and
 * destroy the session, camera, capture, preview and overlay as one set, so a null camera_ means
 * that none of them exists. Switching cameras and losing or regaining application focus go through
 * this pair. takePicture is a coroutine that waits for the saved file, crops it on a worker and
 * pops the page, and updateShutter mirrors the camera and busy state on the button.
 */
#include "locations/camera_page.h"

#include "l10n/app_localizations.h"
#include "platform/preferences.h"
#include "platform/worker.h"
#include "ui/icons.h"
#include "ui/snack_bar_host.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QCamera>
#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageCapture>
#include <QLabel>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace gridlark {

namespace {

// Falls back to the English texts when there is no widget or none of its surroundings supplies
// localizations, so callers can use the reference without a check.
const AppLocalizations& cameraLocOf(const QWidget* widget) {
    if (const AppLocalizations* found = widget ? AppLocalizations::of(widget) : nullptr) return *found;
    static const AppLocalizationsEn english;
    return english;
}

const QString kAspectKey = QStringLiteral("camera_aspect_ratio");

// Darkens what lies outside the crop frame and outlines the frame; takes no pointer input.
class FrameOverlay : public QWidget {
public:
    explicit FrameOverlay(QWidget* parent) : QWidget(parent) {
        // The overlay covers the whole preview, so without this it would take the mouse events
        // meant for what lies beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    double ratio = 16.0 / 9.0;

protected:
    void paintEvent(QPaintEvent*) override {
        const QSizeF box(size());
        // A preview that already has the ratio is left undarkened and without an outline.
        if (!needsCrop(box, ratio)) return;
        const QRectF frame = cropFrame(box, ratio);
        QPainter painter(this);
        QPainterPath path;
        // With the odd-even rule the area inside both rectangles counts as outside the path, so
        // the fill darkens the surroundings and leaves the frame clear.
        path.setFillRule(Qt::OddEvenFill);
        path.addRect(QRectF(QPointF(0, 0), box));
        path.addRect(frame);
        painter.fillPath(path, QColor(0, 0, 0, 0x8A));
        painter.setPen(QPen(QColor(255, 255, 255, 0xB3), 1));
        painter.drawRect(frame);
    }
};

}  // namespace

// One list for the whole process, handed out by reference so that initCameras can replace it. The
// page reads it for its first camera, for switching and for the menu.
QList<QCameraDevice>& cameras() {
    static QList<QCameraDevice> list;
    return list;
}

void initCameras() {
    cameras() = QMediaDevices::videoInputs();
    cameras() = QMediaDevices::videoInputs();
}

void logCameraError(const QString& code, const std::optional<QString>& message) {
    QString line = QStringLiteral("Error: ") + code;
    if (message) line += QStringLiteral("\nError Message: ") + *message;
    qDebug().noquote() << line;
}

CameraPage::CameraPage(QWidget* parent) : RoutePage(parent) {
    setObjectName(QStringLiteral("cameraPage"));
    const AppLocalizations& loc = cameraLocOf(parent);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* area = new QWidget(this);
    area->setObjectName(QStringLiteral("previewArea"));
    auto* areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    status_ = new QLabel(area);
    status_->setObjectName(QStringLiteral("cameraStatus"));
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    areaLayout->addWidget(status_, 1);
    column->addWidget(area, 1);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("cameraBar"));
    bar->setFixedHeight(92);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 16, 0);
    close_ = new QToolButton(bar);
    close_->setObjectName(QStringLiteral("cameraClose"));
    close_->setIcon(Icons::icon(IconRole::close, Qt::white));
    close_->setIconSize(QSize(32, 32));
    close_->setAutoRaise(true);
    close_->setToolTip(loc.cameraClose());
    connect(close_, &QToolButton::clicked, this, [this] { pop(); });
    row->addWidget(close_);
    row->addStretch();
    shutter_ = new QPushButton(bar);
    shutter_->setObjectName(QStringLiteral("shutter"));
    shutter_->setFixedSize(60, 60);
    shutter_->setToolTip(loc.cameraShutter());
    connect(shutter_, &QPushButton::clicked, this, [this] { spawn(takePicture()); });
    row->addWidget(shutter_);
    row->addStretch();
    options_ = new QToolButton(bar);
    options_->setObjectName(QStringLiteral("cameraOptions"));
    options_->setIcon(Icons::icon(IconRole::moreVertical, Qt::white));
    options_->setIconSize(QSize(32, 32));
    options_->setAutoRaise(true);
    options_->setToolTip(loc.cameraOptions());
    connect(options_, &QToolButton::clicked, this, [this] { showOptions(); });
    row->addWidget(options_);
    column->addWidget(bar);

    // Has to happen before openCamera below, which passes aspect_ on to the overlay. A missing or
    // unknown name leaves the default 16:9.
    if (const std::optional<QString> stored = Preferences::getString(kAspectKey))
        if (const std::optional<PhotoAspectRatio> ratio = photoAspectNamed(*stored)) aspect_ = *ratio;

    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (!camera_) return;
        if (state == Qt::ApplicationInactive) {
            // Copied before the release, which deletes the camera it is read from. If the
            // application becomes inactive again with no camera open, the early return keeps the
            // device remembered earlier.
            const QCameraDevice device = camera_->cameraDevice();
            releaseCamera();
            // Remembered on the status so that a resume opens the same camera again.
            status_->setProperty("device", QVariant::fromValue(device));
        }
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        const QVariant device = status_->property("device");
        if (state == Qt::ApplicationActive && !camera_ && device.isValid()) {
            // Cleared before opening, so one remembered device leads to one reopening. The camera_
            // test above keeps an activation from replacing a camera that is already open.
            status_->setProperty("device", QVariant());
            openCamera(device.value<QCameraDevice>());
        }
    });

    if (cameras().isEmpty()) {
        status_->setText(loc.cameraNone());
    } else {
        openCamera(cameras().first());
    }
    // Needed for the branch without cameras, where openCamera has not run and the button would
    // otherwise start enabled.
    updateShutter();
    setFocusPolicy(Qt::StrongFocus);
}

// Releasing here is early enough for the status label and the shutter, which releaseCamera
// touches: as child widgets they are deleted later, by the base class destructor.
CameraPage::~CameraPage() { releaseCamera(); }

Task<std::optional<QByteArray>> CameraPage::show(QWidget* context) {
    initCameras();
    // The context is the parent during construction so that the constructor can find the
    // localizations through it; the page is then detached before it is pushed as a route.
    auto* page = new CameraPage(context);
    page->setParent(nullptr);
    const QVariant result = co_await pushRoute(context, page);
    // A picture is popped as a byte array, so a result of another type means the page was left
    // without one.
    if (result.typeId() != QMetaType::QByteArray) co_return std::nullopt;
    co_return result.toByteArray();
}

// isVisible is also false while the page itself is not on screen, so the missing camera is tested
// separately to keep the message readable then.
QString CameraPage::statusText() const { return status_->isVisible() || !camera_ ? status_->text() : QString(); }

void CameraPage::openCamera(const QCameraDevice& device) {
    // Drops the previous set first, so opening another camera never leaves two sets alive.
    releaseCamera();
    session_ = new QMediaCaptureSession(this);
    camera_ = new QCamera(device, this);
    capture_ = new QImageCapture(this);
    capture_->setFileFormat(QImageCapture::JPEG);
    capture_->setQuality(QImageCapture::VeryHighQuality);
    session_->setCamera(camera_);
    session_->setImageCapture(capture_);
    preview_ = new QVideoWidget(status_->parentWidget());
    preview_->setObjectName(QStringLiteral("cameraPreview"));
    preview_->setAspectRatioMode(Qt::KeepAspectRatio);
    session_->setVideoOutput(preview_);
    // The preview goes into the layout above the status label, which is then hidden so that it
    // takes no room. The cast relies on the constructor having given this area a QVBoxLayout.
    static_cast<QVBoxLayout*>(status_->parentWidget()->layout())->insertWidget(0, preview_, 1);
    status_->hide();
    // As a child of the preview the overlay lies on top of the image and uses its coordinates.
    // overlay_ is declared as a plain QWidget because FrameOverlay is local to this source, and
    // the casts hold as long as this is the one place that fills it.
    overlay_ = new FrameOverlay(preview_);
    static_cast<FrameOverlay*>(overlay_)->ratio = photoAspect(aspect_).ratio;
    overlay_->setGeometry(preview_->rect());
    overlay_->show();
    connect(camera_, &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString& text) {
        if (error == QCamera::NoError) return;
        logCameraError(QStringLiteral("CameraError"), text.isEmpty() ? std::nullopt : std::optional<QString>(text));
        showInSnackBar(QStringLiteral("Error: CameraError") +
                       (text.isEmpty() ? QString() : QStringLiteral("\n") + text));
    });
    // The shutter follows the camera's own report of being active, not the call to start.
    connect(camera_, &QCamera::activeChanged, this, [this] { updateShutter(); });
    camera_->start();
    zoom_ = 1;
    updateShutter();
}

// Can be called repeatedly, since every pointer is null after the first pass and deleting null
// does nothing. The overlay must go before the preview: it is the preview's child, so the reverse
// order would delete it twice. The status label comes back to fill the space.
void CameraPage::releaseCamera() {
    if (camera_) camera_->stop();
    delete overlay_;
    overlay_ = nullptr;
    delete preview_;
    preview_ = nullptr;
    delete capture_;
    capture_ = nullptr;
    delete camera_;
    camera_ = nullptr;
    delete session_;
    session_ = nullptr;
    if (status_) status_->show();
    updateShutter();
}

void CameraPage::switchCamera() {
    if (cameras().size() < 2 || !camera_) return;
    // Goes from the first camera to the second, and from any other back to the first.
    const QCameraDevice next = camera_->cameraDevice() == cameras().first() ? cameras().at(1) : cameras().first();
    openCamera(next);
}

// Takes effect at once on the overlay and on the next crop, and stores the ratio's name so that
// the next page starts with it.
void CameraPage::setAspectRatio(PhotoAspectRatio ratio) {
    aspect_ = ratio;
    if (overlay_) {
        static_cast<FrameOverlay*>(overlay_)->ratio = photoAspect(ratio).ratio;
        overlay_->update();
    }
    Preferences::setString(kAspectKey, QString::fromLatin1(photoAspect(ratio).name));
}

void CameraPage::updateShutter() {
    if (!shutter_) return;
    // A picture in progress disables the button as well, which prevents a second capture from
    // starting. Busy is tested first for the disc colour, so it shows as transparent and not as
    // merely disabled.
    const bool enabled = camera_ && camera_->isActive() && !busy_;
    shutter_->setEnabled(enabled);
    const QString disc = busy_     ? QStringLiteral("transparent")
                         : enabled ? QStringLiteral("white")
                                   : QStringLiteral("rgba(255,255,255,98)");
    shutter_->setStyleSheet(QStringLiteral("QPushButton { border: 3px solid white; border-radius: 30px;"
                                           " background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5,"
                                           " stop:0 %1, stop:0.8 %1, stop:0.81 black, stop:1 black); }")
                                .arg(disc));
}

// The order is a contract with showOptions, which acts on positions: the switch entry if there are
// two cameras, then three flash modes, the torch and three ratios. A burning torch leaves all
// flash modes unticked. Without a camera the flash and torch entries are disabled, while the
// ratios can still be chosen.
QList<CameraPage::MenuItem> CameraPage::menuItems() const {
    const AppLocalizations& loc = cameraLocOf(this);
    QList<MenuItem> items;
    if (cameras().size() >= 2) items.append({loc.cameraSwitch(), true, false});
    const QCamera::FlashMode flash = camera_ ? camera_->flashMode() : QCamera::FlashOff;
    const bool torch = camera_ && camera_->torchMode() == QCamera::TorchOn;
    items.append({loc.cameraFlashOff(), camera_ != nullptr, camera_ && !torch && flash == QCamera::FlashOff});
    items.append({loc.cameraFlashAuto(), camera_ != nullptr, camera_ && !torch && flash == QCamera::FlashAuto});
    items.append({loc.cameraFlashOn(), camera_ != nullptr, camera_ && !torch && flash == QCamera::FlashOn});
    items.append({loc.cameraTorch(), camera_ != nullptr, torch});
    for (PhotoAspectRatio ratio : {PhotoAspectRatio::r16x9, PhotoAspectRatio::r4x3, PhotoAspectRatio::r1x1})
        items.append({loc.cameraAspectRatio(QString::fromLatin1(photoAspect(ratio).label)), true, ratio == aspect_});
    return items;
}

void CameraPage::showOptions() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("cameraMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QList<MenuItem> items = menuItems();
    int index = 0;
    const bool switching = cameras().size() >= 2;
    for (const MenuItem& item : items) {
        QAction* action = menu->addAction(item.text);
        action->setEnabled(item.enabled);
        action->setCheckable(true);
        action->setChecked(item.ticked);
        // Each action keeps its own copy of its position, since index moves on. With two cameras
        // 4:3 sits at 6; taking off the switch entry gives 5, which selects r4x3 below. With one
        // camera it sits at 5 already.
        const int at = index++;
        connect(action, &QAction::triggered, this, [this, at, switching] {
            int i = at;
            if (switching) {
                if (i == 0) {
                    switchCamera();
                    return;
                }
                --i;
            }
            if (i < 4) {
                if (!camera_) return;
                // Choosing a flash mode also turns the torch off, while choosing the torch leaves
                // the flash mode as it was.
                camera_->setTorchMode(i == 3 ? QCamera::TorchOn : QCamera::TorchOff);
                if (i < 3)
                    camera_->setFlashMode(i == 0 ? QCamera::FlashOff : i == 1 ? QCamera::FlashAuto : QCamera::FlashOn);
                return;
            }
            setAspectRatio(i == 4 ? PhotoAspectRatio::r16x9 : i == 5 ? PhotoAspectRatio::r4x3 : PhotoAspectRatio::r1x1);
        });
        // Separators follow the switch entry and the torch. They are not counted in index, so they
        // do not shift the positions.
        if ((switching && at == 0) || (switching ? at == 4 : at == 3)) menu->addSeparator();
    }
    // The bar sits at the bottom of the page, so the menu is raised by its own height to open
    // above the button.
    menu->popup(options_->mapToGlobal(QPoint(0, -menu->sizeHint().height())));
}

void CameraPage::showInSnackBar(const QString& text) {
    // Without a host around the page the message is dropped silently.
    if (SnackBarHost* host = SnackBarHost::of(this))
        host->showMessage(text, SnackBarKind::plain, std::chrono::milliseconds(4000));
}

Task<void> CameraPage::takePicture() {
    // The page can be deleted while this coroutine is suspended, so self is checked after the
    // waits before any member is touched.
    QPointer<CameraPage> self(this);
    if (!camera_ || !capture_ || !capture_->isReadyForCapture()) {
        // A camera that is merely not ready yet ends the attempt without a message.
        if (!camera_) showInSnackBar(cameraLocOf(this).cameraSelectFirst());
        co_return;
    }
    busy_ = true;
    updateShutter();
    std::optional<QByteArray> result;
    try {
        // The directory and the photo in it are removed when this block is left, so the file is
        // read into memory before that.
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/photo.jpg");
        // Shared with the signal handlers, which can thus write their answer safely whatever has
        // become of this coroutine's frame.
        auto saved = std::make_shared<std::optional<QString>>();
        auto failed = std::make_shared<std::optional<QString>>();
        QMetaObject::Connection ok =
            connect(capture_, &QImageCapture::imageSaved, this, [saved](int, const QString& file) { *saved = file; });
        QMetaObject::Connection ko =
            connect(capture_, &QImageCapture::errorOccurred, this,
                    [failed](int, QImageCapture::Error, const QString& text) { *failed = text; });
        capture_->captureToFile(path);
        // Polls for either answer, for at most 750 x 20 ms = 15 seconds of waiting. If neither
        // arrives, the result stays empty and the page remains open with the shutter released
        // again.
        for (int i = 0; i < 750 && !*saved && !*failed && self; ++i) co_await sleepFor(std::chrono::milliseconds(20));
        if (!self) co_return;
        disconnect(ok);
        disconnect(ko);
        if (*failed) {
            logCameraError(QStringLiteral("CaptureError"), **failed);
            showInSnackBar(QStringLiteral("Error: CaptureError\n") + **failed);
        } else if (*saved) {
            QFile file(**saved);
            if (!file.open(QIODevice::ReadOnly)) throw AppException(QStringLiteral("The photo could not be read"));
            const QByteArray photo = file.readAll();
            // Read once the file is saved, so a ratio chosen during the capture still counts. The
            // worker gets copies of the bytes and the ratio and never touches the page.
            const double ratio = photoAspect(aspect_).ratio;
            auto work = [photo, ratio] { return cropToAspectRatio(photo, ratio); };
            std::optional<QByteArray> cropped = co_await runOnWorker(work);
            // An empty answer means the photo already fits, and its original bytes are used
            // unchanged.
            result = cropped ? *cropped : photo;
        }
    } catch (const std::exception& error) {
        Logger::error(error);
        result.reset();
        if (self) showInSnackBar(QStringLiteral("Error: ") + errorText(error));
    }
    // Covers a page that was deleted while the worker was cropping. Otherwise the shutter is
    // released on success and failure alike, and the page closes when there is a picture.
    if (!self) co_return;
    busy_ = false;
    updateShutter();
    if (result) pop(*result);
}

void CameraPage::resizeEvent(QResizeEvent* event) {
    RoutePage::resizeEvent(event);
    // The overlay is in no layout, so it has to be fitted to the preview by hand.
    if (overlay_ && preview_) overlay_->setGeometry(preview_->rect());
}

}  // namespace gridlark
