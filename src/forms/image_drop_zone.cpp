/*
 * Accepts files dragged from the desktop and passes their contents to a callback. The child and an
 * upload face share one layout, and setDragging shows one while hiding the other. Entering with
 * URLs turns the face on; leaving or dropping turns it off. A drop reads its local files into a
 * list, which deliver then hands over item by item.
 */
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

namespace {
constexpr int kZoneWidth = 200;
constexpr int kZoneMargin = 20;
// The frame's line while nothing is dragged over it, inside the zone's fixed size.
constexpr int kFrameLine = 1;
}  // namespace

// Margin and line count on both sides: 2 * (20 + 1) = 42, so a zone 200 high leaves 158 by 158.
QSize ImageDropZone::childRoom(int height) {
    const int inset = 2 * (kZoneMargin + kFrameLine);
    return {kZoneWidth - inset, height - inset};
}

ImageDropZone::ImageDropZone(QWidget* child, std::function<void(QByteArray)> onDrop, int height, QWidget* parent)
    : QFrame(parent), onDrop_(std::move(onDrop)), child_(child) {
    setObjectName(QStringLiteral("imageDropZone"));
    setAcceptDrops(true);
    setFixedSize(kZoneWidth, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kZoneMargin, kZoneMargin, kZoneMargin, kZoneMargin);
    // The child is optional, so each use of it is guarded.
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
    // Applies the resting style and shows the child, so the zone starts in the same state a
    // finished drag leaves.
    setDragging(false);
}

void ImageDropZone::setDragging(bool dragging) {
    dragging_ = dragging;
    if (dragging) {
        // The object name limits the style to the zone; its labels are frames too and would
        // otherwise be open to the border.
        setStyleSheet(QStringLiteral("#imageDropZone { border: 2px solid %1; background: %1; }")
                          .arg(palette().color(QPalette::Highlight).name()));
        if (child_) child_->hide();
        dragFace_->show();
    } else {
        setStyleSheet(
            QStringLiteral("#imageDropZone { border: %1px solid #EEEEEE; background: transparent; }").arg(kFrameLine));
        dragFace_->hide();
        if (child_) child_->show();
    }
}

void ImageDropZone::dragEnterEvent(QDragEnterEvent* event) {
    // A drag without URLs is not accepted here, so the zone keeps its resting look.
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
        // Remote URLs and files that cannot be opened are skipped without stopping the others.
        if (!url.isLocalFile()) continue;
        QFile file(url.toLocalFile());
        if (!file.open(QIODevice::ReadOnly)) continue;
        items.append(file.readAll());
    }
    event->acceptProposedAction();
    deliver(items);
}

// Public, so it resets the drag look itself for direct callers. An empty list calls nothing.
void ImageDropZone::deliver(const QList<QByteArray>& items) {
    setDragging(false);
    for (const QByteArray& bytes : items) {
        if (onDrop_) onDrop_(bytes);
    }
}

}  // namespace gridlark
