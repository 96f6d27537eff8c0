#pragma once
// The service's description of a spreadsheet: its revision and, per sheet (the schema sheet
// "_METADATAS" included), the sheet's id on the service and its revision. A revision is the
// text of the last update time in UTC; revisions are compared for equality only.
#include "platform/ordered_map.h"

#include <QDateTime>
#include <QString>

namespace gridlark {

struct SheetSummaryInfos {
    qint64 id = 0;     // the sheet's id on the service
    QString revision;  // "null" when the service gave no time

    friend bool operator==(const SheetSummaryInfos&, const SheetSummaryInfos&) = default;
};

struct SpreadsheetInfos {
    QString id;  // decimal
    QString name;
    QString revision;
    OrderedMap<QString, SheetSummaryInfos> sheets;  // by sheet name
    QString description;
    QString language = QStringLiteral("en");
    QString ownerUserMail;
    QString userPermission;
    QDateTime revisionTime;
};

}  // namespace gridlark
