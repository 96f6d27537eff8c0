#pragma once
// Turns the account links of the service's mails (address verification, password reset) into
// calls of the home screen's callbacks with their one-time token.
#include "platform/async.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

namespace gridlark {

class DeepLinkSource;

class DeepLinkHandler : public QObject {
    Q_OBJECT
public:
    using TokenCallback = std::function<void(const QString& token)>;

    DeepLinkHandler() = default;
    ~DeepLinkHandler() override;

    // The one handler of the process, made on first use.
    static DeepLinkHandler& instance();

    // Set by the home screen before it starts `initialize`; never cleared.
    TokenCallback onVerificationToken;
    TokenCallback onPasswordResetToken;

    // Handles the link that started the application, then listens to later links for the rest of
    // the handler's life. A second call does nothing; failures of the source are only logged.
    Task<void> initialize();

    void _handleUri(const QUrl& link);

    // The link as it may appear in a log: the token's value is taken out.
    static QString loggableLink(const QUrl& link);

private:
    std::shared_ptr<DeepLinkSource> source_;
};

}  // namespace gridlark
