/*
 * Builds the English message of a store, constraint or CSV failure and keeps the data behind it as
 * fields. The constructors hand the finished text to AppException first and then move their
 * parameters into the const members. That order is fixed by the language, base before members, so
 * the message still reads full strings; a parameter that has been moved from must not be read
 * again. Where several names go into one text, a single arg() call fills the places in one pass,
 * so a name that itself contains "%1" is not taken for a place to fill.
 */
#include "errors/store_exceptions.h"

namespace gridlark {

namespace {
// Joins the items for a message: "a" and "b" give "[a, b]", and an empty list gives "[]". The
// items are not quoted, so an item that contains a comma reads like two.
QString asList(const QStringList& items) {
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}
}  // namespace

// The label stays out of the text and is only kept as a field, so it may be absent without
// changing the message.
StoreSheetException::StoreSheetException(QString sheetName_, std::optional<QString> sheetLabel_)
    : AppException(QStringLiteral("The sheet %1 cannot be found.").arg(sheetName_)),
      sheetName(std::move(sheetName_)),
      sheetLabel(std::move(sheetLabel_)) {}

StoreViewException::StoreViewException() : AppException(QStringLiteral("The view does not exist.")) {}

// The detail is appended rather than passed through arg(), so percent signs in it stay as they
// are.
UnreadableQueueException::UnreadableQueueException(QString detail_)
    : AppException(QStringLiteral("The queue of unsent records cannot be read: ") + detail_),
      detail(std::move(detail_)) {}

StoreRecordException::StoreRecordException(QString sheetName_, QString id_, std::optional<QString> sheetLabel_)
    : AppException(QStringLiteral("The record [%1,%2] cannot be found.").arg(sheetName_, id_)),
      sheetName(std::move(sheetName_)),
      id(std::move(id_)),
      sheetLabel(std::move(sheetLabel_)) {}

StoreDuplicateKeyException::StoreDuplicateKeyException(QString sheetName_, QString key_)
    : AppException(QStringLiteral("Duplicate primary key [%1,%2].").arg(sheetName_, key_)),
      sheetName(std::move(sheetName_)),
      key(std::move(key_)) {}

// The text names the actual count before the expected one, the reverse of the parameter order: row
// 3 of Parts with expected 4 and actual 5 reads "Row 3 of Parts has 5 column(s), 4 expected." The
// numbers become strings first because the one-pass form of arg() takes strings only.
StoreColumnCountException::StoreColumnCountException(QString sheetName_, int row_, int expected_, int actual_)
    : AppException(QStringLiteral("Row %1 of %2 has %3 column(s), %4 expected.")
                       .arg(QString::number(row_), sheetName_, QString::number(actual_), QString::number(expected_))),
      sheetName(std::move(sheetName_)),
      row(row_),
      expected(expected_),
      actual(actual_) {}

// The places follow the sentence and not the parameter list: column, then the label of the
// referencing sheet, then its name in brackets.
StoreReferencedRecordException::StoreReferencedRecordException(QString sheetName_, QString id_,
                                                               QString referencingSheet_,
                                                               QString referencingSheetLabel_,
                                                               QString referencingColumn_)
    : AppException(QStringLiteral("The record [%1,%2] is still referenced by column %3 of sheet %4 (%5).")
                       .arg(sheetName_, id_, referencingColumn_, referencingSheetLabel_, referencingSheet_)),
      sheetName(std::move(sheetName_)),
      id(std::move(id_)),
      referencingSheet(std::move(referencingSheet_)),
      referencingSheetLabel(std::move(referencingSheetLabel_)),
      referencingColumn(std::move(referencingColumn_)) {}

// Only the labels reach the text. The names of the sheet and of the two columns are kept as fields
// for callers that must find them again.
StoreReferencePairConflictException::StoreReferencePairConflictException(QString sheetName_, QString sheetLabel_,
                                                                         QString column_, QString otherColumn_,
                                                                         QString columnLabel_,
                                                                         QString otherColumnLabel_, QString valueLabel_,
                                                                         QString otherValueLabel_)
    : AppException(QStringLiteral("Reference pairing on %1 would be invalid: %2 '%3' / %4 '%5'.")
                       .arg(sheetLabel_, columnLabel_, valueLabel_, otherColumnLabel_, otherValueLabel_)),
      sheetName(std::move(sheetName_)),
      sheetLabel(std::move(sheetLabel_)),
      column(std::move(column_)),
      otherColumn(std::move(otherColumn_)),
      columnLabel(std::move(columnLabel_)),
      otherColumnLabel(std::move(otherColumnLabel_)),
      valueLabel(std::move(valueLabel_)),
      otherValueLabel(std::move(otherValueLabel_)) {}

// Column labels and value labels are joined separately, so they match by position only: labels A,
// B with values 1, 2 read "A, B = 1, 2". The two lists must be in the same order for the text to
// make sense.
StoreUniqueConflictException::StoreUniqueConflictException(QString sheetName_, QString sheetLabel_,
                                                           QStringList columns_, QStringList columnLabels_,
                                                           QStringList valueLabels_)
    : AppException(
          QStringLiteral("Unique constraint on %1 violated: %2 = %3.")
              .arg(sheetLabel_, columnLabels_.join(QStringLiteral(", ")), valueLabels_.join(QStringLiteral(", ")))),
      sheetName(std::move(sheetName_)),
      sheetLabel(std::move(sheetLabel_)),
      columns(std::move(columns_)),
      columnLabels(std::move(columnLabels_)),
      valueLabels(std::move(valueLabels_)) {}

// The text names the target by targetSheet; its label is carried in the field alone.
StoreReferenceNotFoundException::StoreReferenceNotFoundException(QString sheetLabel_, QString columnLabel_,
                                                                 QString targetSheet_, QString targetSheetLabel_,
                                                                 QString value_)
    : AppException(QStringLiteral("Reference '%1' of column %2 on %3 does not exist in %4.")
                       .arg(value_, columnLabel_, sheetLabel_, targetSheet_)),
      sheetLabel(std::move(sheetLabel_)),
      columnLabel(std::move(columnLabel_)),
      targetSheet(std::move(targetSheet_)),
      targetSheetLabel(std::move(targetSheetLabel_)),
      value(std::move(value_)) {}

StoreBadMediaId::StoreBadMediaId(QString value_)
    : AppException(QStringLiteral("Can't extract media id from url: ") + value_), value(std::move(value_)) {}

UnavailableSheetsException::UnavailableSheetsException(QStringList sheetNames_, std::optional<QStringList> sheetLabels_)
    : AppException(QStringLiteral("The following sheet(s) cannot be loaded : ") + asList(sheetNames_) +
                   QLatin1Char('.')),
      sheetNames(std::move(sheetNames_)),
      sheetLabels(std::move(sheetLabels_)) {}

// The line number is filled in before the reason is appended, so a reason quoting CSV text with a
// percent sign cannot disturb it.
CsvParseException::CsvParseException(int line_, QString reason_)
    : AppException(QStringLiteral("CsvParseException(line %1): ").arg(line_) + reason_),
      line(line_),
      reason(std::move(reason_)) {}

LocatedRowWithoutMapException::LocatedRowWithoutMapException(QString sheet_, QString key_, QString sheetLabel_)
    : AppException(QStringLiteral("The record [%1,%2] has no map and cannot be opened.").arg(sheet_, key_)),
      sheet(std::move(sheet_)),
      key(std::move(key_)),
      sheetLabel(std::move(sheetLabel_)) {}

}  // namespace gridlark
