#pragma once
#include <QColor>
#include <QFrame>
#include <optional>

namespace gridlark {

// The frame of one row of a list: 2 px above and below, a white box with a 1 px 0xFFE0E0E0
// border whose right-hand corners are rounded (radius 6), and inside it a 3 px stripe in the
// accent colour (left corners rounded, radius 4) followed by the row itself, as high as it.
class ListItemWidget : public QFrame {
    Q_OBJECT
public:
    ListItemWidget(QWidget* child, const QColor& accent, QWidget* parent = nullptr);
    QWidget* child() const { return child_; }
    QColor accent() const { return accent_; }

private:
    QWidget* child_;
    QColor accent_;
};

class ListUtils {
public:
    // The list-row frame around `child`; without an accent, the theme's item colour.
    static ListItemWidget* getItem(QWidget* child, std::optional<QColor> accent = std::nullopt);
};

}  // namespace gridlark
