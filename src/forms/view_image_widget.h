#pragma once
// The thumbnail of a stored picture, as high as it is given; when enabled a tap opens the
// full picture in the file viewer.
#include "platform/async.h"
#include "model/custom_file_state.h"

#include <QWidget>
#include <memory>

namespace gridlark {

class FittedPictureLabel;
class FrontStore;

class ViewImageWidget : public QWidget {
    Q_OBJECT
public:
    ViewImageWidget(std::shared_ptr<FrontStore> store, int size, CustomFileState state, bool enabled,
                    QWidget* parent = nullptr);

    // A new state from the owner replaces the one shown only when its value differs.
    void setState(CustomFileState state);
    const CustomFileState& imageState() const { return imageState_; }
    // "picture", "loading" or "empty".
    QString shown() const { return shown_; }
    // Opens the viewer on the full stored picture (what a tap does when enabled).
    void openViewer();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void rebuild();
    Task<void> load(QString value);

    std::shared_ptr<FrontStore> store_;
    int size_;
    CustomFileState imageState_;
    bool enabled_;
    FittedPictureLabel* picture_;
    QString shown_;
    quint64 generation_ = 0;
};

}  // namespace gridlark
