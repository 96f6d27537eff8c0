#pragma once
// A collapsed "Edit ID" line that opens into a small field for typing a row id by hand.
#include <QString>
#include <QWidget>
#include <functional>

class QLineEdit;
class QPushButton;
class QToolButton;

namespace gridlark::grid {

class UrlEditField : public QWidget {
    Q_OBJECT
public:
    UrlEditField(QString initialValue, std::function<void(QString)> onSubmit, QWidget* parent = nullptr);

    bool editing() const { return editing_; }
    QLineEdit* field() const { return controller_; }

private:
    void open();

    std::function<void(QString)> onSubmit_;
    bool editing_ = false;
    QPushButton* collapsed_;
    QLineEdit* controller_;
    QToolButton* check_;
};

}  // namespace gridlark::grid
