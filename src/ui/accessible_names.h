#pragma once
// Icon buttons say what they do in their tooltip, but assistive tools read a control's name, which
// the toolkit takes from a button's text alone: an icon button was announced as a nameless
// "button". Once installed, a button without text whose name was not set takes its tooltip as its
// name, and follows it when the tooltip changes.

namespace gridlark {

// Installs the naming on the application, once; later calls do nothing.
void installAccessibleButtonNames();

}  // namespace gridlark
