/*
 * Chooses the message a user sees for a failure, by the dynamic type of the exception and, for a
 * service answer, by its status and error code. The exception_ptr overload unwraps its error and
 * passes it to one of the other two, which look up the catalogue, pick the text and put the phase
 * in front. Helpers that find no text of their own hand back a general message or none, so the
 * caller gets a text either way. A process-wide switch skips all of this and returns raw text.
 */
#include "utils/user_error.h"

#include "l10n/app_localizations.h"
#include "platform/json.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "utils/home_screen_notices.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Looked up anew for each message, so a change of the home screen's catalogue takes effect at
// once. The reference belongs to the home screen or to the static English catalogue; use it right
// away and do not store it.
const AppLocalizations& catalogue() {
    if (const AppLocalizations* home = HomeScreenNotices::localizations()) return *home;
    static const AppLocalizationsEn english;
    return english;
}

// An empty label counts as no label, so the code stands in for it.
QString labelOrCode(const std::optional<QString>& label, const QString& code) {
    return label && !label->isEmpty() ? *label : code;
}

// The size limit of a "<CODE>:<n>" answer: n when it is an integer, else the fallback.
qint64 sizeLimit(const QString& code, qint64 fallback) {
    const QStringList fields = code.split(QLatin1Char(':'));
    if (fields.size() < 2) return fallback;
    bool ok = false;
    // MEDIA_MAX_SIZE:50 gives 50. With nothing or with letters after the colon, ok is false and
    // the fallback is returned.
    const qint64 n = fields.at(1).toLongLong(&ok);
    return ok ? n : fallback;
}

// Names three files at most: "a, b, c, d" becomes "a, b, c, ...", while "a, b, c" stays as it is.
QString missingFilesList(const QString& message) {
    QStringList names = message.split(QStringLiteral(", "), Qt::SkipEmptyParts);
    if (names.size() <= 3) return names.join(QStringLiteral(", "));
    return names.mid(0, 3).join(QStringLiteral(", ")) + QStringLiteral(", ...");
}

// A 400 answer: the body's "errorCode" says what went wrong.
QString badRequestMessage(const AppLocalizations& l, const std::optional<QString>& body) {
    if (!body) return l.errorOccurred();
    Json json;
    // The body may be something other than JSON, such as an HTML page. A parse failure must not
    // leave this function, or the user would be told about the JSON instead of the failed request.
    try {
        json = parseJson(*body);
    } catch (const std::exception&) {
        return l.errorOccurred();
    }
    if (!json.is_object()) return l.errorOccurred();
    const auto codeIt = json.find("errorCode");
    if (codeIt == json.end() || !codeIt->is_string()) return l.errorOccurred();
    const QString code = toQ(codeIt->get<std::string>());
    const QString detail = jsonString(json, "message");

    // Logs the very text the user gets and passes it on. The table of plain codes further down
    // returns its texts without this step.
    auto logged = [](QString message) {
        Logger::debug(message);
        return message;
    };
    // The size codes are tested by prefix because a number follows them. The second argument of
    // sizeLimit is the limit named when that number cannot be read.
    if (code.startsWith(QLatin1String("MEDIA_MAX_SIZE:"))) return logged(l.fileSizeLimited(sizeLimit(code, 32)));
    if (code.startsWith(QLatin1String("MAX_UPLOAD_SIZE:"))) return logged(l.fileSizeLimited(sizeLimit(code, 100)));
    if (code.startsWith(QLatin1String("IMPORT_ZIP_MAX_SIZE:"))) return logged(l.fileSizeLimited(sizeLimit(code, 100)));
    if (code.startsWith(QLatin1String("PDF_MAX_MEDIA_SIZE"))) return logged(l.tooMuchData());
    if (code == QLatin1String("IMPORT_FILES_NOT_FOUND"))
        return logged(l.importMediaFilesMissing(missingFilesList(detail)));
    // The detail goes to the log alone; the user's text does not carry it.
    if (code == QLatin1String("PRIMARY_KEY_VIOLATION")) {
        Logger::debug(QStringLiteral("PRIMARY_KEY_VIOLATION: ") + detail);
        return l.rowNoLongerMatchesServer();
    }
    struct Plain {
        const char* code;
        MessageId message;
    };
    // Codes whose message takes no argument, compared as a whole. Two codes can share a message,
    // as the two for an e-mail address in use do. A code that is not listed ends in the general
    // message.
    static const Plain plain[] = {
        {"IMPORT_INVALID_ZIP", MessageId::importInvalidZip},
        {"IMPORT_MISSING_DATA_CSV", MessageId::importMissingDataCsv},
        {"INVALID_CURRENT_PASSWORD", MessageId::invalidCurrentPassword},
        {"USERNAME_ALREADY_IN_USE", MessageId::usernameAlreadyInUse},
        {"USERNAME_IS_EMAIL", MessageId::usernameIsEmail},
        {"EMAIL_ALREADY_IN_USE", MessageId::emailAlreadyInUse},
        {"USER_NOT_FOUND", MessageId::userNotFound},
        {"TARGET_USER_IS_OWNER", MessageId::targetUserIsOwner},
        {"INVALID_TOKEN", MessageId::invalidLinkToken},
        {"TOKEN_ALREADY_USED", MessageId::linkAlreadyUsed},
        {"TOKEN_EXPIRED", MessageId::linkExpired},
        {"EMAIL_ALREADY_REGISTERED", MessageId::emailAlreadyInUse},
        {"VERSION_TOO_OLD", MessageId::appVersionTooOld},
    };
    for (const Plain& p : plain) {
        if (code == QLatin1String(p.code)) return l.text(p.message);
    }
    return l.errorOccurred();
}

// Only a 400 answer has its body read. The other statuses are told by number, and one without a
// case of its own, such as 500, is shown with that number.
QString httpMessage(const AppLocalizations& l, const BackStoreHttpException& e) {
    switch (e.statusCode) {
    case 400: return badRequestMessage(l, e.body);
    case 401: return l.tokenNotValidAnymore();
    case 403: return l.noAccessToResource();
    case 404: return l.resourceNotFound();
    default: return l.serverErrorCode(e.statusCode);
    }
}

// The message of the error types that have one of their own; none for the others.
std::optional<QString> typedMessage(const AppLocalizations& l, const std::exception& error,
                                    const std::optional<QString>& stackTrace) {
    // The first cast that fits decides. A type that derives from another one tested here has to
    // come before its base, or the base's message would be shown for it.
    if (const auto* e = dynamic_cast<const CsvParseException*>(&error)) {
        Logger::error(error, stackTrace);
        return l.csvMalformedNearLine(e->line);
    }
    if (dynamic_cast<const StaleDataException*>(&error)) return l.staleDataDetected();
    if (dynamic_cast<const LoginFailedException*>(&error)) return l.loginFailed();
    if (const auto* e = dynamic_cast<const StoreBadMediaId*>(&error)) return l.cantExtractMediaId(e->value);
    if (const auto* e = dynamic_cast<const StoreReferenceNotFoundException*>(&error))
        return l.importReferenceNotFound(e->value, e->columnLabel, e->targetSheetLabel);
    if (const auto* e = dynamic_cast<const StoreUniqueConflictException*>(&error))
        return l.uniqueConflict(e->columnLabels.join(QStringLiteral(", ")), e->valueLabels.join(QStringLiteral(", ")),
                                e->sheetLabel);
    if (const auto* e = dynamic_cast<const StoreReferencePairConflictException*>(&error))
        return l.referencePairConflict(e->columnLabel, e->valueLabel, e->otherColumnLabel, e->otherValueLabel,
                                       e->sheetLabel);
    if (const auto* e = dynamic_cast<const StoreReferencedRecordException*>(&error))
        return l.recordReferencedBySheet(e->referencingSheetLabel);
    if (const auto* e = dynamic_cast<const StoreColumnCountException*>(&error))
        return l.importColumnCount(e->row, e->actual, e->expected);
    if (const auto* e = dynamic_cast<const StoreDuplicateKeyException*>(&error)) return l.importDuplicateKey(e->key);
    if (const auto* e = dynamic_cast<const LocatedRowWithoutMapException*>(&error))
        return l.recordWithoutMap(e->sheetLabel, e->key);
    if (const auto* e = dynamic_cast<const StoreRecordException*>(&error))
        return l.recordNotFound(labelOrCode(e->sheetLabel, e->sheetName), e->id);
    if (dynamic_cast<const StoreViewException*>(&error)) return l.viewNotFound();
    if (const auto* e = dynamic_cast<const UnreadableQueueException*>(&error)) {
        // What the reader found goes to the log; the user is told what it means for their changes.
        Logger::error(e->toString());
        return l.unsentQueueUnreadable();
    }
    if (const auto* e = dynamic_cast<const StoreSheetException*>(&error))
        return l.sheetNotFound(labelOrCode(e->sheetLabel, e->sheetName));
    // The labels when the exception carries them, else the sheets' names.
    if (const auto* e = dynamic_cast<const UnavailableSheetsException*>(&error))
        return l.sheetsCannotBeLoaded(e->sheetLabels.value_or(e->sheetNames).join(QStringLiteral(", ")));
    if (dynamic_cast<const TimeoutException*>(&error)) return l.delayExpired();
    if (const auto* e = dynamic_cast<const UnreadableAnswerException*>(&error)) {
        // Why it could not be read is for the log; the user learns the service answered wrongly.
        Logger::error(e->toString());
        return l.answerUnreadable();
    }
    if (const auto* e = dynamic_cast<const AnswerTooLargeException*>(&error)) {
        Logger::error(e->toString());
        // Shifting by 20 turns bytes into whole MiB, rounded down: 10485760 becomes 10.
        return l.answerTooLarge(e->limitBytes >> 20);
    }
    // No value tells the caller to log the error and show the error's own text.
    return std::nullopt;
}

QString withPhase(const AppLocalizations& l, const QString& message, std::optional<ErrorPhase> phase) {
    if (!phase) return message;
    const QString head = *phase == ErrorPhase::update ? l.errorWhileUpdatingData() : l.errorWhileSynchronizingFiles();
    return head + QStringLiteral(" : ") + message;
}

bool& rawMessages() {
    static bool raw = false;
    return raw;
}

// The raw text, prefixed by the phase's message key.
QString rawMessage(const QString& text, std::optional<ErrorPhase> phase) {
    QString result = text;
    if (phase) {
        const MessageId key =
            *phase == ErrorPhase::update ? MessageId::errorWhileUpdatingData : MessageId::errorWhileSynchronizingFiles;
        // The enum value is used as the row index, so the rows of messageRows must stand in the
        // order of MessageId.
        result = QString::fromUtf8(messageRows()[int(key)].key) + QStringLiteral(" : ") + text;
    }
    Logger::debug(QStringLiteral("** TEST_ERROR ** - ") + result);
    return result;
}

}  // namespace

QString UserError::getAndLogErrorMsg(const std::exception& error, std::optional<ErrorPhase> phase,
                                     std::optional<QString> stackTrace) {
    // Tested before the type, so that in raw mode a status answer gives its own text too.
    if (rawMessages()) return rawMessage(errorText(error), phase);
    const AppLocalizations& l = catalogue();
    QString message;
    // Branches run from known types to unknown ones. In the last branch the error's own text, not
    // a catalogue message, reaches the user, so the log line with the stack is written there.
    if (const auto* http = dynamic_cast<const BackStoreHttpException*>(&error)) {
        message = httpMessage(l, *http);
    } else if (dynamic_cast<const SocketException*>(&error)) {
        message = l.networkIsOff();
    } else if (auto typed = typedMessage(l, error, stackTrace)) {
        message = *typed;
    } else {
        Logger::error(error, stackTrace);
        message = errorText(error);
    }
    return withPhase(l, message, phase);
}

QString UserError::getAndLogErrorMsg(std::exception_ptr error, std::optional<ErrorPhase> phase,
                                     std::optional<QString> stackTrace) {
    // Rethrowing is how the object behind an exception_ptr is reached. A null pointer throws
    // nothing and goes on to the text overload below, like an exception of a foreign type.
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return getAndLogErrorMsg(e, phase, std::move(stackTrace));
    } catch (...) {
        // Not a std::exception: told by the text errorText gives it, below.
    }
    return getAndLogErrorMsg(errorText(error), phase, std::move(stackTrace));
}

void UserError::setRawMessages(bool raw) { rawMessages() = raw; }

QString UserError::getAndLogErrorMsg(const QString& error, std::optional<ErrorPhase> phase,
                                     std::optional<QString> stackTrace) {
    if (rawMessages()) return rawMessage(error, phase);
    const AppLocalizations& l = catalogue();
    // A bare text has no type to choose a message by, so it is logged and shown as it stands; only
    // the phase in front is translated.
    Logger::error(error, stackTrace);
    return withPhase(l, error, phase);
}

}  // namespace gridlark
