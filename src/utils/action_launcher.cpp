/*
 * Turns a cell value and an action type into an address, hands it to the system's URL launcher and
 * words the failure message when that does not work. launch() drives the rest: buildUri() yields
 * the address or nothing, catalogueFor() picks the language, and labelFor() names the action in
 * the message. An empty result from launch() means there is nothing to tell the user.
 */
#include "utils/action_launcher.h"

#include "l10n/app_localizations.h"
#include "platform/url_launcher.h"

namespace gridlark {

namespace {
// A value put into an address: every character outside the unreserved set is encoded, but
// "+" (international numbers) and "@" (e-mail addresses) are kept readable.
QString encoded(const QString& value, const QByteArray& keep = "+@") {
    return QString::fromLatin1(QUrl::toPercentEncoding(value, keep));
}

// The English fallback is static because a reference to it is returned.
const AppLocalizations& catalogueFor(const QObject* context) {
    static const AppLocalizationsEn english;
    const AppLocalizations* found = context ? AppLocalizations::of(context) : nullptr;
    return found ? *found : english;
}
}  // namespace

std::optional<QUrl> ActionLauncher::buildUri(ActionType type, const QString& value) {
    const QString v = value.trimmed();
    if (v.isEmpty()) return std::nullopt;
    QString text;
    switch (type) {
    case ActionType::phoneCall: text = QStringLiteral("tel:") + encoded(v); break;
    case ActionType::email: text = QStringLiteral("mailto:") + encoded(v); break;
    case ActionType::sms: text = QStringLiteral("sms:") + encoded(v); break;
    case ActionType::mapAddress:
        // Here "+" is encoded too, since a query may read it as a blank: "A+B" gives
        // "query=A%2BB".
        text = QLatin1String(kMapSearchAddress) + QStringLiteral("?api=1&query=") + encoded(v, {});
        break;
    }
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

QString ActionLauncher::labelFor(ActionType type, const AppLocalizations& localizations) {
    switch (type) {
    case ActionType::phoneCall: return localizations.actionPhoneCall();
    case ActionType::email: return localizations.actionEmail();
    case ActionType::sms: return localizations.actionSms();
    case ActionType::mapAddress: return localizations.actionMapAddress();
    }
    return {};
}

Task<std::optional<QString>> ActionLauncher::launch(ActionDescriptor action, std::optional<QString> columnLabel,
                                                    QPointer<QObject> context, QString value) {
    const bool hadContext = !context.isNull();
    std::optional<QString> message;
    std::optional<QUrl> uri = buildUri(action.type, value);
    if (!uri) {
        message = catalogueFor(context).actionColumnEmpty(columnLabel.value_or(action.column));
        co_return message;
    }
    const bool launched = urlLauncher()->openExternal(*uri);
    // QPointer turns null once its object is destroyed, so the earlier hadContext tells a screen
    // that has gone from one never given; the latter case still gets its failure message, in
    // English.
    if (launched || (hadContext && context.isNull())) co_return message;
    const AppLocalizations& catalogue = catalogueFor(context);
    message = catalogue.actionCannotLaunch(labelFor(action.type, catalogue));
    co_return message;
}

}  // namespace gridlark
