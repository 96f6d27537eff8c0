#pragma once
// Turns any failure into one localised message for the user and logs the cases worth a log line.
#include <QString>
#include <exception>
#include <optional>

namespace gridlark {

// The background work in which an error happened: writing queued data, or synchronising media.
enum class ErrorPhase { update, fileSynchro };

class UserError {
public:
    // The message in the home screen's language (English without a home screen), prefixed by the
    // phase when one is given. stackTrace goes with the log line of an unforeseen error; without
    // it, the stack captured where one of our exceptions was made is used.
    static QString getAndLogErrorMsg(std::exception_ptr error, std::optional<ErrorPhase> phase = std::nullopt,
                                     std::optional<QString> stackTrace = std::nullopt);
    static QString getAndLogErrorMsg(const std::exception& error, std::optional<ErrorPhase> phase = std::nullopt,
                                     std::optional<QString> stackTrace = std::nullopt);
    // A failure known only by its text.
    static QString getAndLogErrorMsg(const QString& error, std::optional<ErrorPhase> phase = std::nullopt,
                                     std::optional<QString> stackTrace = std::nullopt);

    // While set, the message is the error's raw English text, prefixed by the phase's message key,
    // so that tests read exact texts in any language (the tests' entry sets it).
    static void setRawMessages(bool raw);
};

}  // namespace gridlark
