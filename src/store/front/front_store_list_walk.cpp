// The walks that build a list's lines: every row as it is, or each row's condition and computed
// columns evaluated, on the window thread or in parts on worker threads. How a walk is run lives
// here (the parts, their threads, the errors described afterwards); one walk over the rows lives
// in front_store_list_row_walk.cpp.
#include "store/front/front_store_list_walk.h"

#include "errors/store_exceptions.h"
#include "filters/expression_label_translator.h"
#include "filters/filter_parser.h"
#include "model/error_variable.h"
#include "model/sheet_datas.h"
#include "platform/worker.h"
#include "store/front/front_store_list_row_walk.h"

#include <QHash>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

namespace {

using listing::ListCondition;

// The same condition with expressions of its own, for a walk over part of the rows on
// another thread.
ListCondition listConditionCopy(const ListCondition& condition) {
    ListCondition copy;
    copy.text = condition.text;
    copy.parentRows = condition.parentRows;
    copy.forcedVirtuals = condition.forcedVirtuals;
    for (auto it = copy.forcedVirtuals.crbegin(); it != copy.forcedVirtuals.crend(); ++it) {
        copy.forcedNodes.push_back(std::make_unique<Variable>(*it));
    }
    copy.conditionFirst = condition.conditionFirst;
    return copy;
}

// The sheets of the schema as loaded when a list began, read in place of the store by a list
// built away from the window thread: the store edits a copy of a sheet while a reader holds it,
// so these are the sheets as they were, whatever is edited meanwhile. A sheet that was not
// loaded is refused as the store refuses it.
class HeldSheets : public StoreApi {
public:
    HeldSheets(const std::shared_ptr<AsyncStore>& store, const MetaDatas& metadatas) {
        for (const auto& [code, descriptor] : metadatas.descriptors) {
            labels_.insert(code, descriptor.label.isEmpty() ? code : descriptor.label);
            try {
                sheets_.insert(code, store->getSheetDatas(code));
            } catch (const std::exception&) {
                // Not loaded: refused below.
            }
        }
    }

    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet) override {
        const auto found = sheets_.constFind(sheet);
        if (found == sheets_.constEnd())
            throw UnavailableSheetsException(QStringList{sheet}, QStringList{labels_.value(sheet, sheet)});
        return found.value();
    }

private:
    QHash<QString, std::shared_ptr<const SheetDatas>> sheets_;
    QHash<QString, QString> labels_;
};

// A walk away's lines with the computed cells whose value is an error, still to be described.
struct WalkedWithErrors {
    listing::WalkedAway walked;
    listing::DeferredErrors errors;
};

}  // namespace

namespace listing {

std::shared_ptr<StoreApi> heldSheets(const std::shared_ptr<AsyncStore>& store, const MetaDatas& metadatas) {
    return std::make_shared<HeldSheets>(store, metadatas);
}

WalkedHere walkHere(AsyncStore* store, const std::shared_ptr<const MetaDatas>& metadatas, const SheetDatas& datas,
                    const SheetDescriptor& descriptor, const QString& listed, const Context& context,
                    const ListCondition& condition, Expression* parsedCondition, const RememberedRows& remembered,
                    std::shared_ptr<ExpressionLabelTranslator> translator, QList<FilteredLine>& lines) {
    ReferenceLabels labels(metadatas, [store](const QString& s) { return store->getSheetDatas(s); });
    WalkAhead ahead = walkAhead(datas, metadatas, datas.virtualValues, listed, condition, bool(parsedCondition), store,
                                labels, translator);
    RowWalk walk(store, datas, datas.virtualValues, descriptor, listed, context, condition, parsedCondition, remembered,
                 labels, translator, ahead);
    LineSink sink(lines);
    const qsizetype evaluatedRows = condition.parentRows ? condition.parentRows->size() : datas.datas.size();
    walk.run(condition.parentRows, 0, int(evaluatedRows), sink);
    return WalkedHere{std::move(walk.keptRows), walk.reported};
}

// The walk over the rows on a worker thread, on the sheets as they were when the list began
// (evaluation reads them, never the store) and with computed values of its own; the error cells
// are described on the window thread, then written into the lines on a worker.
Task<WalkedAway> walkAway(std::shared_ptr<AwayWalk> job) {
    std::shared_ptr<const listing::RowSearch> search = job->search;
    auto walk = [job = std::move(job)]() mutable {
        WalkedWithErrors walkedWithErrors;
        WalkedAway& walked = walkedWithErrors.walked;
        {
            AwayWalk& w = *job;
            auto sheetOf = [&w](const QString& sheet) { return w.sheets->getSheetDatas(sheet); };
            if (w.remembered.rows) w.remembered.rows = &*w.condition.parentRows;
            const int rowCount = int(w.datas->datas.size());
            const std::optional<QList<int>>& rows = w.condition.parentRows;
            const int evaluatedCount = rows ? int(rows->size()) : rowCount;
            // The walk's own computed values, sized once and made in parts: the parts of the walk
            // then write their rows in place. A search makes the lines of some rows only, the
            // whole list following: it reads the sheet's values and writes none.
            const bool writesComputed = !w.search;
            if (writesComputed) {
                const QList<RowVirtualValues> sheets = std::move(w.computed);
                const size_t count = size_t(std::max(rowCount, int(sheets.size())));
                const size_t madeParts = listing::searchThreads(count);
                const size_t madeStep = (count + madeParts - 1) / madeParts;
                listing::ListMadeInParts<RowVirtualValues> own(count, madeParts);
                listing::runParts(madeParts, [&](size_t p) {
                    const size_t start = std::min(count, p * madeStep);
                    own.make(p, start, std::min(count, start + madeStep),
                             [&](RowVirtualValues* first, size_t from, size_t to) {
                                 const size_t copied = std::clamp(size_t(sheets.size()), from, to);
                                 if (copied > from)
                                     std::uninitialized_copy_n(sheets.constData() + from, copied - from, first);
                                 std::uninitialized_value_construct_n(first + (copied - from), to - copied);
                             });
                });
                w.computed = own.take();
            }
            ReferenceLabels aheadLabels(w.metadatas, sheetOf);
            WalkAhead ahead =
                walkAhead(*w.datas, w.metadatas, w.computed, w.listed, w.condition, bool(w.parsedCondition),
                          w.sheets.get(), aheadLabels, w.translator, listing::searchThreads(size_t(rowCount)),
                          [&] { return ReferenceLabels(w.metadatas, sheetOf); });
            // The rows in parts on a few threads, each part with its own expressions and labels.
            const size_t parts = listing::searchThreads(size_t(evaluatedCount));
            const int step = int((size_t(evaluatedCount) + parts - 1) / parts);
            // Without a condition or a search every row is listed (but one whose computed column
            // fails): each part makes and writes its lines in place, in one list made for every row.
            const bool inPlace = !w.parsedCondition && !w.search;
            struct Part {
                int from = 0;
                int written = 0;
                QList<int> keptRows;
                bool reported = false;
                DeferredErrors errors;
            };
            std::vector<Part> done(parts);
            // Runs `walk` on part p's own walk over its rows, with its own expressions and labels.
            auto walkPart = [&](size_t p, const std::function<void(RowWalk&, int, int)>& walk) {
                const int from = std::min(evaluatedCount, int(p) * step);
                const int to = std::min(evaluatedCount, from + step);
                ListCondition condition = listConditionCopy(w.condition);
                ExpressionPtr parsed = w.parsedCondition ? filterParser().parse(w.condition.text).root : nullptr;
                ReferenceLabels labels(w.metadatas, sheetOf);
                RowWalk part(w.sheets.get(), *w.datas, w.computed, *w.descriptor, w.listed, w.context, condition,
                             parsed.get(), w.remembered, labels, labelTranslatorFor(w.metadatas, w.listed), ahead);
                part.deferredErrors = &done[p].errors;
                part.writesComputed = writesComputed;
                if (w.search) part.keepRowsHolding(*w.search);
                walk(part, from, to);
            };
            QList<FilteredLine> lines;
            if (inPlace) {
                listing::ListMadeInParts<FilteredLine> places(size_t(evaluatedCount), parts);
                listing::runParts(parts, [&](size_t p) {
                    walkPart(p, [&](RowWalk& part, int from, int to) {
                        FilteredLine* first =
                            places.make(p, size_t(from), size_t(to), [](FilteredLine* at, size_t begin, size_t end) {
                                std::uninitialized_default_construct_n(at, end - begin);
                            });
                        LineSink sink(first);
                        part.run(rows, from, to, sink);
                        done[p].from = from;
                        done[p].written = sink.written();
                        done[p].keptRows = std::move(part.keptRows);
                        done[p].reported = part.reported;
                    });
                });
                lines = places.take();
                // Moved only where a part left rows out.
                int offset = 0;
                for (const Part& part : done) {
                    if (offset != part.from) {
                        for (int k = 0; k < part.written; ++k) swap(lines[offset + k], lines[part.from + k]);
                    }
                    offset += part.written;
                }
                lines.resize(offset);
            } else {
                // Each part finds the rows that pass first; then, every part's count known, makes
                // their lines where they go in one list: a line moved would copy its maps' storage,
                // and every line written twice would be fresh memory twice.
                std::vector<RowWalk::Passed> passed(parts);
                listing::runParts(parts, [&](size_t p) {
                    walkPart(p, [&](RowWalk& part, int from, int to) {
                        part.select(rows, from, to, passed[p]);
                        done[p].keptRows = std::move(part.keptRows);
                        done[p].reported = part.reported;
                    });
                });
                std::vector<size_t> offsets(parts + 1, 0);
                for (size_t p = 0; p < parts; ++p) offsets[p + 1] = offsets[p] + passed[p].rows.size();
                listing::ListMadeInParts<FilteredLine> joined(offsets[parts], parts);
                listing::runParts(parts, [&](size_t p) {
                    walkPart(p, [&](RowWalk& part, int, int) {
                        FilteredLine* first =
                            joined.make(p, offsets[p], offsets[p + 1], [](FilteredLine* at, size_t begin, size_t end) {
                                std::uninitialized_default_construct_n(at, end - begin);
                            });
                        LineSink sink(first);
                        part.build(passed[p], sink);
                        done[p].written = sink.written();
                        passed[p] = RowWalk::Passed();
                    });
                });
                lines = joined.take();
            }
            int offset = 0;
            for (Part& part : done) {
                walkedWithErrors.errors.merge(std::move(part.errors), offset);
                offset += part.written;
                walked.keptRows += part.keptRows;
                walked.reported = walked.reported || part.reported;
            }
            walked.lines = std::move(lines);
            walked.computed = std::move(w.computed);
        }
        job.reset();
        return walkedWithErrors;
    };
    Task<WalkedWithErrors> running = runOnWorker(std::move(walk));
    WalkedWithErrors done = co_await std::move(running);
    if (done.errors.kinds.empty()) co_return std::move(done.walked);
    QStringList texts;
    for (const DeferredErrors::Kind& kind : done.errors.kinds) texts << kind.error->toText();
    auto describe = [done = std::move(done), texts, search = std::move(search)]() mutable {
        std::vector<int> described;
        for (size_t k = 0; k < done.errors.kinds.size(); ++k) {
            for (const auto& [line, code] : done.errors.kinds[k].cells) {
                done.walked.lines[line].values.addCell(code, UIValue(texts[qsizetype(k)]));
                described.push_back(line);
            }
        }
        // A search kept the lines with a computed error whatever it showed: those whose texts,
        // the error's now among them, do not hold every word go.
        if (search) {
            std::sort(described.begin(), described.end());
            described.erase(std::unique(described.begin(), described.end()), described.end());
            QList<FilteredLine>& lines = done.walked.lines;
            const std::vector<int> holding = listing::linesHoldingWords(lines, *search, described);
            std::vector<char> drop(size_t(lines.size()), 0);
            for (const int line : described) drop[size_t(line)] = 1;
            for (const int line : holding) drop[size_t(line)] = 0;
            qsizetype kept = 0;
            for (qsizetype line = 0; line < lines.size(); ++line) {
                if (drop[size_t(line)]) continue;
                if (kept != line) swap(lines[kept], lines[line]);
                ++kept;
            }
            lines.resize(kept);
        }
        return std::move(done.walked);
    };
    Task<WalkedAway> describing = runOnWorker(std::move(describe));
    co_return co_await std::move(describing);
}

}  // namespace listing
}  // namespace gridlark
