#pragma once
// The call stack of the place where an error was made, captured cheaply (raw return addresses)
// and turned into text only when someone logs it.
#include <QString>
#include <memory>
#include <vector>

namespace gridlark {

class StackTrace {
public:
    // The frames of the caller of capture(); empty where the platform cannot walk the stack.
    static StackTrace capture();

    bool isEmpty() const { return frames_.empty(); }
    // One frame per line, innermost first.
    QString toString() const;

private:
    std::vector<void*> frames_;
};

}  // namespace gridlark
