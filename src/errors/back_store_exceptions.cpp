/*
 * Each constructor composes its fixed sentence for AppException, which also captures the stack,
 * and then keeps the raw values as const members for handlers to inspect.
 */
#include "errors/back_store_exceptions.h"

namespace gridlark {

// Only the code enters the text, as in "status code : 404"; body and retryAfter must be read from
// the members.
BackStoreHttpException::BackStoreHttpException(int statusCode_, std::optional<QString> body_,
                                               std::optional<std::chrono::seconds> retryAfter_)
    : AppException(QStringLiteral("status code : ") + QString::number(statusCode_)),
      statusCode(statusCode_),
      body(std::move(body_)),
      retryAfter(retryAfter_) {}

StaleDataException::StaleDataException()
    : AppException(QStringLiteral("Data has been modified by another user. Please refresh and try again.")) {}

// The base is initialised first, so error_ is still intact when errorText reads it; a null one
// gives "Error during update : Unknown error."
UpdateException::UpdateException(std::shared_ptr<const FileUpdate> update_, std::exception_ptr error_)
    : AppException(QStringLiteral("Error during update : ") + errorText(error_) + QLatin1Char('.')),
      update(std::move(update_)),
      error(std::move(error_)) {}

LoginFailedException::LoginFailedException() : AppException(QStringLiteral("login failed")) {}

SocketException::SocketException(QString message, Kind kind_) : AppException(std::move(message)), kind(kind_) {}

// The shift divides by 1048576 and rounds down, so 10485760 bytes reads as 10 MB.
AnswerTooLargeException::AnswerTooLargeException(qint64 limitBytes_)
    : AppException(QStringLiteral("The service's answer is larger than %1 MB and was not read").arg(limitBytes_ >> 20)),
      limitBytes(limitBytes_) {}

UnreadableAnswerException::UnreadableAnswerException(QString detail)
    : AppException(QStringLiteral("Unreadable answer of the service: ") + detail) {}

TimeoutException::TimeoutException(QString message) : AppException(std::move(message)) {}

}  // namespace gridlark
