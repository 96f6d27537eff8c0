#pragma once
// Colours shared by every screen.
#include <QColor>

namespace gridlark::theme {

inline QColor appbarColor() { return QColor::fromRgba(0xFFF57C00); }           // app bar background
inline QColor appbarTextColor() { return QColor(Qt::white); }                 // texts and icons on app bars
inline QColor topTextColor() { return QColor::fromRgba(0xFF424242); }         // texts of top bars and list headers
inline QColor topSeparatorColor() { return QColor::fromRgba(0xFFBDBDBD); }    // line under top bars
inline QColor topBackgroundColor() { return QColor::fromRgba(0xFFF5F5F5); }   // background of top bars
inline QColor topUnderlineColor() { return QColor::fromRgba(0xFFF57C00); }    // underline of selectors and list titles
inline QColor hightLightColor() { return topUnderlineColor(); }
inline QColor scaffoldBackgroundColor() { return QColor::fromRgba(0xFFEEEEEE); }  // page backgrounds
inline QColor dialogBackgroundColor() { return QColor::fromRgba(0xFFFAFAFA); }    // dialogs and date pickers
inline QColor itemBackgroundColor() { return QColor::fromRgba(0xFF7B1FA2); }      // default accent stripe of list items
inline QColor errorTextColor() { return QColor(Qt::red); }

}  // namespace gridlark::theme
