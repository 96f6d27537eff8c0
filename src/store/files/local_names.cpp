/*
 * Decides which ids, codes and names may become part of a local path. The is functions test a
 * value against one anchored pattern, the check functions turn a refusal into an exception that
 * carries the kind and the value, and childPath joins a folder and a name and tests where the
 * result leads.
 */
#include "store/files/local_names.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace gridlark {

UnsafeLocalNameException::UnsafeLocalNameException(const QString& kind_, const QString& value_)
    : std::runtime_error(QStringLiteral("Refused %1 for a local path: \"%2\"").arg(kind_, value_).toStdString()),
      kind(kind_),
      value(value_) {}

namespace LocalNames {

namespace {
bool matches(const QRegularExpression& re, const QString& text) { return re.match(text).hasMatch(); }
}  // namespace

bool isSpreadsheetId(const QString& id) {
    static const QRegularExpression re(QStringLiteral("\\A[0-9]+\\z"));
    return matches(re, id);
}

bool isSheetCode(const QString& code) {
    static const QRegularExpression re(QStringLiteral("\\A[A-Za-z0-9_]+\\z"));
    return matches(re, code);
}

// The sheet code may itself hold underscores, so only the shape is tested: "_LOCAL_ab_123456"
// passes, "_LOCAL_ab_12345" does not.
bool isFileName(const QString& name) {
    static const QRegularExpression re(QStringLiteral(
        "\\A(?:_LOCAL_[A-Za-z0-9_]+_[A-Za-z0-9_]{6}|_SYNC_[A-Za-z0-9_-]+|_THUMB_[A-Za-z0-9_-]+|_INFOS_)\\z"));
    return matches(re, name);
}

void checkSpreadsheetId(const QString& id) {
    if (!isSpreadsheetId(id)) throw UnsafeLocalNameException(QStringLiteral("spreadsheet id"), id);
}

void checkSheetCode(const QString& code) {
    if (!isSheetCode(code)) throw UnsafeLocalNameException(QStringLiteral("sheet code"), code);
}

void checkFileName(const QString& name) {
    if (!isFileName(name)) throw UnsafeLocalNameException(QStringLiteral("file name"), name);
}

QString childPath(const QString& folder, const QString& name) {
    const QString path = folder + QLatin1Char('/') + name;
    // The shape checks already exclude separators and dots; this second check guards the rule
    // itself against a future name shape that would let one through.
    const QString cleanFolder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QFileInfo resolved(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    // With folder "/d/7", the name "a/b" resolves to file name "b" and ".." resolves to "/d", so
    // both differ from the name given and are refused.
    if (name.isEmpty() || resolved.fileName() != name || QDir::cleanPath(resolved.absolutePath()) != cleanFolder)
        throw UnsafeLocalNameException(QStringLiteral("file name"), name);
    return path;
}

}  // namespace LocalNames
}  // namespace gridlark
