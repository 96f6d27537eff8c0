#pragma once
// What the synchronisation bench reads of the processes and the database beside the writers it
// runs: the scheduler's count of time spent waiting for a core, what the database's connections
// are doing while they run, and what each statement cost (pg_stat_statements).
#include <QtGlobal>
#include <libpq-fe.h>
#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace gridlark::syncbench {

// Seconds the threads of a process spent runnable but waiting for a core, as the scheduler counts
// them (/proc/PID/task/*/schedstat, its second field); 0 where the kernel keeps no count.
double runQueueSecondsOf(qint64 pid);

// The database's deferred work done now rather than in a window about to be measured: dead row
// versions vacuumed (autovacuum then finds nothing due for a while), statistics brought up to
// date, dirty pages written by a checkpoint. Throws when the database refuses.
void settleDatabase(const std::string& url);

// What the database's client connections are doing, sampled every few milliseconds while the
// writers run (pg_stat_activity): the mean count of connections in each state and wait.
class ActivitySampler {
public:
    explicit ActivitySampler(const std::string& url);
    ~ActivitySampler();
    ActivitySampler(const ActivitySampler&) = delete;
    ActivitySampler& operator=(const ActivitySampler&) = delete;
    // "state/wait" -> mean number of connections so, over the samples.
    std::map<std::string, double> means();

private:
    void run();

    PGconn* connection_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::map<std::string, long> counts_;
    long samples_ = 0;
};

// Each statement's calls, rows and time from its construction on (pg_stat_statements, which the
// server must preload: a server started without it prints nothing).
class StatementCounts {
public:
    explicit StatementCounts(const std::string& url);
    ~StatementCounts();
    StatementCounts(const StatementCounts&) = delete;
    StatementCounts& operator=(const StatementCounts&) = delete;
    // Each statement's calls, rows and time a batch, the costliest first; and the calls in all.
    void print(double batches);

private:
    PGconn* connection_ = nullptr;
    bool usable_ = false;
};

}  // namespace gridlark::syncbench
