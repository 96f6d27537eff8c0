/*
 * Turns a call's path and query into a full address. getUrl asks getBaseUrl for the origin, and
 * getBaseUrl passes the address setting through acceptableOrigin, falls back on defaultOrigin_ and
 * keeps the result in baseUrl_. Since that result is kept, setDefaultOrigin must run before the
 * first address is asked for, or after resetForTests. withQuery is a separate step on a finished
 * address.
 */
#include "store/back/impl/cloud/url_service.h"

#include "platform/preferences.h"
#include "platform/logger.h"

#include <QHostAddress>
#include <QStringList>
#include <QUrl>

namespace gridlark {

UrlService& UrlService::_instance() {
    static UrlService instance;
    return instance;
}

namespace {

bool isLoopbackHost(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

}  // namespace

std::optional<QString> UrlService::acceptableOrigin(const QString& text) {
    QString trimmed = text.trimmed();
    while (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || !url.path().isEmpty() ||
        url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    // Plain HTTP carries the bearer token in clear: only to this machine.
    if (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host())))
        return url.toString(QUrl::FullyEncoded);
    return std::nullopt;
}

QString UrlService::getBaseUrl() {
    // Once chosen, later changes of the setting or the default have no effect here.
    if (baseUrl_) return *baseUrl_;
    const auto setting = Preferences::getString(kAddressSetting);
    std::optional<QString> chosen;
    if (setting && !setting->trimmed().isEmpty()) {
        chosen = acceptableOrigin(*setting);
        // Only its scheme, host and port: anything else in it (user information, a path, a
        // text without scheme read as one) may hold a password, which the log must not.
        if (!chosen) {
            const QUrl refused(setting->trimmed());
            QString shown = refused.scheme() + QStringLiteral("://") + refused.host();
            if (refused.port() >= 0) shown += QLatin1Char(':') + QString::number(refused.port());
            Logger::error(QStringLiteral("Service address setting refused: ") + shown);
        }
    }
    // Reached with an unset, blank or refused setting. The default does not pass through
    // acceptableOrigin, so whoever sets it must give a bare origin without a trailing "/".
    if (!chosen) chosen = defaultOrigin_;
    baseUrl_ = chosen;
    return *baseUrl_;
}

QString UrlService::getUrl(const QString& path) {
    // One leading "/" is dropped, so "/users" and "users" both end in "/v1/users".
    const QString rest = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    return getBaseUrl() + QLatin1Char('/') + version + QLatin1Char('/') + rest;
}

QString UrlService::encodeComponent(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// The address must not have a query yet, since "?" is added whenever there are pairs. The pairs
// page=0 and filter="a&b" give "?page=0&filter=a%26b"; order and repeated keys are kept.
QString UrlService::withQuery(const QString& url, const QList<QPair<QString, QString>>& query) {
    if (query.isEmpty()) return url;
    QStringList pairs;
    pairs.reserve(query.size());
    for (const auto& [key, value] : query) pairs << encodeComponent(key) + QLatin1Char('=') + encodeComponent(value);
    return url + QLatin1Char('?') + pairs.join(QLatin1Char('&'));
}

}  // namespace gridlark
