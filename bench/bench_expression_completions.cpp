// The completion rule runs on every key and caret move of an expression field: list the
// vocabulary entries matching the word at the cursor, for a schema with many related columns.
#include "filters/expression_text_editing.h"

#include <benchmark/benchmark.h>

using namespace gridlark;

namespace {

QList<AutocompleteSuggestion> vocabulary(int columns) {
    QList<AutocompleteSuggestion> all;
    for (int i = 0; i < columns; ++i) {
        const QString token = QStringLiteral("#{Sheet %1}.{Column %2}").arg(i % 50).arg(i);
        all.append({token, token, SuggestionType::column, std::nullopt});
    }
    return all;
}

void BM_CompletionsForTypedPath(benchmark::State& state) {
    const QList<AutocompleteSuggestion> all = vocabulary(int(state.range(0)));
    const QString text = QStringLiteral("SUM(#{Purchase}.{Amount}) > 100 AND #{sheet 1");
    const TextSelection cursor = TextSelection::collapsed(int(text.size()));
    for (auto _ : state) benchmark::DoNotOptimize(visibleSuggestions(all, true, text, cursor));
}
BENCHMARK(BM_CompletionsForTypedPath)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
