#pragma once
// Writes the pending location changes of one map: new locations first, then the changed ones,
// then the removals. Each write that succeeds is told to the caller at once, so that a save
// that fails part-way can be retried without creating the same locations again.
#include "platform/async.h"
#include "store/annotation_engine.h"
#include "store/spot_changes.h"

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace gridlark {

class FrontStore;

class AnnotationSpotWriter {
public:
    // Called after each write that succeeded: the change, and for a creation the new row key.
    using Progress = std::function<void(const SpotChange& done, const QString& newKey)>;

    // Temporary key -> new row key. Fails with "Unknown sheet " and the code when the locations
    // sheet has no descriptor, and with the failure of a row write (earlier writes stay done).
    static Task<QHash<QString, QString>> save(std::shared_ptr<FrontStore> store, PinColumn pin, QString mapRowKey,
                                              QList<SpotChange> changes, Progress progress = {});
};

}  // namespace gridlark
