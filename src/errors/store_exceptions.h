#pragma once
// Failures of the store, its constraint checks and the CSV reader. Each carries the data of the
// failure; toString() is its English text for logs and raw displays, while UserError builds the
// localised message from the fields.
#include "errors/app_exception.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace gridlark {

class StoreSheetException : public AppException {
public:
    explicit StoreSheetException(QString sheetName, std::optional<QString> sheetLabel = std::nullopt);
    const QString sheetName;
    const std::optional<QString> sheetLabel;
};

class StoreViewException : public AppException {
public:
    StoreViewException();
};

// The queue of records not yet sent is on disk but is not a queue (cut short, overwritten): it
// is left as it is, and nothing is read from or added to it. `detail` says what the reader
// found wrong, for the log.
class UnreadableQueueException : public AppException {
public:
    explicit UnreadableQueueException(QString detail);
    const QString detail;
};

class StoreRecordException : public AppException {
public:
    StoreRecordException(QString sheetName, QString id, std::optional<QString> sheetLabel = std::nullopt);
    const QString sheetName;
    const QString id;
    const std::optional<QString> sheetLabel;
};

class StoreDuplicateKeyException : public AppException {
public:
    StoreDuplicateKeyException(QString sheetName, QString key);
    const QString sheetName;
    const QString key;
};

class StoreColumnCountException : public AppException {
public:
    // row counts the imported records from 1.
    StoreColumnCountException(QString sheetName, int row, int expected, int actual);
    const QString sheetName;
    const int row;
    const int expected;
    const int actual;
};

class StoreReferencedRecordException : public AppException {
public:
    StoreReferencedRecordException(QString sheetName, QString id, QString referencingSheet,
                                   QString referencingSheetLabel, QString referencingColumn);
    const QString sheetName;
    const QString id;
    const QString referencingSheet;
    const QString referencingSheetLabel;
    const QString referencingColumn;
};

class StoreReferencePairConflictException : public AppException {
public:
    StoreReferencePairConflictException(QString sheetName, QString sheetLabel, QString column, QString otherColumn,
                                        QString columnLabel, QString otherColumnLabel, QString valueLabel,
                                        QString otherValueLabel);
    const QString sheetName;
    const QString sheetLabel;
    const QString column;
    const QString otherColumn;
    const QString columnLabel;
    const QString otherColumnLabel;
    const QString valueLabel;
    const QString otherValueLabel;
};

class StoreUniqueConflictException : public AppException {
public:
    StoreUniqueConflictException(QString sheetName, QString sheetLabel, QStringList columns, QStringList columnLabels,
                                 QStringList valueLabels);
    const QString sheetName;
    const QString sheetLabel;
    const QStringList columns;
    const QStringList columnLabels;
    const QStringList valueLabels;
};

class StoreReferenceNotFoundException : public AppException {
public:
    // targetSheetLabel: the target's code when it has no label.
    StoreReferenceNotFoundException(QString sheetLabel, QString columnLabel, QString targetSheet,
                                    QString targetSheetLabel, QString value);
    const QString sheetLabel;
    const QString columnLabel;
    const QString targetSheet;
    const QString targetSheetLabel;
    const QString value;
};

class StoreBadMediaId : public AppException {
public:
    // value: what stood where a media id was expected (empty when there was none).
    explicit StoreBadMediaId(QString value);
    const QString value;
};

class UnavailableSheetsException : public AppException {
public:
    // sheetLabels, when given, holds one label (or the code) per sheet of sheetNames.
    explicit UnavailableSheetsException(QStringList sheetNames, std::optional<QStringList> sheetLabels = std::nullopt);
    const QStringList sheetNames;
    const std::optional<QStringList> sheetLabels;
};

class CsvParseException : public AppException {
public:
    // line counts from 1.
    CsvParseException(int line, QString reason);
    const int line;
    const QString reason;
};

// A row of a locations sheet that has no map row to open.
class LocatedRowWithoutMapException : public AppException {
public:
    LocatedRowWithoutMapException(QString sheet, QString key, QString sheetLabel);
    const QString sheet;
    const QString key;
    const QString sheetLabel;
};

}  // namespace gridlark
