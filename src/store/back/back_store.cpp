#include "store/back/back_store.h"

#include <QRegularExpression>

namespace gridlark {

std::optional<QString> BackStore::getIdFromUrl(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("_media_([a-zA-Z0-9_-]*)"));
    std::optional<QString> id;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) id = it.next().captured(1);
    return id;
}

}  // namespace gridlark
