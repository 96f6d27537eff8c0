#pragma once
// A one-line label that shortens its text with "…" to the width it is given and shows the
// whole text as its tooltip while it is shortened.
#include <QLabel>
#include <QString>

namespace gridlark {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    bool isElided() const { return elided_; }
    QSize minimumSizeHint() const override;
    // The whole text's width, whatever is shown now: under a policy that reads it, the label
    // asks for its whole text and is shortened only when its row cannot give that.
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refit();

    QString full_;
    bool elided_ = false;
};

}  // namespace gridlark
