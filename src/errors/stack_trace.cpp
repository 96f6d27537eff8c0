/*
 * Records the call stack as raw return addresses and turns them into text only when toString is
 * called, so capturing skips the symbol lookup. Both halves depend on glibc; elsewhere the trace
 * stays empty and prints as an empty string.
 */
#include "errors/stack_trace.h"

#include <QStringList>
#include <cstring>

#if defined(__GLIBC__)
#include <cxxabi.h>
#include <execinfo.h>
#include <cstdlib>
#endif

namespace gridlark {

namespace {
#if defined(__GLIBC__)
// backtrace_symbols gives "binary(mangled+0x12) [0xaddr]": show the demangled name when there is one.
QString describeFrame(const char* raw) {
    const QString text = QString::fromLocal8Bit(raw);
    const char* open = std::strchr(raw, '(');
    const char* plus = open ? std::strchr(open, '+') : nullptr;
    // A frame with no symbol name, such as "app(+0x12) [0x4a]", has nothing to demangle and is
    // returned as it came.
    if (!open || !plus || plus == open + 1) return text;
    const std::string mangled(open + 1, plus);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
        std::free(demangled);
        return text;
    }
    // Keeps everything up to and including "(" and from "+" on, so "app(_Z3foov+0x12)" becomes
    // "app(foo()+0x12)".
    QString out =
        QString::fromLocal8Bit(raw, open - raw + 1) + QString::fromLocal8Bit(demangled) + QString::fromLocal8Bit(plus);
    std::free(demangled);
    return out;
}
#endif
}  // namespace

StackTrace StackTrace::capture() {
    StackTrace trace;
#if defined(__GLIBC__)
    void* buffer[64];
    // At most the 64 innermost frames are kept; deeper callers are dropped.
    const int n = ::backtrace(buffer, 64);
    // Frame 0 is this function.
    if (n > 1) trace.frames_.assign(buffer + 1, buffer + n);
#endif
    return trace;
}

QString StackTrace::toString() const {
    if (frames_.empty()) return {};
    QStringList lines;
#if defined(__GLIBC__)
    char** symbols = ::backtrace_symbols(frames_.data(), int(frames_.size()));
    for (size_t i = 0; i < frames_.size(); ++i) {
        // backtrace_symbols returns null when it can't allocate; the frame then shows its address
        // in hexadecimal.
        QString frame = symbols ? describeFrame(symbols[i]) : QString::number(quintptr(frames_[i]), 16);
        lines << QStringLiteral("#%1 %2").arg(i).arg(frame);
    }
    // The array and its strings are one allocation, so a single free releases them.
    std::free(symbols);
#endif
    return lines.join(QLatin1Char('\n'));
}

}  // namespace gridlark
