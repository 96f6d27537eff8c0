#pragma once
// Common base of the system's own exceptions: each carries its English text (toString, also
// what()) and the stack of the place where it was made, which Logger::error prints.
#include "errors/stack_trace.h"

#include <QString>
#include <exception>
#include <string>

namespace gridlark {

class AppException : public std::exception {
public:
    explicit AppException(QString text);

    const QString& toString() const { return text_; }
    const char* what() const noexcept override { return utf8_.c_str(); }
    const StackTrace& stackTrace() const { return stack_; }

private:
    QString text_;
    std::string utf8_;
    StackTrace stack_;
};

// An error reported by a platform service (secret store, sign-in provider...), with its text code.
class PlatformException : public AppException {
public:
    PlatformException(QString code, QString message = {});
    const QString code;
    const QString message;
};

// The text of any error: toString() of ours, what() of other exceptions.
QString errorText(const std::exception& error);
QString errorText(const std::exception_ptr& error);

}  // namespace gridlark
