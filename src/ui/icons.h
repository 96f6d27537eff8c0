#pragma once
// THE ICON SET OF EVERY SCREEN. Icons are drawn from the Material Design icon font, compiled
// into the application's resources (":/gridlark/icons/MaterialIcons-Regular.ttf"), so that no
// icon depends on the fonts installed on the user's machine. Never draw an icon from a text
// character.
//
//   button->setIcon(Icons::icon(IconRole::copy));                    // follows the palette's text colour
//   label->setPixmap(Icons::pixmap(IconRole::warning, 18, theme::warningColor()));
//
// A role the screens need and that is missing here is one line in GRIDLARK_ICON_ROLES: the
// role, the icon's code point and its name in the font (both listed in
// /usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss).
#include <QColor>
#include <QIcon>
#include <QList>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

#define GRIDLARK_ICON_ROLES(X)                          \
    X(add, 0xe145, "add")                               \
    X(addCircle, 0xe147, "add_circle")                  \
    X(addLink, 0xe178, "add_link")                      \
    X(administrator, 0xef3d, "admin_panel_settings")    \
    X(arrowBack, 0xe5c4, "arrow_back")                  \
    X(arrowDownward, 0xe5db, "arrow_downward")          \
    X(arrowDropDown, 0xe5c5, "arrow_drop_down")         \
    X(arrowForward, 0xe5c8, "arrow_forward")            \
    X(arrowUpward, 0xe5d8, "arrow_upward")              \
    X(attachFile, 0xe226, "attach_file")                \
    X(calendar, 0xe935, "calendar_today")               \
    X(check, 0xe5ca, "check")                           \
    X(checkBox, 0xe834, "check_box")                    \
    X(checkBoxBlank, 0xe835, "check_box_outline_blank") \
    X(checkCircle, 0xe86c, "check_circle")              \
    X(chevronLeft, 0xe5cb, "chevron_left")              \
    X(chevronRight, 0xe5cc, "chevron_right")            \
    X(circle, 0xef4a, "circle")                         \
    X(clear, 0xe14c, "clear")                           \
    X(close, 0xe5cd, "close")                           \
    X(cloud, 0xe2bd, "cloud")                           \
    X(cloudDone, 0xe2bf, "cloud_done")                  \
    X(cloudOff, 0xe2c1, "cloud_off")                    \
    X(cloudUpload, 0xe2c3, "cloud_upload")              \
    X(column, 0xe8ec, "view_column")                    \
    X(compact, 0xe42b, "view_compact")                  \
    X(copy, 0xe14d, "content_copy")                     \
    X(cropSquare, 0xe3c6, "crop_square")                \
    X(date, 0xe878, "event")                            \
    X(deleteBin, 0xe872, "delete")                      \
    X(deleteOutline, 0xe92e, "delete_outline")          \
    X(document, 0xe873, "description")                  \
    X(download, 0xf090, "download")                     \
    X(dragHandle, 0xe25d, "drag_handle")                \
    X(edit, 0xe3c9, "edit")                             \
    X(error, 0xe000, "error")                           \
    X(errorOutline, 0xe001, "error_outline")            \
    X(expandLess, 0xe5ce, "expand_less")                \
    X(expandMore, 0xe5cf, "expand_more")                \
    X(filter, 0xef4f, "filter_alt")                     \
    X(filterOff, 0xeb32, "filter_alt_off")              \
    X(folder, 0xe2c7, "folder")                         \
    X(function, 0xe24a, "functions")                    \
    X(globe, 0xe80b, "public")                          \
    X(help, 0xe887, "help")                             \
    X(helpOutline, 0xe8fd, "help_outline")              \
    X(highlightArea, 0xef52, "highlight_alt")           \
    X(history, 0xe889, "history")                       \
    X(image, 0xe3f4, "image")                           \
    X(info, 0xe88e, "info")                             \
    X(infoOutline, 0xe88f, "info_outline")              \
    X(key, 0xe73c, "key")                               \
    X(language, 0xe894, "language")                     \
    X(lineWeight, 0xe91a, "line_weight")                \
    X(link, 0xe157, "link")                             \
    X(linkOff, 0xe16f, "link_off")                      \
    X(list, 0xe896, "list")                             \
    X(location, 0xe55f, "place")                        \
    X(lock, 0xe897, "lock")                             \
    X(lockOutline, 0xe899, "lock_outline")              \
    X(logout, 0xe9ba, "logout")                         \
    X(mail, 0xe158, "mail")                             \
    X(map, 0xe55b, "map")                               \
    X(menu, 0xe5d2, "menu")                             \
    X(merge, 0xe252, "merge_type")                      \
    X(moreHorizontal, 0xe5d3, "more_horiz")             \
    X(moreVertical, 0xe5d4, "more_vert")                \
    X(notes, 0xe26c, "notes")                           \
    X(number, 0xe9ef, "tag")                            \
    X(openInNew, 0xe89e, "open_in_new")                 \
    X(palette, 0xe40a, "palette")                       \
    X(panHand, 0xe925, "pan_tool")                      \
    X(pdf, 0xe415, "picture_as_pdf")                    \
    X(people, 0xe7fb, "people")                         \
    X(peopleOutline, 0xe7fc, "people_outline")          \
    X(person, 0xe7fd, "person")                         \
    X(picture, 0xe410, "photo")                         \
    X(phone, 0xe0b0, "call")                            \
    X(pin, 0xf10d, "push_pin")                          \
    X(polyline, 0xebbb, "polyline")                     \
    X(quote, 0xe244, "format_quote")                    \
    X(redo, 0xe15a, "redo")                             \
    X(refresh, 0xe5d5, "refresh")                       \
    X(remove, 0xe15b, "remove")                         \
    X(reset, 0xf053, "restart_alt")                     \
    X(restore, 0xe8b3, "restore")                       \
    X(save, 0xe161, "save")                             \
    X(saveAs, 0xeb60, "save_as")                        \
    X(schedule, 0xe8b5, "schedule")                     \
    X(search, 0xe8b6, "search")                         \
    X(searchOff, 0xea76, "search_off")                  \
    X(security, 0xe32a, "security")                     \
    X(settings, 0xe8b8, "settings")                     \
    X(sms, 0xe625, "sms")                               \
    X(sort, 0xe164, "sort")                             \
    X(storage, 0xe1db, "storage")                       \
    X(sync, 0xe627, "sync")                             \
    X(table, 0xe265, "table_chart")                     \
    X(text, 0xe262, "text_fields")                      \
    X(undo, 0xe166, "undo")                             \
    X(upload, 0xf09b, "upload")                         \
    X(uploadFile, 0xe9fc, "upload_file")                \
    X(visibility, 0xe8f4, "visibility")                 \
    X(visibilityOff, 0xe8f5, "visibility_off")          \
    X(warning, 0xe002, "warning")

namespace gridlark {

enum class IconRole {
#define GRIDLARK_ICON_ENUM(role, codePoint, name) role,
    GRIDLARK_ICON_ROLES(GRIDLARK_ICON_ENUM)
#undef GRIDLARK_ICON_ENUM
};

class Icons {
public:
    // The resource the icons are drawn from.
    static QString fontResource();
    // Whether the bundled font opened and holds a glyph for every role.
    static bool available();

    // Drawn in the palette's text colour (greyed when disabled, highlighted text when selected),
    // so one icon suits light and dark rows.
    static QIcon icon(IconRole role);
    // Drawn in `color` in every mode but the disabled one, which is faded.
    static QIcon icon(IconRole role, const QColor& color);
    // `size` logical pixels square, for the device pixel ratio of the primary screen.
    static QPixmap pixmap(IconRole role, int size, const QColor& color);
    // The glyph's outline scaled into a square of `size` pixels at the origin, for widgets that
    // paint icons themselves. Empty when the font could not be read.
    static QPainterPath path(IconRole role, qreal size);

    static QString name(IconRole role);
    static char32_t codePoint(IconRole role);
    static QList<IconRole> allRoles();
};

}  // namespace gridlark
