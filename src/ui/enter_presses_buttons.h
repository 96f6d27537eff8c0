#pragma once
// Enter and Return on a focused push or tool button press it, as Space does: desktop users expect
// the key that confirms to act on what has the focus (a tool button of the app bar, a card of the
// home screen), not only in dialogs. Check boxes and radio buttons keep Space alone, so that Enter
// on them still confirms their dialog.
class QObject;

namespace gridlark {

// Installs the rule for every window of the application (once; later calls do nothing).
void installEnterPressesButtons(QObject* application);

}  // namespace gridlark
