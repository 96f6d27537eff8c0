#pragma once
#include <QString>

class QRandomGenerator;

namespace gridlark {

// Short random ids that new rows get as primary keys. Not cryptographic: ids only need to be
// unlikely to clash, and the store draws again when one is taken.
class RandomId {
public:
    static constexpr int kLength = 6;
    // The 63 characters an id is drawn from.
    static const QString& alphabet();

    // A new id of kLength characters, each drawn uniformly and independently from alphabet().
    static QString generate();
    // The same with a given generator.
    static QString _getRandomString(QRandomGenerator& generator);
};

}  // namespace gridlark
