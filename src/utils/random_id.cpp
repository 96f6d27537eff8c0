/*
 * Builds short random ids by picking one alphabet character for each position.
 */
#include "utils/random_id.h"

#include <QRandomGenerator>

namespace gridlark {

const QString& RandomId::alphabet() {
    static const QString characters = QStringLiteral("AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz1234567890_");
    return characters;
}

QString RandomId::generate() {
    // Each thread seeds its own generator at its first call, so calls need no lock.
    thread_local QRandomGenerator generator(QRandomGenerator::global()->generate());
    return _getRandomString(generator);
}

QString RandomId::_getRandomString(QRandomGenerator& generator) {
    const QString& characters = alphabet();
    QString id(kLength, Qt::Uninitialized);
    // With 63 characters, bounded gives 0 to 62, which stays inside the alphabet.
    for (int i = 0; i < kLength; ++i) id[i] = characters.at(qsizetype(generator.bounded(quint32(characters.size()))));
    return id;
}

}  // namespace gridlark
