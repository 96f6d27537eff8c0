/*
 * Reads kernel and PostgreSQL counters around a measured run. Time spent waiting for a core comes
 * from /proc, the rest through libpq, with each function or object using a connection of its own.
 * The sampler polls on its own thread from construction until means() or the destructor stops it,
 * and its counts are read after the join. Statement counters are reset at construction and read by
 * print(), so that object is made just before the work it should count. Settling and sampling
 * throw when they cannot connect, while statement counts report on stderr and let the run go on.
 */
#include "sync_database_probes.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace gridlark::syncbench {

double runQueueSecondsOf(qint64 pid) {
    double waited = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        // A thread may end between the listing and this open; it then adds nothing.
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
        // The second field is in nanoseconds: a line "5000000 2000000000 40" adds 2.0 seconds.
        if (fields.size() >= 2) waited += fields[1].toDouble() / 1e9;
    }
    return waited;
}

// A failure is kept as text and thrown at the end, so that the connection is closed on that path
// too. The text must be copied before PQfinish, which frees the message libpq points to.
void settleDatabase(const std::string& url) {
    PGconn* connection = PQconnectdb(url.c_str());
    std::string refused;
    if (PQstatus(connection) != CONNECTION_OK) refused = PQerrorMessage(connection);
    // The vacuum dirties pages itself, so the checkpoint has to follow it. They are sent one by
    // one because VACUUM refuses to run in a transaction block, which one string of several
    // statements would amount to.
    for (const char* work : {"VACUUM ANALYZE", "CHECKPOINT"}) {
        if (!refused.empty()) break;
        PGresult* result = PQexec(connection, work);
        if (PQresultStatus(result) != PGRES_COMMAND_OK) refused = std::string(work) + ": " + PQerrorMessage(connection);
        PQclear(result);
    }
    PQfinish(connection);
    if (!refused.empty()) throw std::runtime_error("the database was not settled: " + refused);
}

ActivitySampler::ActivitySampler(const std::string& url) {
    connection_ = PQconnectdb(url.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) throw std::runtime_error("the sampler cannot connect");
    // Started last: from here until the join the connection belongs to the thread, as libpq allows
    // one thread at a time on a connection.
    thread_ = std::thread([this] { run(); });
}

// After means() the thread is no longer joinable and only the connection is left to close.
// Otherwise the join must come first, since run() may be in the middle of a query.
ActivitySampler::~ActivitySampler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    PQfinish(connection_);
}

// Ends the sampling for good; a later call returns the same means. The counts are plain fields, so
// they may be read only once the thread is joined.
std::map<std::string, double> ActivitySampler::means() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::map<std::string, double> out;
    // Divided by all samples, including those where the key was absent: 250 sightings over 100
    // samples give 2.5 connections.
    for (const auto& [key, count] : counts_) out[key] = samples_ ? double(count) / samples_ : 0;
    return out;
}

void ActivitySampler::run() {
    while (!stop_) {
        // The sampler's own backend is left out. A connection idle inside a transaction has
        // another state than 'idle' and is counted; one without a wait event counts as 'cpu'.
        PGresult* result = PQexec(connection_,
                                  "SELECT state, coalesce(wait_event_type || ':' || wait_event, 'cpu') FROM "
                                  "pg_stat_activity WHERE backend_type = 'client backend' AND pid <> "
                                  "pg_backend_pid() AND state <> 'idle'");
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            // Counted even when no row comes back, so that quiet moments lower the means.
            ++samples_;
            for (int i = 0; i < PQntuples(result); ++i)
                ++counts_[std::string(PQgetvalue(result, i, 0)) + "/" + PQgetvalue(result, i, 1)];
        }
        PQclear(result);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

StatementCounts::StatementCounts(const std::string& url) {
    connection_ = PQconnectdb(url.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) return;
    PGresult* made = PQexec(connection_, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    const bool created = PQresultStatus(made) == PGRES_COMMAND_OK;
    PQclear(made);
    if (!created) return;
    // The extension can be created on a server that did not preload its library, but this call
    // then fails, so its result decides whether print() has anything to read.
    PGresult* reset = PQexec(connection_, "SELECT pg_stat_statements_reset()");
    usable_ = PQresultStatus(reset) == PGRES_TUPLES_OK;
    PQclear(reset);
}

StatementCounts::~StatementCounts() { PQfinish(connection_); }

void StatementCounts::print(double batches) {
    if (!usable_ || batches <= 0) {
        std::fprintf(stderr, "statements: pg_stat_statements is not loaded by the server\n");
        return;
    }
    PGresult* result =
        PQexec(connection_,
               "SELECT calls, rows, total_exec_time, total_plan_time, shared_blks_hit, plans, "
               "regexp_replace(query, '\\s+', ' ', 'g') FROM pg_stat_statements WHERE dbid = (SELECT oid FROM "
               "pg_database WHERE datname = current_database()) AND query NOT LIKE '%pg_stat_statements%' "
               "ORDER BY total_exec_time DESC");
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "statements: %s\n", PQerrorMessage(connection_));
        PQclear(result);
        return;
    }
    // Planning shows only on a server that tracks it (pg_stat_statements.track_planning): a
    // statement planned at each call (a custom plan) costs its planning every time.
    double calls = 0, time = 0, planning = 0;
    std::fprintf(stderr, "%9s %9s %9s %9s %10s %9s  %s\n", "calls/b", "rows/call", "exec_ms/b", "plan_ms/b",
                 "plans/call", "blks/call", "statement");
    for (int i = 0; i < PQntuples(result); ++i) {
        const double c = std::atof(PQgetvalue(result, i, 0)), rows = std::atof(PQgetvalue(result, i, 1));
        const double exec = std::atof(PQgetvalue(result, i, 2)), plan = std::atof(PQgetvalue(result, i, 3));
        const double blocks = std::atof(PQgetvalue(result, i, 4)), plans = std::atof(PQgetvalue(result, i, 5));
        // Summed before the filter below, so the last line also covers statements that are not
        // listed.
        calls += c;
        time += exec;
        planning += plan;
        // 4 calls over 500 batches make 0.008 a batch and get no line.
        if (c / batches < 0.01) continue;
        std::fprintf(stderr, "%9.2f %9.1f %9.4f %9.4f %10.3f %9.1f  %.150s\n", c / batches, c > 0 ? rows / c : 0,
                     exec / batches, plan / batches, c > 0 ? plans / c : 0, c > 0 ? blocks / c : 0,
                     PQgetvalue(result, i, 6));
    }
    std::fprintf(stderr, "%9.2f %9s %9.4f %9.4f  in all a batch\n", calls / batches, "", time / batches,
                 planning / batches);
    PQclear(result);
    // Updates that left the table's indexes alone (HOT), dead row versions and the server's own vacuums and
    // analyses (each makes every connection plan its statements on that table again), since the start.
    PGresult* tables = PQexec(connection_,
                              "SELECT relname, n_tup_upd, n_tup_hot_upd, n_dead_tup, n_live_tup, autovacuum_count, "
                              "autoanalyze_count FROM pg_stat_user_tables WHERE n_tup_upd > 0 ORDER BY relname");
    if (PQresultStatus(tables) == PGRES_TUPLES_OK)
        for (int i = 0; i < PQntuples(tables); ++i)
            std::fprintf(stderr, "table %s: updates %s, of them HOT %s; dead %s, live %s; vacuumed %s, analysed %s\n",
                         PQgetvalue(tables, i, 0), PQgetvalue(tables, i, 1), PQgetvalue(tables, i, 2),
                         PQgetvalue(tables, i, 3), PQgetvalue(tables, i, 4), PQgetvalue(tables, i, 5),
                         PQgetvalue(tables, i, 6));
    PQclear(tables);
}

}  // namespace gridlark::syncbench
