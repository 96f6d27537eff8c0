/*
 * Saves generated bytes where the user chooses and cleans up file names. deliverGeneratedFile()
 * waits for the dialog, then passes the chosen path to writeWhole(), whose failure reaches the
 * caller as an exception. It does not call sanitizeFileName(), so a proposed name that needs
 * cleaning must be cleaned by the caller.
 */
#include "utils/generated_file_delivery.h"

#include "platform/file_dialogs.h"

#include <QRegularExpression>
#include <QSaveFile>

namespace gridlark {

namespace {
// Written beside the target and renamed over it: a failed write never leaves a torn file.
// commit() flushes and syncs to disk before the rename.
void writeWhole(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Without the fallback, a directory that refuses the temporary file makes open() fail instead
    // of having the target overwritten in place.
    file.setDirectWriteFallback(false);
    QString error;
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
    } else if (file.write(bytes) != bytes.size()) {
        error = file.errorString();
        file.cancelWriting();
    } else if (!file.commit()) {
        error = file.errorString();
    }
    if (!error.isNull()) throw FileDeliveryError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + error);
}
}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame while the dialog is
// open.
Task<FileDeliveryResult> deliverGeneratedFile(QByteArray bytes, QString extension, QString fileName,
                                              QString dialogTitle) {
    auto dialogs = fileDialogs();
    QStringList allowed{extension};
    std::optional<QString> path = co_await dialogs->saveFile(dialogTitle, fileName, allowed);
    if (!path || path->isEmpty()) co_return FileDeliveryResult::cancelled;
    writeWhole(*path, bytes);
    co_return FileDeliveryResult::delivered;
}

QString sanitizeFileName(const QString& name) {
    QString safe = name;
    for (QChar& c : safe) {
        const char16_t u = c.unicode();
        if (u < 32 || u == '<' || u == '>' || u == ':' || u == '"' || u == '/' || u == '\\' || u == '|' || u == '?' ||
            u == '*') {
            c = QLatin1Char('_');
        }
    }
    // The "*" lets an empty name match too; control characters are already "_" by now, so a lone
    // tab gives "_", not "untitled".
    static const QRegularExpression onlyDotsAndBlanks(QStringLiteral("^[.\\s]*$"));
    if (onlyDotsAndBlanks.match(safe).hasMatch()) return QStringLiteral("untitled");

    // Device names stay reserved whatever extension follows and whatever blanks trail them.
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])\\s*(\\..*)?$"),
                                             QRegularExpression::CaseInsensitiveOption);
    auto match = reserved.match(safe);
    // Inserted right after the base: "con.txt" becomes "con_.txt", while "COM10" does not match
    // and stays.
    if (match.hasMatch()) safe.insert(match.capturedEnd(1), QLatin1Char('_'));
    return safe;
}

}  // namespace gridlark
