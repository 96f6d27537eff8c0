#include "test_support.h"

#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace gridlark::test {

Task<void> VirtualClock::sleep(std::chrono::milliseconds duration) {
    now_ += duration.count();
    totalSlept += duration.count();
    // Yield to the event loop once so other coroutines get their turn, as a real sleep would.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

ScopedVirtualClock::ScopedVirtualClock() : clock_(std::make_shared<VirtualClock>()) { setClock(clock_); }

ScopedVirtualClock::~ScopedVirtualClock() { setClock(nullptr); }

QString fixturePath(const QString& relative) { return QStringLiteral(GRIDLARK_FIXTURES) + QLatin1Char('/') + relative; }

}  // namespace gridlark::test
