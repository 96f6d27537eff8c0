#pragma once
// Failures of the cloud client: refused REST calls, network and time-out failures, and the
// failures of the data synchronisation.
#include "errors/app_exception.h"

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace gridlark {

class FileUpdate;

// A call the service refused (or a back-store operation refused locally in the same terms).
class BackStoreHttpException : public AppException {
public:
    explicit BackStoreHttpException(int statusCode, std::optional<QString> body = std::nullopt,
                                    std::optional<std::chrono::seconds> retryAfter = std::nullopt);
    const int statusCode;
    // The answer's body when the operation keeps it; for a local refusal, a short explanation.
    const std::optional<QString> body;
    // How long a busy service (429, 503) asked to be left alone, from its "Retry-After" header.
    const std::optional<std::chrono::seconds> retryAfter;
};

// The service still reports a concurrent change after the retries.
class StaleDataException : public AppException {
public:
    StaleDataException();
};

// The failure of writing one queued record during data synchronisation.
class UpdateException : public AppException {
public:
    UpdateException(std::shared_ptr<const FileUpdate> update, std::exception_ptr error);
    const std::shared_ptr<const FileUpdate> update;
    const std::exception_ptr error;
};

// A refused interactive sign-in.
class LoginFailedException : public AppException {
public:
    LoginFailedException();
};

// The connection to the service failed below HTTP (no route, refused, reset, TLS handshake).
class SocketException : public AppException {
public:
    enum class Kind { socket, handshake };
    explicit SocketException(QString message, Kind kind = Kind::socket);
    const Kind kind;
};

// The service's answer was longer than the call reads: its connection was closed unread past it.
class AnswerTooLargeException : public AppException {
public:
    explicit AnswerTooLargeException(qint64 limitBytes);
    const qint64 limitBytes;
};

// The service answered, but not with what the call reads: text that is not JSON, a record of
// another shape, a report that is no PDF. A proxy's page or a broken service gives such answers;
// the text says what was wrong, for the log, and never quotes the answer.
class UnreadableAnswerException : public AppException {
public:
    explicit UnreadableAnswerException(QString detail);
};

// An asynchronous operation did not end within its time.
class TimeoutException : public AppException {
public:
    explicit TimeoutException(QString message);
};

}  // namespace gridlark
