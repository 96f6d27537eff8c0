#pragma once
// What the synchronisation bench reads of its own process and of the processes it started (the
// service, the database server): CPU, the wait for a core, and the cores they are kept to.
#include <QByteArray>

namespace gridlark::syncbench {

// CPU seconds of this process (the client and its worker threads; the service runs apart).
double clientCpuSeconds();

// `--database-cores 2,3` keeps the database server to those cores, `--service-cores 4` the service
// processes (the first only when `--second-service-cores 5` gives the second's), so that layouts
// can be compared; the bench's own threads and the balancer stay where taskset put the bench.
void pinLayout();

// CPU seconds of this process's descendants named `name` ("postgres", the database server and its
// backends; "gridlark-testse", the service processes); backends that ended meanwhile count through
// their server.
double descendantsCpuSeconds(const QByteArray& name);

// Seconds the threads of this process's descendants named `name` waited for a core.
double descendantsRunQueueSeconds(const QByteArray& name);

// CPU seconds of this process's threads of one name ("QNetworkAccessM": the HTTP client's
// thread), to tell its part from the window thread's.
double threadsCpuSeconds(const QByteArray& name);

// With GRIDLARK_BENCH_WINDOWS naming a file, each timed window of a bench (`on` true at its start,
// false at its end) adds a line to it: its start and end on the monotonic clock, in seconds, so
// that a profile taken on that clock (perf record -k CLOCK_MONOTONIC) can be cut to the windows.
void profilerWindow(bool on);

}  // namespace gridlark::syncbench
