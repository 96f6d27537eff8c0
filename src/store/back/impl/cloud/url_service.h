#pragma once
// Where the service lives and how the address of each call is composed. The origin is chosen
// once per process, from the "serviceAddress" setting when it names an acceptable origin, else the
// default origin.
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace gridlark {

class UrlService {
public:
    // The setting that names the service's origin ("https://host[:port]"; plain HTTP is taken only
    // for a loopback host).
    static inline const QString kAddressSetting = QStringLiteral("serviceAddress");
    static inline const QString kProductionOrigin = QStringLiteral("https://service.gridlark.app");
    // The local test service's, which the tests' entry makes the default.
    static inline const QString kLocalTestOrigin = QStringLiteral("http://127.0.0.1:8421");

    // The one instance, made at first use.
    static UrlService& _instance();

    UrlService(const UrlService&) = delete;
    UrlService& operator=(const UrlService&) = delete;

    // The origin (scheme, host, port; no trailing "/"), decided at the first call and kept.
    QString getBaseUrl();
    // The base address, "/", the interface version, "/" and the path without its first "/".
    QString getUrl(const QString& path);

    const QString version = QStringLiteral("v1");

    // The address with "?" and the pairs joined by "&", keys and values percent-encoded as URI
    // components (numbers and "true"/"false" come out unchanged). No pairs: the address as is.
    static QString withQuery(const QString& url, const QList<QPair<QString, QString>>& query);
    static QString encodeComponent(const QString& text);

    // An origin the client may talk to, normalised without trailing "/"; none when the text is
    // not a bare origin, or asks for plain HTTP to a host other than this machine.
    static std::optional<QString> acceptableOrigin(const QString& text);

    // The origin taken without an acceptable setting: the production service's unless another
    // is set. Read at the next choice.
    void setDefaultOrigin(QString origin) { defaultOrigin_ = std::move(origin); }

    // Forgets the chosen origin so that a test can choose again.
    void resetForTests() { baseUrl_.reset(); }

private:
    UrlService() = default;
    std::optional<QString> baseUrl_;
    QString defaultOrigin_ = kProductionOrigin;
};

}  // namespace gridlark
