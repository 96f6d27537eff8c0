// The entry of the benchmarks timed against the local service: a console application in test
// mode, then the benchmarks the arguments select.
#include "platform/environment.h"
#include "support/test_seams.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    qputenv(gridlark::kTestModeVariable, "1");
    QCoreApplication app(argc, argv);
    gridlark::test::installTestSeams();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
