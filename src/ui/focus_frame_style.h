#pragma once
// The application's widget style: Fusion, with the keyboard focus drawn on the buttons it leaves
// bare. Fusion shows a focused push button through its raised panel; a flat one (the links of the
// sign-in dialog, a snack bar's action, a section header) has no panel, so Tab reached it without
// any mark.
class QStyle;

namespace gridlark {

// A new Fusion style that draws a focus ring on flat push buttons; the caller owns it.
QStyle* createApplicationStyle();

// Sets it as the application's style (once; later calls do nothing).
void installApplicationStyle();

}  // namespace gridlark
