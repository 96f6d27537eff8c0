// Searching the cells and jumping to a match, to the first row or to the last.
#include "data_editor/viewer/sheet_grid.h"
#include "data_editor/viewer/sheet_grid_strips.h"

#include "platform/worker.h"

#include <QApplication>
#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QScrollBar>

namespace gridlark::grid {

// ---- search -------------------------------------------------------------------------------------------

void SheetGrid::toggleSearch() {
    searchVisible_ = !searchVisible_;
    stopSearchAway();
    if (searchVisible_) {
        searchMatches_ = SearchMatches();
        currentMatchIndex_ = -1;
        const QSignalBlocker block(searchPanel_->field);
        searchPanel_->field->clear();
        searchPanel_->refresh();
        searchPanel_->show();
        searchPanel_->raise();
        spawn(prepareSearchIndex());
        layoutChildren();
        afterFrame(this, [this] {
            if (searchVisible_) searchPanel_->field->setFocus(Qt::OtherFocusReason);
        });
    } else {
        if (searchPanel_->isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
        searchPanel_->hide();
    }
}

void SheetGrid::performSearch(bool preserveCurrentMatch) {
    const QString text = searchPanel_->field->text();
    // What an earlier text still reads is of no use any more.
    stopSearchAway();
    if (text.isEmpty()) {
        searchMatches_ = SearchMatches();
        currentMatchIndex_ = -1;
        searchPanel_->refresh();
        emit searchShown();
        return;
    }
    const bool large = fields_.sheet->rowCount() > kSearchBuiltInPlaceRows;
    if (!searchInPlace_ && large && !fields_.sheet->searchIndexReady()) {
        pendingSearch_ = preserveCurrentMatch || pendingSearch_.value_or(false);
        if (!preparingSearch_) spawn(prepareSearchIndex());
        return;
    }
    std::optional<CellMatch> previous;
    if (preserveCurrentMatch && currentMatchIndex_ >= 0 && currentMatchIndex_ < searchMatches_.size())
        previous = searchMatches_[currentMatchIndex_];
    if (!large) {
        showMatches(fields_.sheet->find(text), previous);
        return;
    }
    // Texts still missing (the sheet changed while they were built apart) are built by the
    // search itself, away from the window.
    std::shared_ptr<Sheet::SearchRun> run = fields_.sheet->prepareSearch(text, false);
    // Words searched a moment ago (erased back to) are shown at once.
    if (const std::optional<SearchMatches> kept = Sheet::keptMatches(*run)) {
        fields_.sheet->keepSearch(*run, *kept);
        showMatches(*kept, previous);
        return;
    }
    spawn(searchAway(std::move(run), previous));
}

void SheetGrid::stopSearchAway() {
    if (searchStop_) searchStop_->store(true);
    searchStop_.reset();
}

Task<void> SheetGrid::searchAway(std::shared_ptr<Sheet::SearchRun> run, std::optional<CellMatch> previous) {
    QPointer<SheetGrid> self(this);
    const SheetPtr sheet = fields_.sheet;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    searchStop_ = stop;
    // On a thread of its own, not the workers': a keystroke's answer must not wait in their queue
    // behind long work (an earlier keystroke's reading still ending, a list walked, texts built).
    // Named before it is awaited: a lambda made inside the awaited expression has its captures
    // released twice by this compiler.
    auto reading = runBesideWorkers([run, stop] { return Sheet::runSearch(*run, [stop] { return stop->load(); }); });
    std::optional<SearchMatches> found = co_await std::move(reading);
    // A later text, a closed panel or another sheet took its place meanwhile.
    if (!self || stop->load() || !found || sheet != fields_.sheet) co_return;
    searchStop_.reset();
    sheet->keepSearch(*run, *found);
    showMatches(*found, previous);
}

void SheetGrid::showMatches(const SearchMatches& found, std::optional<CellMatch> previous) {
    searchMatches_ = found;
    int index = searchMatches_.isEmpty() ? -1 : 0;
    if (previous) {
        const qsizetype at = searchMatches_.indexOf(*previous);
        if (at >= 0) index = int(at);
    }
    currentMatchIndex_ = index;
    searchPanel_->refresh();
    if (index >= 0) navigateToMatch(index);
    emit searchShown();
}

Task<void> SheetGrid::prepareSearchIndex() {
    if (preparingSearch_) co_return;
    QPointer<SheetGrid> self(this);
    preparingSearch_ = true;
    // The sheet may be replaced or changed while a copy is indexed: try again with the new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const SheetPtr sheet = fields_.sheet;
        if (sheet->searchIndexReady()) break;
        std::shared_ptr<const Sheet::SearchSource> source = sheet->searchSource();
        // Named before it is awaited: a lambda made inside the awaited expression has its
        // captures released twice by this compiler.
        auto building = runOnWorker([source] { return Sheet::buildSearchIndexes(*source); });
        std::shared_ptr<Sheet::SearchIndexes> indexes = co_await std::move(building);
        if (!self) co_return;
        if (sheet->installSearchIndexes(*indexes) && sheet == fields_.sheet) break;
    }
    preparingSearch_ = false;
    if (const std::optional<bool> pending = std::exchange(pendingSearch_, std::nullopt); pending && searchVisible_) {
        // After three changed copies the search builds what is missing itself: it never waits forever.
        searchInPlace_ = true;
        performSearch(*pending);
        searchInPlace_ = false;
    }
}

void SheetGrid::navigateToMatch(int index) {
    if (index < 0 || index >= searchMatches_.size()) return;
    const CellMatch m = searchMatches_[index];
    selectCell(m.row, m.column, false);
    const Columns cols = columnGeometry();
    const double gw = width() > 0 ? width() : windowSize().width();
    const double gh = height() > 0 ? height() : windowSize().height();
    animateTo(hbar_, searchScrollX(cols.left(m.column), cols.width(m.column), gw));
    animateTo(vbar_, searchScrollY(m.row, gh));
}

void SheetGrid::nextMatch() {
    if (searchMatches_.isEmpty()) return;
    const int n = int(searchMatches_.size());
    currentMatchIndex_ = (currentMatchIndex_ + 1) % n;
    searchPanel_->refresh();
    navigateToMatch(currentMatchIndex_);
}

void SheetGrid::previousMatch() {
    if (searchMatches_.isEmpty()) return;
    const int n = int(searchMatches_.size());
    currentMatchIndex_ = (currentMatchIndex_ + n - 1) % n;
    searchPanel_->refresh();
    navigateToMatch(currentMatchIndex_);
}

void SheetGrid::animateTo(QScrollBar* bar, double target) {
    const int to = std::clamp(int(std::lround(target)), bar->minimum(), bar->maximum());
    // A new scroll takes the place of the one still running, from where that one got to: left to
    // run, the earlier one would go on setting the bar (and the grid scrolling for it) each frame,
    // and when the new place is where the bar already stands, it would carry the grid away from it.
    const QList<QPropertyAnimation*> running = bar->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly);
    for (QPropertyAnimation* earlier : running) earlier->stop();
    if (bar->value() == to) return;
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(300);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(bar->value());
    animation->setEndValue(to);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SheetGrid::goToFirstRow() { animateTo(vbar_, 0); }

void SheetGrid::goToLastRow() {
    const Sheet& sheet = *fields_.sheet;
    int last = -1;
    for (int r = sheet.rowCount() - 1; r >= 0 && last < 0; --r) {
        for (int c = 0; c < sheet.columnSlots(); ++c) {
            if (!sheet.formatted(r, c).text.isEmpty()) {
                last = r;
                break;
            }
        }
    }
    animateTo(vbar_, last < 0 ? 0 : last * kRowHeight);
}

}  // namespace gridlark::grid
