/*
 * Builds the message text and stack of the base exceptions, and turns a caught or stored error
 * into display text.
 */
#include "errors/app_exception.h"

namespace gridlark {

// utf8_ is converted from text_, not from the moved-from parameter, so text_ must stay declared
// first.
AppException::AppException(QString text)
    : text_(std::move(text)), utf8_(text_.toStdString()), stack_(StackTrace::capture()) {}

PlatformException::PlatformException(QString code_, QString message_)
    : AppException(QStringLiteral("PlatformException(") + code_ + QStringLiteral(", ") + message_ + QLatin1Char(')')),
      code(std::move(code_)),
      message(std::move(message_)) {}

QString errorText(const std::exception& error) {
    if (const auto* own = dynamic_cast<const AppException*>(&error)) return own->toString();
    return QString::fromUtf8(error.what());
}

QString errorText(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so null must be answered here.
    if (!error) return QStringLiteral("Unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace gridlark
