#pragma once
#include "platform/async.h"

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace gridlark {

enum class FileDeliveryResult { delivered, cancelled };

// Writing the chosen file failed.
class FileDeliveryError : public std::runtime_error {
public:
    explicit FileDeliveryError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// Lets the user save a generated file: the save dialog with `dialogTitle`, the proposed
// `fileName` and `extension` (without dot) as the only allowed one. Cancelled: nothing is
// written. Otherwise the bytes replace any file at the chosen path and reach the disk before
// `delivered` is returned; a write failure throws FileDeliveryError.
Task<FileDeliveryResult> deliverGeneratedFile(QByteArray bytes, QString extension, QString fileName,
                                              QString dialogTitle);

// A file name safe on every file system we run on: the characters < > : " / \ | ? * and the
// control characters 0 to 31 become "_", a name that a device reserves (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, with or without extension) gets "_" after its base, and a name left empty
// or made only of dots and blanks becomes "untitled".
QString sanitizeFileName(const QString& name);

}  // namespace gridlark
