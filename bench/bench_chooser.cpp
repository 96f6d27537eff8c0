// The spreadsheet chooser over many spreadsheets: how long it takes to open, and to answer each
// keystroke of a search, on the real dialog with the list painted, and the longest pause of the
// event loop while it opens, scrolls from top to bottom, answers the keystrokes and is resized.
// Every spreadsheet has a description of its own, so that nothing measured of one card serves
// another: a mix of none, short, long and of several lines, or all long, accented and of several
// lines.
//
// GRIDLARK_BENCH_SPREADSHEETS: the sizes (default 1000,10000); GRIDLARK_BENCH_ROUNDS: rounds per
// size, medians reported; GRIDLARK_BENCH_SHOTS=folder: also writes pictures of the dialog, in
// English and French, few and many spreadsheets, narrow and wide, empty and without a match.
#include "stall_meter.h"
#include "l10n/app_localizations.h"
#include "platform/logger.h"
#include "shell/choose_file_dialog.h"
#include "store/back/fake_back_store.h"
#include "store/front/front_store.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace gridlark {
namespace {

// A service answering at once with the spreadsheets whose name, lower-cased, holds the text.
class ManySpreadsheets : public FakeBackStore {
public:
    // `round` numbers the descriptions apart from those of other rounds, so that each round opens
    // a chooser over descriptions never measured before.
    explicit ManySpreadsheets(int count, bool allLong = false, int round = 0) {
        const QStringList words = {QString::fromUtf8("Hélène"),  QStringLiteral("Inventaire"),
                                   QStringLiteral("Stock"),      QString::fromUtf8("Ateliers"),
                                   QString::fromUtf8("Clients"), QString::fromUtf8("Été")};
        const QStringList roles = {QStringLiteral("OWNER"), QStringLiteral("ADMIN"), QStringLiteral("EDIT"),
                                   QStringLiteral("VIEW"), QString()};
        quint32 seed = 12345;
        auto below = [&seed](quint32 n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        for (int i = 0; i < count; ++i) {
            SpreadsheetInfos infos;
            infos.id = QString::number(i + 1);
            infos.name = words[below(6)] + QLatin1Char(' ') + words[below(6)] + QLatin1Char(' ') + QString::number(i);
            const qint64 n = qint64(round) * 1'000'000 + i;
            switch (allLong ? 4 + i % 2 : i % 4) {
            case 0: break;
            case 1: infos.description = QStringLiteral("Tenu par l'équipe %1").arg(n); break;
            case 2:
                infos.description = QStringLiteral(
                                        "Relevés %1 des ateliers du nord, mis à jour chaque semaine par "
                                        "l'équipe de maintenance et vérifiés le lundi")
                                        .arg(n);
                break;
            case 3:
                infos.description = QStringLiteral(
                                        "Inventaire %1\nDeuxième ligne\nTroisième ligne\nQuatrième ligne "
                                        "qui ne se voit pas")
                                        .arg(n);
                break;
            case 4:
                infos.description = QStringLiteral(
                                        "Relevés n°%1 des ateliers d'Orléans, Besançon et Génissiat : "
                                        "vérifiés à l'aube chaque été, dépôts réétiquetés, écarts notés "
                                        "à même l'inventaire.\nÀ reprendre en août ; cf. carnet Œ-%1")
                                        .arg(n);
                break;
            default:
                infos.description = QStringLiteral(
                                        "Équipe « Hélène » %1 — tâches reçues, déjà triées, "
                                        "prêtes à être contrôlées\nDeuxième ligne très détaillée sur les "
                                        "opérations de maintenance préventive des châssis et des pièces "
                                        "d'usure\nTroisième ligne\nQuatrième ligne qui ne se voit pas")
                                        .arg(n);
            }
            infos.ownerUserMail = QStringLiteral("owner%1@example.org").arg(below(40));
            infos.userPermission = roles[int(i % roles.size())];
            infos.language = i % 3 == 0 ? QStringLiteral("fr") : QStringLiteral("en");
            infos.revisionTime = QDateTime(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC).addSecs(qint64(below(30'000'000)));
            lowerNames_.append(infos.name.toLower());
            all_.append(infos);
        }
    }
    Task<QList<SpreadsheetInfos>> allFileList(std::optional<QString> filter) override { co_return matching(filter); }
    Task<QList<SpreadsheetInfos>> getPublicSpreadsheets(std::optional<QString> filter) override {
        co_return matching(filter);
    }

private:
    QList<SpreadsheetInfos> matching(const std::optional<QString>& filter) const {
        QList<SpreadsheetInfos> found;
        const QString text = filter.value_or(QString()).toLower();
        for (qsizetype i = 0; i < all_.size(); ++i)
            if (lowerNames_.at(i).contains(text)) found.append(all_.at(i));
        return found;
    }
    QList<SpreadsheetInfos> all_;
    QStringList lowerNames_;  // lowered once: the service's own work is not what is measured
};

double msOf(const std::function<void()>& work) {
    QElapsedTimer clock;
    clock.start();
    work();
    return double(clock.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The dialog in a window speaking `language`, shown at `size` with its first answer in.
struct Opened {
    QWidget window;
    std::unique_ptr<ChooseFileDialog> dialog;
    Opened(std::shared_ptr<FrontStore> front, const QString& language, QSize size, bool showPublic) {
        AppLocalizations::install(&window, lookupAppLocalizations(language));
        dialog = std::make_unique<ChooseFileDialog>(
            std::move(front), [](SpreadsheetInfos) -> Task<std::optional<SpreadsheetInfos>> { co_return std::nullopt; },
            showPublic, &window);
        dialog->resize(size);
        dialog->show();
        answered();
    }
    void answered() {
        while (dialog->isLoading())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        settle();
    }
    QLineEdit* search() const { return dialog->findChild<QLineEdit*>(QStringLiteral("chooserSearch")); }
    QAbstractItemView* list() const { return dialog->findChild<QAbstractItemView*>(QStringLiteral("chooserList")); }
};

// The longest pause of the event loop while `work` runs, in milliseconds.
double pauseOf(const std::function<void()>& work) {
    bench::StallWatch stalls;
    work();
    stalls.tick();
    return double(stalls.longest);
}

// The most processor time this thread spent between two turns of a 5 ms timer while `work` runs,
// in milliseconds: the longest pause the window's own work makes, whatever other processes take
// of the cores meanwhile, so that a busy machine compares like a quiet one.
double busiestTurnOf(const std::function<void()>& work) {
    const auto cpuNs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    QTimer timer;
    qint64 last = cpuNs();
    qint64 longest = 0;
    const auto tick = [&] {
        const qint64 now = cpuNs();
        longest = std::max(longest, now - last);
        last = now;
    };
    QObject::connect(&timer, &QTimer::timeout, tick);
    timer.start(5);
    work();
    tick();
    return double(longest) / 1e6;
}

void BM_Chooser(benchmark::State& state) {
    const int count = int(state.range(0));
    const bool allLong = state.range(1) != 0;
    const int rounds = std::max(1, qEnvironmentVariableIntValue("GRIDLARK_BENCH_ROUNDS"));
    const QString typedText = QString::fromUtf8("hélène 1");
    std::vector<double> opens, reopens, firsts, laters, erasings, openPauses, scrollPauses, typingPauses, resizePauses,
        scrollTurns;
    qsizetype shownFirst = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            auto front = std::make_shared<FrontStore>(std::make_shared<ManySpreadsheets>(count, allLong, round));
            std::unique_ptr<Opened> opened;
            double open = 0;
            openPauses.push_back(pauseOf([&] {
                open = msOf(
                    [&] { opened = std::make_unique<Opened>(front, QStringLiteral("en"), QSize(600, 700), false); });
            }));
            opens.push_back(open);
            // From the top to the bottom a screen at a time, at once after opening, as a user
            // dragging the scroll bar down would.
            const auto scrollDown = [](Opened& chooser) {
                QScrollBar* bar = chooser.list()->verticalScrollBar();
                while (bar->value() < bar->maximum()) {
                    bar->setValue(bar->value() + bar->pageStep());
                    settle();
                }
            };
            scrollPauses.push_back(pauseOf([&] { scrollDown(*opened); }));
            {
                // The same on a chooser of descriptions never measured, counting the thread's own time.
                auto other =
                    std::make_shared<FrontStore>(std::make_shared<ManySpreadsheets>(count, allLong, round + 1000));
                Opened fresh(other, QStringLiteral("en"), QSize(600, 700), false);
                scrollTurns.push_back(busiestTurnOf([&] { scrollDown(fresh); }));
            }
            double later = 0, erasing = 0;
            // Typed letter by letter, then erased letter by letter.
            QStringList typed;
            for (qsizetype n = 1; n <= typedText.size(); ++n) typed << typedText.left(n);
            for (qsizetype n = typedText.size() - 1; n >= 0; --n) typed << typedText.left(n);
            typingPauses.push_back(pauseOf([&] {
                for (qsizetype i = 0; i < typed.size(); ++i) {
                    const double ms = msOf([&] {
                        opened->search()->setText(typed[i]);
                        opened->answered();
                    });
                    if (i == 0) {
                        firsts.push_back(ms);
                        shownFirst = opened->dialog->entries().size();
                    } else if (typed[i].size() > typed[i - 1].size()) {
                        later = std::max(later, ms);
                    } else {
                        erasing = std::max(erasing, ms);
                    }
                }
            }));
            laters.push_back(later);
            erasings.push_back(erasing);
            // Narrower, then as wide as before: every description wraps anew each time.
            resizePauses.push_back(pauseOf([&] {
                for (const int width : {340, 600}) {
                    opened->dialog->resize(width, 700);
                    settle();
                }
            }));
            opened.reset();
            reopens.push_back(
                msOf([&] { opened = std::make_unique<Opened>(front, QStringLiteral("en"), QSize(600, 700), false); }));
        }
    }
    std::printf(
        "chooser over %d spreadsheets (%s descriptions), medians of %d: open %.1f ms, reopen %.1f ms, first keystroke "
        "%.2f ms "
        "(%lld shown), later up to %.2f ms, erasing up to %.2f ms; longest pause opening %.0f ms, scrolling %.0f "
        "ms, typing %.0f ms, resizing %.0f ms; busiest turn scrolling %.1f ms of the thread's time\n",
        count, allLong ? "long" : "mixed", rounds, median(opens), median(reopens), median(firsts),
        static_cast<long long>(shownFirst), median(laters), median(erasings), median(openPauses), median(scrollPauses),
        median(typingPauses), median(resizePauses), median(scrollTurns));
    state.counters["open_ms"] = median(opens);
    state.counters["reopen_ms"] = median(reopens);
    state.counters["first_keystroke_ms"] = median(firsts);
    state.counters["later_max_ms"] = median(laters);
    state.counters["erasing_max_ms"] = median(erasings);
    state.counters["pause_open_ms"] = median(openPauses);
    state.counters["pause_scroll_ms"] = median(scrollPauses);
    state.counters["busiest_scroll_turn_cpu_ms"] = median(scrollTurns);
    state.counters["pause_typing_ms"] = median(typingPauses);
    state.counters["pause_resize_ms"] = median(resizePauses);
}

void writeShots(const QString& folder) {
    QDir().mkpath(folder);
    struct Shot {
        const char* name;
        int count;
        const char* language;
        QSize size;
        bool showPublic;
        const char* filter;
        int focusRow;          // the list's current row with the keyboard in the list, or -1
        int hoverRow;          // the card under the mouse, or -1
        bool allLong = false;  // every description long, accented and of several lines
        bool atEnd = false;    // scrolled to the last card at once after opening
    };
    const std::vector<Shot> shots = {
        {"en-few-wide", 8, "en", {900, 640}, false, "", -1, -1},
        {"fr-few-wide", 8, "fr", {900, 640}, false, "", -1, -1},
        {"en-few-narrow", 8, "en", {340, 640}, false, "", -1, -1},
        {"fr-few-narrow", 8, "fr", {340, 640}, false, "", -1, -1},
        {"en-many-wide", 10000, "en", {900, 640}, false, "", -1, -1},
        {"fr-many-narrow", 10000, "fr", {340, 640}, false, "", -1, -1},
        {"en-public", 8, "en", {700, 640}, true, "", -1, -1},
        {"fr-public", 8, "fr", {700, 640}, true, "", -1, -1},
        {"en-empty", 0, "en", {600, 400}, false, "", -1, -1},
        {"fr-no-match", 8, "fr", {600, 400}, false, "zzz", -1, -1},
        {"en-focused", 8, "en", {600, 640}, false, "", 1, -1},
        {"en-hover", 8, "en", {600, 640}, false, "", -1, 2},
        {"en-long-wide", 10000, "en", {900, 640}, false, "", -1, -1, true},
        {"fr-long-narrow", 10000, "fr", {340, 640}, false, "", -1, -1, true},
        {"fr-long-narrow-end", 10000, "fr", {340, 640}, false, "", -1, -1, true, true},
        {"en-long-wide-end", 10000, "en", {900, 640}, false, "", -1, -1, true, true},
    };
    for (const Shot& shot : shots) {
        auto front = std::make_shared<FrontStore>(std::make_shared<ManySpreadsheets>(shot.count, shot.allLong));
        Opened opened(front, QString::fromLatin1(shot.language), shot.size, shot.showPublic);
        if (*shot.filter) {
            opened.search()->setText(QString::fromUtf8(shot.filter));
            opened.answered();
        }
        QAbstractItemView* list = opened.list();
        if (shot.focusRow >= 0) {
            list->setFocus(Qt::TabFocusReason);
            list->setCurrentIndex(list->model()->index(shot.focusRow, 0));
        }
        if (shot.atEnd) list->scrollToBottom();
        if (shot.hoverRow >= 0) {
            const QPoint at = list->visualRect(list->model()->index(shot.hoverRow, 0)).center();
            QMouseEvent move(QEvent::MouseMove, at, list->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            QApplication::sendEvent(list->viewport(), &move);
        }
        settle();
        opened.dialog->grab().save(folder + QLatin1Char('/') + QString::fromLatin1(shot.name) + QStringLiteral(".png"));
    }
}

void registerChooser() {
    auto* chooser = benchmark::RegisterBenchmark("BM_Chooser", BM_Chooser);
    for (const QString& part :
         qEnvironmentVariable("GRIDLARK_BENCH_SPREADSHEETS", QStringLiteral("1000,10000")).split(QLatin1Char(',')))
        if (part.toInt() > 0) chooser->Args({part.toInt(), 0})->Args({part.toInt(), 1});
    chooser->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    gridlark::Logger::clearForTests();
    const QString shots = qEnvironmentVariable("GRIDLARK_BENCH_SHOTS");
    if (!shots.isEmpty()) {
        gridlark::writeShots(shots);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    gridlark::registerChooser();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
