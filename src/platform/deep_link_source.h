#pragma once
// Where links handed to the application by the operating system come from: the one that
// started the process and those received while it runs.
#include "platform/async.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

namespace gridlark {

class DeepLinkSource : public QObject {
    Q_OBJECT
public:
    ~DeepLinkSource() override = default;

    // The link that started the application, if any. May throw when the platform cannot say.
    virtual Task<std::optional<QUrl>> initialLink() = 0;

    // Platform glue (an open-URL event, a forwarded argument) calls these for later links.
    void deliver(const QUrl& link) { emit linkReceived(link); }
    void deliverError(const QString& error) { emit linkError(error); }

signals:
    void linkReceived(const QUrl& link);
    void linkError(const QString& error);
};

// Desktop source: the start-up link is the first command-line argument that reads as an
// absolute URL of a scheme other than "file", so document paths given to the program are not
// taken for links.
class CommandLineDeepLinkSource : public DeepLinkSource {
    Q_OBJECT
public:
    explicit CommandLineDeepLinkSource(QStringList arguments) : arguments_(std::move(arguments)) {}
    Task<std::optional<QUrl>> initialLink() override;

    static std::optional<QUrl> linkFromArguments(const QStringList& arguments);

private:
    QStringList arguments_;
};

// The source in use: the one installed, else a command-line source over the application's
// arguments (without the program name).
std::shared_ptr<DeepLinkSource> deepLinkSource();
void setDeepLinkSource(std::shared_ptr<DeepLinkSource> source);

}  // namespace gridlark
