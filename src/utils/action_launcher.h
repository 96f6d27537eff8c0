#pragma once
#include "platform/async.h"
#include "model/sheet.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <optional>

class QObject;

namespace gridlark {

class AppLocalizations;

// Runs a row action: turns a cell value into a phone call, e-mail, SMS or map search address
// and hands it to the system through the platform's URL launcher.
//
// Computing a virtual column's value for one row (so that an action can use it) needs the
// open store and the expression evaluator; it is added beside them, not here.
class ActionLauncher {
public:
    // The map service that addresses are searched with.
    static constexpr const char* kMapSearchAddress = "https://www.google.com/maps/search/";

    // The address for the action, or nothing when the value is blank. The value is trimmed and
    // percent-encoded, so it cannot add parameters or a fragment of its own.
    static std::optional<QUrl> buildUri(ActionType type, const QString& value);

    // The action's name in the catalogue's language.
    static QString labelFor(ActionType type, const AppLocalizations& localizations);

    // Opens the action's address. The result is the message to show in a red snack bar for
    // 3 s: the column is empty for this row (named by its label, else its code), or no
    // application took the address. Nothing when it launched, or when `context` (the screen)
    // was given and is gone by then. Texts come from the catalogue above `context` (English
    // without one).
    static Task<std::optional<QString>> launch(ActionDescriptor action, std::optional<QString> columnLabel,
                                               QPointer<QObject> context, QString value);
};

}  // namespace gridlark
