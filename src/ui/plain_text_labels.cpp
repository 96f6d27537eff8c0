#include "ui/plain_text_labels.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>

namespace gridlark {

namespace {

class PlainTextLabels : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Every event of the application passes here: anything but a widget's first polish
        // leaves at once. A label is polished before it is first shown or measured.
        if (event->type() != QEvent::Polish) return false;
        if (auto* label = qobject_cast<QLabel*>(watched); label && label->textFormat() == Qt::AutoText)
            label->setTextFormat(Qt::PlainText);
        return false;
    }
};

}  // namespace

void installPlainTextLabels() {
    static PlainTextLabels* rule = nullptr;
    if (rule || !qApp) return;
    rule = new PlainTextLabels(qApp);
    qApp->installEventFilter(rule);
}

}  // namespace gridlark
