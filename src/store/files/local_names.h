#pragma once
// Every name that becomes part of a path in a spreadsheet's local folder comes from outside
// (service ids, sheet codes, media ids, cell texts). Only the shapes we make ourselves pass.
#include <QString>
#include <stdexcept>

namespace gridlark {

// A spreadsheet id, sheet code or file name that could lead outside the spreadsheet's folder.
class UnsafeLocalNameException : public std::runtime_error {
public:
    UnsafeLocalNameException(const QString& kind, const QString& value);
    QString kind;  // "spreadsheet id", "sheet code" or "file name"
    QString value;
};

namespace LocalNames {

inline const QString kUpdates = QStringLiteral("_UPDATES");
inline const QString kSheetPrefix = QStringLiteral("_SHEET_");
inline const QString kFilePrefix = QStringLiteral("_FILE_");
inline const QString kLocalPrefix = QStringLiteral("_LOCAL_");
inline const QString kSyncPrefix = QStringLiteral("_SYNC_");
inline const QString kThumbPrefix = QStringLiteral("_THUMB_");
inline const QString kInfos = QStringLiteral("_INFOS_");
inline const QString kMetadatasSheet = QStringLiteral("META_DATAS");

// Digits only.
bool isSpreadsheetId(const QString& id);
// [A-Za-z0-9_]+
bool isSheetCode(const QString& code);
// "_LOCAL_" + sheet code + "_" + six id characters, "_SYNC_" or "_THUMB_" + media id
// ([A-Za-z0-9_-]+), or "_INFOS_".
bool isFileName(const QString& name);

// Throw UnsafeLocalNameException for a value of any other shape.
void checkSpreadsheetId(const QString& id);
void checkSheetCode(const QString& code);
void checkFileName(const QString& name);

// folder + "/" + name, refused unless the result names an entry directly inside the folder.
QString childPath(const QString& folder, const QString& name);

}  // namespace LocalNames
}  // namespace gridlark
