#pragma once
// Shared helpers of the test executables.
#include "platform/async.h"
#include "platform/wait.h"

#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

QT_BEGIN_NAMESPACE
// Readable QString values in assertion messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace gridlark::test {

// A clock whose sleeps complete at once and advance a virtual time.
class VirtualClock : public Clock {
public:
    Task<void> sleep(std::chrono::milliseconds duration) override;
    qint64 nowMs() const override { return now_; }
    qint64 elapsedMs() const override { return now_ + setBackBy_; }
    // The wall clock goes back, as when the user or the network sets it; elapsed time goes on.
    void setBack(std::chrono::milliseconds by) {
        now_ -= by.count();
        setBackBy_ += by.count();
    }
    qint64 now_ = 1'700'000'000'000;
    qint64 totalSlept = 0;

private:
    qint64 setBackBy_ = 0;
};

// Installs a virtual clock for the lifetime of the object.
class ScopedVirtualClock {
public:
    ScopedVirtualClock();
    ~ScopedVirtualClock();
    VirtualClock& clock() { return *clock_; }

private:
    std::shared_ptr<VirtualClock> clock_;
};

QString fixturePath(const QString& relative);

}  // namespace gridlark::test
