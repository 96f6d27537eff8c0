/*
 * Receives deep links, the one that started the application first and later ones through signals,
 * and passes the token of a verification or password reset link to the matching callback. Every
 * link goes through _handleUri, which sorts it by host or path and drops unknown kinds and links
 * without a token. Links are logged only after their token value has been blanked.
 */
#include "store/back/impl/cloud/deep_link_handler.h"

#include "platform/deep_link_source.h"
#include "platform/logger.h"

#include <QUrlQuery>
#include <exception>

namespace gridlark {

namespace {
const QString kToken = QStringLiteral("token");
const QString kVerify = QStringLiteral("verify");
const QString kResetPassword = QStringLiteral("reset-password");

// The kind may stand as the host or as the whole path: for "verify", the host "verify" and the
// paths "verify" and "/verify" match, while "/verify/" and "/a/verify" do not.
bool names(const QUrl& link, const QString& kind) {
    const QString path = link.path(QUrl::FullyDecoded);
    return link.host() == kind || path == kind || path == QLatin1Char('/') + kind;
}

// Encoded so that control characters of a hostile link cannot forge log lines.
QUrlQuery withoutToken(const QUrl& link) {
    QUrlQuery query(link);
    if (query.hasQueryItem(kToken)) {
        // Removes every token item and adds a single empty one, so the log still shows that a
        // token was present.
        query.removeAllQueryItems(kToken);
        query.addQueryItem(kToken, QString());
    }
    return query;
}
}  // namespace

DeepLinkHandler::~DeepLinkHandler() = default;

DeepLinkHandler& DeepLinkHandler::instance() {
    static DeepLinkHandler* handler = new DeepLinkHandler();  // lives as long as the process
    return *handler;
}

QString DeepLinkHandler::loggableLink(const QUrl& link) {
    QUrl copy(link);
    if (copy.hasQuery()) copy.setQuery(withoutToken(link));
    // User info and fragment are dropped whole, as either could carry something secret.
    copy.setUserInfo(QString());
    copy.setFragment(QString());
    return copy.toString(QUrl::FullyEncoded);
}

Task<void> DeepLinkHandler::initialize() {
    // The field is set before the first await, so a second call returns at once even while the
    // first is still waiting, and the signals are connected once.
    if (source_) co_return;
    source_ = deepLinkSource();
    // Kept alive by a local while suspended, whatever happens to the handler's field.
    const std::shared_ptr<DeepLinkSource> source = source_;
    // Handling the start-up link sits inside the guard too: a callback that throws must not keep
    // the later links from being listened to.
    try {
        auto task = source->initialLink();
        const std::optional<QUrl> initial = co_await std::move(task);
        if (initial) {
            Logger::debug(QStringLiteral("DeepLinkHandler: Initial link: ") + loggableLink(*initial));
            _handleUri(*initial);
        }
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("DeepLinkHandler: Error getting initial link: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        Logger::debug(QStringLiteral("DeepLinkHandler: Error getting initial link: unknown error"));
    }
    // The source_ field keeps the source alive after this coroutine ends, and with it these
    // connections; passing this as context ends them with the handler.
    connect(source.get(), &DeepLinkSource::linkReceived, this, [this](const QUrl& link) {
        Logger::debug(QStringLiteral("DeepLinkHandler: Received link: ") + loggableLink(link));
        _handleUri(link);
    });
    connect(source.get(), &DeepLinkSource::linkError, this, [](const QString& error) {
        Logger::debug(QStringLiteral("DeepLinkHandler: Link stream error: ") + error);
    });
}

void DeepLinkHandler::_handleUri(const QUrl& link) {
    Logger::debug(QStringLiteral("DeepLinkHandler: Handling URI: ") + loggableLink(link));
    Logger::debug(QStringLiteral("DeepLinkHandler: Host: ") + link.host(QUrl::FullyEncoded) +
                  QStringLiteral(", Path: ") + link.path(QUrl::FullyEncoded));
    Logger::debug(QStringLiteral("DeepLinkHandler: Query params: ") + withoutToken(link).query(QUrl::FullyEncoded));

    const QUrlQuery query(link);
    // Percent-encoding is undone, so "a%2Bb" arrives as "a+b". A missing item yields an empty
    // string, which makes an absent and a blank token the same case below.
    const QString token = query.queryItemValue(kToken, QUrl::FullyDecoded);

    const bool verification = names(link, kVerify);
    // Verification wins when both match, as with host "verify" and path "/reset-password".
    const bool reset = !verification && names(link, kResetPassword);
    if (!verification && !reset) {
        Logger::debug(QStringLiteral("DeepLinkHandler: Unknown deep link type"));
        return;
    }
    if (verification) {
        if (token.isEmpty()) {
            Logger::debug(QStringLiteral("DeepLinkHandler: No token in verification link"));
            return;
        }
        Logger::debug(QStringLiteral("DeepLinkHandler: Found verification token"));
        // With no callback set, the token is dropped and not kept for later.
        if (onVerificationToken) onVerificationToken(token);
        return;
    }
    if (token.isEmpty()) {
        Logger::debug(QStringLiteral("DeepLinkHandler: No token in password reset link"));
        return;
    }
    Logger::debug(QStringLiteral("DeepLinkHandler: Found password reset token"));
    if (onPasswordResetToken) onPasswordResetToken(token);
}

}  // namespace gridlark
