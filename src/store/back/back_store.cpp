#include "store/back/back_store.h"

#include <QRegularExpression>

namespace gridlark {

const QRegularExpression& BackStore::mediaReferencePattern() {
    static const QRegularExpression pattern(QStringLiteral("_media_([a-zA-Z0-9_-]*)"));
    return pattern;
}

std::optional<QString> BackStore::getIdFromUrl(const QString& text) {
    std::optional<QString> id;
    auto it = mediaReferencePattern().globalMatch(text);
    while (it.hasNext()) id = it.next().captured(1);
    return id;
}

}  // namespace gridlark
