// Location maps in reports over the plans fixture of the locations tests, opened offline (the
// stored picture of the ground floor cannot be read there, so that plan is left out).
#include "store/report/front_store_report_source.h"

#include "../store/store_fixture.h"
#include "store/annotations/annotation_plan_renderer.h"
#include "store/report/report_html.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <cstring>

namespace gridlark::test {
namespace report_maps_test {

class ReportMaps : public StoreFixture {
protected:
    QString fixtureFolder() const override { return QStringLiteral("locations/plans"); }
    void SetUp() override {
        StoreFixture::SetUp();
        // Two assets on the roof hatch, one on a spot without plan, one on the door.
        QFile assets(folder() + QStringLiteral("/_SHEET_ASSETS"));
        ASSERT_TRUE(assets.open(QIODevice::WriteOnly | QIODevice::Truncate));
        assets.write(R"([["A1","Boiler","S1"],["A2","Hatch","S5"],["A3","Ladder","S5"],["A4","Loose","S6"]])");
        assets.close();
        arrange();
        open();
    }
    // What a fixture changes in the folder before the spreadsheet opens.
    virtual void arrange() {}
    void writeFile(const QString& name, const QByteArray& bytes) {
        QFile file(folder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    report::ReportDocument generate(std::shared_ptr<RelationNode> root, const QString& label) {
        auto source = std::make_shared<report::FrontStoreReportSource>(front);
        auto maps = std::make_shared<report::FrontStoreMapSource>(front, waitTask(front->getMetadatas()), source);
        return waitTask(report::buildReportDocument(
            source, root, label, report::ReportTexts{"No data.", "(already listed above)", "(empty)"}, maps));
    }
    std::shared_ptr<RelationNode> treeOf(const QString& sheet) {
        auto meta = waitTask(front->getMetadatas());
        return freshRelationTree(*meta, sheet, buildIncomingRelations(*meta));
    }
};

TEST_F(ReportMaps, LevelsKnowTheirMaps) {
    auto assets = treeOf("ASSETS");
    ASSERT_EQ(assets->locationRefs.size(), 1);
    EXPECT_EQ(assets->locationRefs[0].column, "SPOT");
    const MapOption& option = *assets->locationRefs[0].option;
    EXPECT_EQ(option.key(), "PLANS.IMAGE");
    EXPECT_EQ(option.label, QString::fromUtf8("Plans › Image"));
    EXPECT_EQ(option.defaultColumns, QStringList({"NAME", "IMAGE"}));
    EXPECT_TRUE(assets->subtreeHasLocationReferences());
    EXPECT_FALSE(assets->anyLocationMaps());

    // Maps after each table, then once after all groups: only the latter stays.
    assets->group = "NAME";
    assets->setRecordsMaps(true);
    EXPECT_TRUE(report::recordsMaps(*assets));
    assets->setGroupLevelMaps(true);
    EXPECT_FALSE(report::recordsMaps(*assets));
    EXPECT_TRUE(report::groupLevelMaps(*assets));
    assets->setGroupLevelMaps(false);
    EXPECT_FALSE(assets->maps);

    // Chosen columns are kept in the map's order; a plan size is stored under the map key.
    assets->mapColumns["PLANS.IMAGE"] = {"IMAGE", "GONE"};
    assets->pictureSizes["PLANS.IMAGE"] = PictureSize::small;
    EXPECT_EQ(assets->mapColumnsOf(option), QStringList({"IMAGE"}));
    ASSERT_EQ(assets->mapTableColumns(option).size(), 1);
    EXPECT_EQ(assets->mapTableColumns(option)[0].width, 100);
    const PdfLevelConfiguration captured = assets->toConfiguration();
    EXPECT_EQ(captured.mapColumns.at("PLANS.IMAGE"), QStringList({"IMAGE"}));
    EXPECT_EQ(captured.pictures.at("PLANS.IMAGE"), "small");

    // A sheet whose levels lead to no located row offers no maps.
    EXPECT_FALSE(treeOf("PLANS")->children.front()->children.empty());
}

TEST_F(ReportMaps, ReferencesShowTheirMarkerAndEachPlanIsListedOnce) {
    auto root = treeOf("ASSETS");
    root->setRecordsMaps(true);
    const report::ReportDocument document = generate(root, "Assets");
    const QString& html = document.html;
    // Every reference to a row with a marker shows it in the default colour, also the marker
    // whose row names no plan.
    EXPECT_EQ(html.count("<span class=\"dot\" style=\"background-color:#455A64;\"></span>"), 4) << html.toStdString();
    // The roof's blank plan is rendered once, listed once, and sent as a complete image.
    ASSERT_EQ(document.overlays.size(), 1u);
    EXPECT_TRUE(document.overlays.begin()->second.media.isEmpty());
    EXPECT_TRUE(document.overlays.begin()->second.png.startsWith("\x89PNG"));
    EXPECT_EQ(document.overlays.begin()->first, "plan0");
    EXPECT_TRUE(
        html.contains("<div class=\"maps\" style=\"margin-left:0.0pt;\"><div class=\"rtitle\" "
                      "style=\"font-size:10pt;\">Plans</div><table class=\"level\">"));
    EXPECT_EQ(html.count("src=\"local:plan0\""), 1);
    EXPECT_TRUE(html.contains("<td>Roof</td>"));
}

TEST_F(ReportMaps, AMapPictureInACellIsNotListedAgain) {
    auto root = treeOf("PLANS");
    RelationNode* spots = root->children.front().get();
    ASSERT_EQ(spots->sheet, "SPOTS");
    spots->selected = true;
    spots->setRecordsMaps(true);
    const report::ReportDocument document = generate(root, "Plans");
    const QString& html = document.html;
    // The roof's cell shows its plan; the cellar without picture nor pins has none.
    EXPECT_EQ(html.count("src=\"local:plan0\""), 1) << html.toStdString();
    EXPECT_FALSE(html.contains("class=\"maps\""));
    EXPECT_EQ(document.overlays.size(), 1u);
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A scanned plan: white, with a black quarter at the bottom right (to the byte), in one bit a
// pixel.
QImage scannedPlan(QSize size) {
    QImage plan(size, QImage::Format_Mono);
    plan.setColor(0, qRgb(0, 0, 0));
    plan.setColor(1, qRgb(255, 255, 255));
    plan.fill(1);
    for (int y = size.height() * 3 / 4; y < size.height(); ++y)
        std::memset(plan.scanLine(y) + size.width() * 3 / 4 / 8, 0, size_t(size.width() / 4 / 8));
    return plan;
}

// The ground floor's plan is a 41-megapixel scan, more than the service prints; the roof's
// picture says it is larger still but is cut short; the cellar has a picture of ordinary size.
// The pictures lie in the folder as the media loop leaves them.
class ReportPlanPictures : public ReportMaps {
protected:
    static constexpr QSize kScan{8000, 5100};
    void arrange() override {
        writeFile(QStringLiteral("_SHEET_PLANS"),
                  R"([["P1","Ground floor","_media_7"],["P2","Roof","_media_9"],["P3","Cellar","_media_8"]])");
        writeFile(QStringLiteral("_FILE__SYNC_7"), encoded(scannedPlan(kScan), "png"));
        writeFile(QStringLiteral("_FILE__THUMB_7"), encoded(scannedPlan(QSize(160, 102)), "png"));
        const QByteArray cut = encoded(scannedPlan(QSize(9000, 5000)), "png");
        writeFile(QStringLiteral("_FILE__SYNC_9"), cut.left(cut.size() / 2));
        writeFile(QStringLiteral("_FILE__THUMB_9"), encoded(scannedPlan(QSize(180, 100)), "png"));
        writeFile(QStringLiteral("_FILE__SYNC_8"), encoded(scannedPlan(QSize(1200, 800)), "png"));
        writeFile(QStringLiteral("_FILE__THUMB_8"), encoded(scannedPlan(QSize(120, 80)), "png"));
    }
};

TEST_F(ReportPlanPictures, APictureTooLargeToPrintIsSentReducedWithItsMarkersDrawnOnIt) {
    auto root = treeOf("PLANS");
    RelationNode* spots = root->children.front().get();
    spots->selected = true;
    spots->setRecordsMaps(true);
    auto source = std::make_shared<report::FrontStoreReportSource>(front);
    auto maps = std::make_shared<report::FrontStoreMapSource>(front, waitTask(front->getMetadatas()), source);
    maps->setPictureTooLargeNote("(picture too large)");
    const report::ReportDocument document = waitTask(report::buildReportDocument(
        source, root, "Plans", report::ReportTexts{"No data.", "(already listed above)", "(empty)"}, maps));
    QHash<QString, std::shared_ptr<report::PlanEntry>> plans;
    for (const auto& plan : maps->plans()) plans.insert(plan->title, plan);
    ASSERT_EQ(plans.size(), 3) << document.html.toStdString();

    // The scan is sent drawn whole, as a complete picture of at most 16 megapixels.
    const auto& ground = *plans.value("Ground floor");
    EXPECT_EQ(ground.overlay.media, "");
    EXPECT_FALSE(ground.pictureTooLarge);
    EXPECT_EQ(document.overlays.at(ground.key).media, "");
    EXPECT_TRUE(document.html.contains("src=\"local:" + ground.key + "\""));
    const QImage whole = QImage::fromData(ground.overlay.png).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(whole.isNull());
    const qint64 pixels = qint64(whole.width()) * whole.height();
    EXPECT_LE(pixels, report::FrontStoreMapSource::kReducedPlanPixels);
    EXPECT_GE(pixels, report::FrontStoreMapSource::kReducedPlanPixels * 95 / 100);
    EXPECT_NEAR(double(whole.width()) / whole.height(), double(kScan.width()) / kScan.height(), 0.001);
    EXPECT_NEAR(ground.aspectRatio, double(kScan.width()) / kScan.height(), 0.001);
    // The picture lies under its markers where the plan places them: the black quarter at the
    // bottom right, the door's blue-grey square around the middle, the red rectangle of S4 (0.15
    // to 0.25 across, 0.25 to 0.35 down).
    auto at = [&](double x, double y) { return whole.pixelColor(int(x * whole.width()), int(y * whole.height())); };
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 40;
    };
    EXPECT_TRUE(near(at(0.97, 0.80), Qt::black));
    EXPECT_TRUE(near(at(0.05, 0.95), Qt::white));
    EXPECT_TRUE(near(at(0.60, 0.20), Qt::white));
    const double side = 22.0 * whole.width() / 1000;
    EXPECT_TRUE(near(whole.pixelColor(int(0.5 * whole.width() - side / 2), int(0.5 * whole.height())),
                     QColor(0x45, 0x5A, 0x64)));
    EXPECT_TRUE(near(at(0.15, 0.30), QColor(0xD3, 0x2F, 0x2F)));
    EXPECT_TRUE(near(at(0.25, 0.30), QColor(0xD3, 0x2F, 0x2F)));
    EXPECT_TRUE(near(at(0.20, 0.22), Qt::white));

    // A picture of ordinary size is still drawn over by the service, from the marker layer.
    const auto& cellar = *plans.value("Cellar");
    EXPECT_EQ(cellar.overlay.media, "_media_8");
    EXPECT_EQ(QImage::fromData(cellar.overlay.png).width(), AnnotationPlanRenderer::kLongSide);

    // A picture that cannot be decoded even reduced leaves the layer to the service, which
    // prints the markers alone, and the report says so below the plan.
    const auto& roof = *plans.value("Roof");
    EXPECT_TRUE(roof.pictureTooLarge);
    EXPECT_EQ(roof.overlay.media, "_media_9");
    EXPECT_TRUE(document.html.contains("src=\"local:" + roof.key + "\"/><div class=\"note\">(picture too large)</div>"))
        << document.html.toStdString();
    EXPECT_EQ(document.html.count("(picture too large)"), 1);
    EXPECT_FALSE(ground.pictureTooLarge || cellar.pictureTooLarge);
}

}  // namespace
}  // namespace gridlark::test
