// The plan view on a large plan: a JPEG 20,000 pixels wide with 1,000 location markers (accented,
// some long labels, a tenth of them polygons). Opening (decode at display size and first paint),
// one frame while panning or zooming, the PDF report's overlay of the same markers, and the
// memory the open plan holds.
#include "locations/annotated_picture.h"
#include "store/annotations/annotation_geometry.h"
#include "store/annotations/annotation_plan_renderer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

using namespace gridlark;

namespace {

// Twice as wide as high; the overlay benchmark derives its aspect ratio from the same two
// constants.
constexpr int kPlanWidth = 20000;
constexpr int kPlanHeight = 10000;
constexpr int kMarkers = 1000;

// The second field of statm is the number of resident pages: 25,000 pages of 4,096 bytes give
// 102.4 MB, in millions of bytes. Returns 0 where the file cannot be opened or has too few fields.
double residentMB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

// A grey floor plan: walls every few hundred pixels, encoded once.
const QByteArray& largePlan() {
    static const QByteArray jpeg = [] {
        // One byte per pixel, so 200 MB while the plan is being drawn. The buffer goes when the
        // lambda returns and the JPEG alone stays for the rest of the run.
        std::vector<unsigned char> pixels(size_t(kPlanWidth) * kPlanHeight, 250);
        // Walls are 12 pixels thick, dark on a light ground: the second vertical one covers x =
        // 1700 to 1711.
        for (int y = 0; y < kPlanHeight; ++y)
            for (int x = 0; x < kPlanWidth; ++x)
                if (x % 1700 < 12 || y % 1300 < 12) pixels[size_t(y) * kPlanWidth + x] = 30;
        tjhandle handle = tjInitCompress();
        // Left null with a size of 0 so that tjCompress2 allocates the output itself, which is why
        // it is released with tjFree.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(handle, pixels.data(), kPlanWidth, kPlanWidth, kPlanHeight, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 85,
                    0);
        // Copies the bytes, so it has to come before tjFree.
        QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
        tjFree(out);
        tjDestroy(handle);
        return bytes;
    }();
    return jpeg;
}

QList<MapPin> markers() {
    static const QList<MapPin> pins = [] {
        // The fixed seed gives the same markers in every run, which keeps the figures comparable.
        QRandomGenerator random(42);
        const QStringList names = {"Chaufferie",       "Salle d'eau n°",
                                   "Local électrique", "Réserve côté cour — accès",
                                   "Bureau",           "Escalier de secours très long nom de l'emplacement"};
        QList<MapPin> out;
        for (int i = 0; i < kMarkers; ++i) {
            const double x = random.bounded(1.0);
            const double y = random.bounded(1.0);
            // Positions are fractions of the plan from 0 to 1. Multiples of 10 become triangles,
            // tested first, so 30 is a triangle although it also divides by 3. Of the 1,000
            // markers, 100 are triangles, 300 are sized red points and 600 keep the plain point.
            // The corners are capped at 1: x = 0.995 gives 1.0 instead of 1.005.
            AnnotationPoint point(x, y);
            if (i % 10 == 0)
                point = AnnotationPoint::poly(
                    {x, y, std::min(1.0, x + 0.01), y, std::min(1.0, x + 0.01), std::min(1.0, y + 0.02)},
                    QString("#388E3C"));
            else if (i % 3 == 0)
                point = AnnotationPoint(x, y, 0.004, 0.006, QString("#D32F2F"));
            out.append(
                MapPin{"SPOTS", QString::number(i), "PIN", names[i % names.size()] + " " + QString::number(i), point});
        }
        return out;
    }();
    return pins;
}

// Returns a widget that is shown and ready to paint, so the callers can render it at once.
std::unique_ptr<AnnotatedPicture> openPlan() {
    AnnotatedPicture::Config config = AnnotatedPicture::fullSize();
    config.bytes = largePlan();
    config.pins = markers();
    config.current = markers().first().point;
    config.currentLabel = markers().first().label;
    config.onChanged = [](AnnotationPoint) {};
    auto widget = std::make_unique<AnnotatedPicture>(config);
    widget->resize(1280, 800);
    widget->show();
    // Runs the event loop while the plan loads. A plan that is not ready after a minute ends the
    // whole run, since frames of an unready widget would give meaningless figures.
    if (!QTest::qWaitFor([&] { return widget->isReady(); }, 60000)) qFatal("the plan did not open");
    return widget;
}

void BM_OpenLargePlan(benchmark::State& state) {
    // Encodes the plan before the timed loop; the first iteration would otherwise pay for it.
    largePlan();
    QImage frame(1280, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        auto widget = openPlan();
        widget->render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
    state.counters["planMB"] = largePlan().size() / 1e6;
}
BENCHMARK(BM_OpenLargePlan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PanFrame(benchmark::State& state) {
    auto widget = openPlan();
    QImage frame(1280, 800, QImage::Format_ARGB32_Premultiplied);
    widget->setViewTransform(QTransform::fromScale(3, 3).translate(-400, -300));
    int step = 0;
    for (auto _ : state) {
        // Keeps the scale at 3 and shifts the view by 7 pixels across and 3 down per frame. The
        // horizontal offset goes from -600 to -1993 and starts over after 200 frames, the vertical
        // one after 100, so the view stays within bounds however long the loop runs.
        widget->setViewTransform(QTransform(3, 0, 0, 3, -600 - (step % 200) * 7, -400 - (step % 100) * 3));
        ++step;
        widget->render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
}
BENCHMARK(BM_PanFrame)->Unit(benchmark::kMillisecond);

void BM_ZoomFrame(benchmark::State& state) {
    auto widget = openPlan();
    QImage frame(1280, 800, QImage::Format_ARGB32_Premultiplied);
    int step = 0;
    for (auto _ : state) {
        // Goes from 1.0 to 7.9 in steps of 0.1, then starts again at 1.0.
        const double scale = 1 + (step++ % 70) * 0.1;
        // Computed from the identity each time, not from the previous frame, so the scales do not
        // multiply up. The fixed point is the centre of the 1280 by 800 view.
        widget->setViewTransform(
            annotation_geometry::zoomedAbout(QTransform(), QPointF(640, 400), scale, QSizeF(1280, 800)));
        widget->render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
}
BENCHMARK(BM_ZoomFrame)->Unit(benchmark::kMillisecond);

void BM_ReportOverlay(benchmark::State& state) {
    const QList<MapPin> pins = markers();
    for (auto _ : state) {
        QByteArray png;
        auto task = AnnotationPlanRenderer::renderOverlay(pins, false, double(kPlanWidth) / kPlanHeight);
        // The task completes synchronously: the renderer awaits nothing.
        if (!QTest::qWaitFor([&] { return task.isReady(); }, 10000)) qFatal("no overlay");
        benchmark::DoNotOptimize(task);
    }
}
BENCHMARK(BM_ReportOverlay)->Unit(benchmark::kMillisecond);

void BM_PlanMemory(benchmark::State& state) {
    // Encoded before the first reading, so that neither the JPEG nor its drawing buffer counts as
    // memory of the open plan.
    largePlan();
    for (auto _ : state) {
        const double before = residentMB();
        auto widget = openPlan();
        QImage frame(1280, 800, QImage::Format_ARGB32_Premultiplied);
        widget->render(&frame);
        // Read while the widget and the frame are still alive. The difference thus includes the
        // frame's own pixels, 1280 * 800 * 4 bytes or about 4 MB.
        state.counters["residentMB"] = residentMB() - before;
    }
}
// The counter holds one value, and a second opening could reuse memory the first had released, so
// the plan is opened once.
BENCHMARK(BM_PlanMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Must precede the QApplication, which picks its platform plugin on construction. The
    // offscreen one lets the widgets render on a machine without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
