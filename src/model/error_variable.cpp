/*
 * Turns a held exception into the text a failed cell shows. One describer serves all error values,
 * so installing another changes the text of existing values too.
 */
#include "model/error_variable.h"

#include "errors/filter_exceptions.h"

namespace gridlark {

namespace {
// Created on first use, so it is ready even for a call made during static initialisation.
ErrorVariable::Describer& describer() {
    static ErrorVariable::Describer d;
    return d;
}
}  // namespace

ErrorVariable::ErrorVariable(QString expression, std::exception_ptr error,
                             std::shared_ptr<ExpressionLabelTranslator> labelTranslator)
    : expression_(std::move(expression)), error_(std::move(error)), labelTranslator_(std::move(labelTranslator)) {}

QString exceptionText(const std::exception_ptr& error) {
    if (!error) return QString();
    try {
        // Rethrowing is how the type behind the pointer is found.
        std::rethrow_exception(error);
    } catch (const FilterException& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString ErrorVariable::errorText() const { return exceptionText(error_); }

QString ErrorVariable::toText() const {
    // An empty describer tests false, so setting one uninstalls the describer.
    if (const auto& d = describer()) {
        if (auto text = d(*this)) return prefix + *text;
    }
    return prefix + errorText();
}

void ErrorVariable::setDescriber(Describer d) { describer() = std::move(d); }

}  // namespace gridlark
