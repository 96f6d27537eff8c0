#pragma once
// A framed area, 200 px wide, onto which files are dropped from the desktop; each dropped file
// reaches the owner as bytes, one after the other.
#include <QByteArray>
#include <QFrame>
#include <functional>

class QLabel;
class QStackedLayout;

namespace gridlark {

class ImageDropZone : public QFrame {
    Q_OBJECT
public:
    ImageDropZone(QWidget* child, std::function<void(QByteArray)> onDrop, int height, QWidget* parent = nullptr);

    // The room left for the child inside the frame of a zone of that height.
    static QSize childRoom(int height);

    bool dragging() const { return dragging_; }
    // Hands the bytes of dropped items to the owner, in order (what a drop does).
    void deliver(const QList<QByteArray>& items);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setDragging(bool dragging);

    std::function<void(QByteArray)> onDrop_;
    QWidget* child_;
    QWidget* dragFace_;
    bool dragging_ = false;
};

}  // namespace gridlark
