/*
 * Shows a stored picture as a thumbnail with three displays: empty without a value, a wait mark
 * while a file loads, the picture once the state holds bytes. rebuild() chooses among them from
 * imageState_; for a value without bytes it schedules load(), which puts bytes into imageState_
 * and calls rebuild() again. The generation count and the checks after the await keep a late load
 * from replacing a newer state.
 */
#include "forms/view_image_widget.h"

#include "forms/custom_file_widget.h"
#include "forms/custom_image_form_field.h"
#include "forms/fitted_picture.h"
#include "forms/forms_support.h"

#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace gridlark {

ViewImageWidget::ViewImageWidget(std::shared_ptr<FrontStore> store, int size, CustomFileState state, bool enabled,
                                 QWidget* parent)
    : QWidget(parent), store_(std::move(store)), size_(size), imageState_(std::move(state)), enabled_(enabled) {
    setObjectName(QStringLiteral("viewImageWidget"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    picture_ = new FittedPictureLabel(this);
    picture_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(picture_);
    setFixedHeight(size_);
    rebuild();
}

void ViewImageWidget::setState(CustomFileState state) {
    // A null value counts as the empty string, and bytes are not compared: a state with the same
    // value keeps the thumbnail already loaded.
    if (state.value.value_or(QString()) == imageState_.value.value_or(QString())) return;
    imageState_ = std::move(state);
    rebuild();
}

void ViewImageWidget::rebuild() {
    setCursor(Qt::ArrowCursor);
    if (imageState_.bytes) {
        QImage image;
        image.loadFromData(*imageState_.bytes);
        picture_->setImage(image, size_);
        picture_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        shown_ = QStringLiteral("picture");
        if (enabled_) setCursor(Qt::PointingHandCursor);
        return;
    }
    picture_->setImage(QImage(), size_);
    const QString value = imageState_.value.value_or(QString());
    if (value.isEmpty()) {
        picture_->clear();
        shown_ = QStringLiteral("empty");
        return;
    }
    // A small wait mark while the thumbnail loads, right after this build.
    picture_->setText(QStringLiteral("…"));
    picture_->setAlignment(Qt::AlignCenter);
    shown_ = QStringLiteral("loading");
    const quint64 generation = ++generation_;
    // Runs from the event loop; a rebuild that starts another load in between raises the count,
    // and this one then loads nothing.
    QTimer::singleShot(0, this, [this, value, generation] {
        if (generation == generation_) spawn(load(value));
    });
}

Task<void> ViewImageWidget::load(QString value) {
    QPointer<ViewImageWidget> self(this);
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await loadStoredFile(store_, value, true, true);
    } catch (...) {
        bytes.reset();
    }
    // After the wait the widget may be gone, so self is tested before the members are read;
    // another value or bytes set meanwhile win over this result.
    if (!self || imageState_.value.value_or(QString()) != value || imageState_.bytes) co_return;
    // Both outcomes carry bytes, so the next rebuild() takes its picture branch and a failed load
    // does not start another.
    imageState_ =
        bytes ? CustomFileState(false, value, *bytes) : CustomFileState(false, std::nullopt, imageNotFoundBytes());
    rebuild();
}

void ViewImageWidget::openViewer() {
    // The viewer loads the whole picture, not the thumbnail shown here.
    spawn(CustomFileViewerState::loadPage(QPointer<QWidget>(this),
                                          CustomFileState(false, imageState_.value, std::nullopt), store_));
}

void ViewImageWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (enabled_ && imageState_.bytes && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint())) {
        openViewer();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

}  // namespace gridlark
