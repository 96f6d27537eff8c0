/*
 * Finds the link the application was started with by scanning its command-line arguments, and
 * holds the one source that callers share. The source is created on first request unless one was
 * installed before.
 */
#include "platform/deep_link_source.h"

#include <QCoreApplication>

namespace gridlark {

namespace {
std::shared_ptr<DeepLinkSource>& installedSource() {
    static std::shared_ptr<DeepLinkSource> source;
    return source;
}
}  // namespace

std::optional<QUrl> CommandLineDeepLinkSource::linkFromArguments(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        // A bare word such as "report" can parse as a valid relative URL, but its empty scheme
        // fails the length test below.
        const QUrl url(argument, QUrl::StrictMode);
        // A one-letter scheme is a Windows drive ("C:\..."), not a link.
        if (!url.isValid() || url.scheme().size() < 2 || url.isLocalFile()) continue;
        if (url.scheme() == QLatin1String("file")) continue;
        return url;
    }
    return std::nullopt;
}

Task<std::optional<QUrl>> CommandLineDeepLinkSource::initialLink() { co_return linkFromArguments(arguments_); }

std::shared_ptr<DeepLinkSource> deepLinkSource() {
    auto& source = installedSource();
    // Installing a null pointer therefore brings back a command-line source at the next call.
    if (!source) {
        QStringList arguments = QCoreApplication::arguments();
        if (!arguments.isEmpty()) arguments.removeFirst();
        source = std::make_shared<CommandLineDeepLinkSource>(arguments);
    }
    return source;
}

void setDeepLinkSource(std::shared_ptr<DeepLinkSource> source) { installedSource() = std::move(source); }

}  // namespace gridlark
