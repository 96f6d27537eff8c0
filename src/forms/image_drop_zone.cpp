#include "forms/image_drop_zone.h"

#include "forms/form_field_frame.h"
#include "forms/forms_support.h"
#include "l10n/app_localizations.h"

#include <QDragEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

namespace gridlark {

ImageDropZone::ImageDropZone(QWidget* child, std::function<void(QByteArray)> onDrop, int height, QWidget* parent)
    : QFrame(parent), onDrop_(std::move(onDrop)), child_(child) {
    setObjectName(QStringLiteral("imageDropZone"));
    setAcceptDrops(true);
    setFixedSize(200, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    if (child_) layout->addWidget(child_, 1, Qt::AlignCenter);
    dragFace_ = new QWidget(this);
    auto* face = new QVBoxLayout(dragFace_);
    auto* icon = new QLabel(dragFace_);
    icon->setPixmap(materialIcon(QStringLiteral("cloud_upload"), Qt::white, 48).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(catalogueOf(parent).formDropFileHere(), dragFace_);
    text->setStyleSheet(QStringLiteral("color: white;"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    face->addWidget(icon);
    face->addSpacing(8);
    face->addWidget(text);
    layout->addWidget(dragFace_, 1);
    dragFace_->hide();
    setDragging(false);
}

void ImageDropZone::setDragging(bool dragging) {
    dragging_ = dragging;
    if (dragging) {
        setStyleSheet(QStringLiteral("#imageDropZone { border: 2px solid %1; background: %1; }")
                          .arg(palette().color(QPalette::Highlight).name()));
        if (child_) child_->hide();
        dragFace_->show();
    } else {
        setStyleSheet(QStringLiteral("#imageDropZone { border: 1px solid #EEEEEE; background: transparent; }"));
        dragFace_->hide();
        if (child_) child_->show();
    }
}

void ImageDropZone::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        setDragging(true);
    }
}

void ImageDropZone::dragLeaveEvent(QDragLeaveEvent* event) {
    setDragging(false);
    QFrame::dragLeaveEvent(event);
}

void ImageDropZone::dropEvent(QDropEvent* event) {
    setDragging(false);
    QList<QByteArray> items;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        QFile file(url.toLocalFile());
        if (!file.open(QIODevice::ReadOnly)) continue;
        items.append(file.readAll());
    }
    event->acceptProposedAction();
    deliver(items);
}

void ImageDropZone::deliver(const QList<QByteArray>& items) {
    setDragging(false);
    for (const QByteArray& bytes : items) {
        if (onDrop_) onDrop_(bytes);
    }
}

}  // namespace gridlark
