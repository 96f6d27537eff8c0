#pragma once
// A drop-down whose closed field shows its chosen text on one line, cut with an ellipsis when the
// field is too narrow for it (the style alone clips it mid-letter).
#include <QComboBox>

namespace gridlark {

class ElidingComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace gridlark
