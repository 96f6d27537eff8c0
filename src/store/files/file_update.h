#pragma once
// One write waiting in the local queue until the service has it.
#include "platform/json_fwd.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace gridlark {

// JSON that parses but does not have the shape we store (a member of the wrong type, a missing
// member, a cell that is not a string).
class JsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileUpdate {
public:
    // Actions of a record; the two cache-only ones never reach the service.
    static inline const QString kCreate = QStringLiteral("create");
    static inline const QString kModify = QStringLiteral("modify");
    static inline const QString kRemove = QStringLiteral("remove");
    static inline const QString kModifyCache = QStringLiteral("modifyCache");
    static inline const QString kRemoveFromCache = QStringLiteral("removeFromCache");

    FileUpdate() = default;
    FileUpdate(QString action, QString sheetName, RowValues datas, QStringList modifiedFileUrls = {},
               QStringList autoColumns = {});

    QString action;
    QString sheetName;
    RowValues datas;               // column code -> raw cell text
    QStringList modifiedFileUrls;  // "_LOCAL_" names and "_REMOVE_" + column code
    QStringList autoColumns;       // sequence columns filled automatically

    // Records that only shape the local copy and are never sent.
    bool isCacheOnly() const { return action == kModifyCache || action == kRemoveFromCache; }

    // The stored form: the three collections are JSON texts inside JSON strings.
    Json toJson() const;
    // Throws JsonTypeError when a member is missing or of the wrong type, JsonParseError when an
    // inner text does not parse.
    static FileUpdate fromJson(const Json& json);

    // Compact JSON text of toJson(), for logs and messages.
    QString toString() const;

    friend bool operator==(const FileUpdate& a, const FileUpdate& b);
};

// The queue file's text: a JSON array of records, oldest first. An empty text is an empty queue;
// any other text that is not such an array throws UnreadableQueueException.
QList<FileUpdate> parseUpdateQueue(const QByteArray& text);
QByteArray updateQueueToJson(const QList<FileUpdate>& updates);
// The compact JSON of one record, and a queue's text made of such texts: equal to
// updateQueueToJson of the records, so that a change of the queue serialises only what changed.
QByteArray updateToJson(const FileUpdate& update);
QByteArray joinUpdateTexts(const QList<QByteArray>& texts);

}  // namespace gridlark
