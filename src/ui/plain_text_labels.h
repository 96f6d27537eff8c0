#pragma once
// A label left on automatic text format lays out any text that looks like markup as rich text:
// a spreadsheet, sheet, view or user name written as "<h1>x</h1>" came out as a heading, and one
// written as an image tag made the label read a file of this machine. Once installed, every label
// left on automatic format (tooltips and message boxes included, which are labels) shows its
// text exactly as written; a label whose markup is the program's own asks for Qt::RichText
// itself, and escapes whatever text of others it carries.

namespace gridlark {

// Installs the rule on the application, once; later calls do nothing.
void installPlainTextLabels();

}  // namespace gridlark
