#pragma once
// A timer that fires at every turn of the event loop: the longest gap between two firings is
// the longest time a window on this thread could not have answered. With STALL_TRACE set in
// the environment, every gap over 50 ms is written to stderr with the time it ended, to be
// matched with the log lines around it.
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace gridlark::bench {

class StallMeter {
public:
    StallMeter() : trace_(std::getenv("STALL_TRACE") != nullptr) {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        clock_.start();
        timer_.start();
    }
    // The longest gap so far, in milliseconds, the current one included.
    double longestMs() const { return double(std::max(longest_, clock_.nsecsElapsed() - last_)) / 1e6; }

private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        if (trace_ && now - last_ > 50'000'000) {
            std::fprintf(stderr, "stall of %.0f ms ended at %s\n", double(now - last_) / 1e6,
                         qPrintable(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz"))));
        }
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }

    bool trace_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// The longest time the event loop went without running a timer of 5 ms: unlike StallMeter it
// leaves the cores to the workers while the loop sleeps.
struct StallWatch {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    const bool trace = std::getenv("STALL_TRACE") != nullptr;
    StallWatch() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        clock.start();
        timer.start();
    }
    void tick() {
        const qint64 now = clock.elapsed();
        // With STALL_TRACE set, each gap over 50 ms is written out with the monotonic time it
        // ended, to be matched with a profile recorded on that clock (perf record -k CLOCK_MONOTONIC).
        if (trace && now - last > 50) {
            timespec ended{};
            clock_gettime(CLOCK_MONOTONIC, &ended);
            std::fprintf(stderr, "stall of %lld ms ended at %ld.%03ld\n", static_cast<long long>(now - last),
                         static_cast<long>(ended.tv_sec), ended.tv_nsec / 1'000'000);
        }
        longest = std::max(longest, now - last);
        last = now;
    }
};

}  // namespace gridlark::bench
