#include "ui/accessible_names.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>

namespace gridlark {

namespace {

// Marks a name that came from the tooltip, so that a later tooltip replaces it while a name set
// on purpose is never touched.
constexpr const char* kNameFromTip = "gridlarkNameFromTip";

class ButtonNamer : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Every event of the application passes here: anything but these two leaves at once.
        if (event->type() != QEvent::ToolTipChange && event->type() != QEvent::Polish) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !button->text().isEmpty()) return false;
        const bool fromTip = button->property(kNameFromTip).toBool();
        if (!button->accessibleName().isEmpty() && !fromTip) return false;
        if (button->accessibleName() != button->toolTip()) {
            button->setAccessibleName(button->toolTip());
            button->setProperty(kNameFromTip, true);
        }
        return false;
    }
};

}  // namespace

void installAccessibleButtonNames() {
    static ButtonNamer* namer = nullptr;
    if (namer || !qApp) return;
    namer = new ButtonNamer(qApp);
    qApp->installEventFilter(namer);
}

}  // namespace gridlark
