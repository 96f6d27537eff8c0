// The demo spreadsheet's reports against the real local service: named configurations stored in
// the schema, and the PDF rendered by the service, read back as text and as page images.
#include "reports/generate_sheet_pdf_page.h"

#include "data_editor/viewer/grid_model.h"
#include "platform/environment.h"
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "model/sheet.h"
#include "support/live_demo.h"
#include "support/process_tree.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "ui/confirm_dialog.h"
#include "app/main_window.h"
#include "ui/navigator.h"
#include "ui/snack_bar_host.h"
#include "foundation/fake_home_screen.h"
#include "l10n/app_localizations.h"
#include "utils/user_error.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace gridlark::test {
namespace report_live_test {

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The words of a PDF that print outside the page's side margins of 1.5 cm, each with its page.
QStringList wordsOutsideTheMargins(const QString& path) {
    static const QRegularExpression page(QStringLiteral(R"re(<page width="([0-9.]+)")re"));
    static const QRegularExpression word(
        QStringLiteral(R"re(<word xMin="([0-9.]+)" yMin="[0-9.]+" xMax="([0-9.]+)"[^>]*>([^<]*)<)re"));
    constexpr double margin = 42.52, tolerance = 0.5;
    QStringList outside;
    int pageNumber = 0;
    double width = 0;
    for (const QString& line : run("pdftotext", {"-bbox", path, "-"}).split(QLatin1Char('\n'))) {
        if (const auto m = page.match(line); m.hasMatch()) {
            width = m.captured(1).toDouble();
            ++pageNumber;
        } else if (const auto w = word.match(line); w.hasMatch()) {
            if (w.captured(1).toDouble() < margin - tolerance ||
                w.captured(2).toDouble() > width - margin + tolerance) {
                outside << QStringLiteral("page %1: %2").arg(pageNumber).arg(w.captured(3));
            }
        }
    }
    return outside;
}

// Whether something is drawn on the plain floor of a plan within 15 pixels of `at`.
bool drawnNear(const QImage& plan, QPoint at) {
    const QColor floor(0xFA, 0xF7, 0xF0);
    int drawn = 0;
    for (int y = at.y() - 15; y <= at.y() + 15; ++y) {
        for (int x = at.x() - 15; x <= at.x() + 15; ++x) {
            const QColor c = plan.pixelColor(x, y);
            if (std::abs(c.red() - floor.red()) + std::abs(c.green() - floor.green()) +
                    std::abs(c.blue() - floor.blue()) >
                60)
                ++drawn;
        }
    }
    return drawn > 10;
}

class LiveReport : public ::testing::Test {
protected:
    void SetUp() override {
        Preferences::setString(UrlService::kAddressSetting, server.origin());
        UrlService::_instance().resetForTests();
        demo = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
        spreadsheetId = spreadsheetIdNamed(server, demo, QStringLiteral("Démo : inventaire"));
        ASSERT_NE(spreadsheetId, 0);
        front = openLiveStore(demo, spreadsheetId);
        // The service's and the client's limits are the product's; here they only stand in the
        // way of a report rendered on a machine loaded many times over, whose outcome is awaited.
        std::dynamic_pointer_cast<CloudBackStore>(front->backStore())->callTimeout = kRenderWait;
    }
    void TearDown() override {
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
        setFileDialogs(std::make_shared<ScriptedFileDialogs>());
        scriptedConfirmations() = {};
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
        setDeviceLocale(QStringLiteral("en"));
    }
    GenerateSheetPdfPage* openPage(MainWindow& window, const QString& sheet, const QString& label) {
        window.resize(1100, 760);
        window.show();
        auto* page =
            new GenerateSheetPdfPage(std::make_shared<grid::Sheet>(sheet, sheet, label, 0), front, std::nullopt);
        spawn([](Navigator* nav, QWidget* p) -> Task<void> { co_await nav->push(p); }(window.navigator(), page));
        EXPECT_TRUE(eventually([&] { return !page->loading(); }));
        return page;
    }
    QStringList storedNames(const QString& sheet) {
        QStringList names;
        for (const PdfConfiguration& c : waitTask(front->getMetadatas())->descriptors.at(sheet).pdfConfigurations) {
            names << c.name;
        }
        return names;
    }

    static constexpr std::chrono::minutes kRenderWait{10};
    TestServer server{
        TestServerOptions{.seed = "demo", .extraArguments = {QStringLiteral("--pdf-seconds"), QStringLiteral("600")}}};
    ServerSession demo;
    qint64 spreadsheetId = 0;
    std::shared_ptr<FrontStore> front;
};

TEST_F(LiveReport, TheDemoReportComesOutAsAPdfInBothLanguages) {
    QTemporaryDir folder;
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        setDeviceLocale(language);
        MainWindow window(language);
        GenerateSheetPdfPage* page = openPage(window, "BUILDINGS", QString::fromUtf8("Bâtiments"));
        ASSERT_TRUE(page->root());
        EXPECT_EQ(page->selectedConfiguration(),
                  std::optional<QString>(QString::fromUtf8("Objets de valeur par pièce")));
        auto dialogs = std::make_shared<ScriptedFileDialogs>();
        setFileDialogs(dialogs);
        const QString path = folder.filePath(language + ".pdf");
        dialogs->nextAnswers = {path};
        waitTask(page->generate(), kRenderWait + std::chrono::minutes(5));
        ASSERT_TRUE(QFile::exists(path)) << language.toStdString();
        EXPECT_EQ(dialogs->saveRequests.value(0).proposedName, QString::fromUtf8("Bâtiments.pdf"));

        const QString info = run("pdfinfo", {path});
        const QString pages = info.section(QStringLiteral("Pages:"), 1).section(QLatin1Char('\n'), 0, 0).trimmed();
        EXPECT_GE(pages.toInt(), 2) << info.toStdString();
        const QString text = run("pdftotext", {"-layout", path, "-"});
        for (const char* expected :
             {"Bâtiments", "Siège", "12 rue de la Paix", "Atelier Zoë", "Pièces", "Accueil 1", "Inventaire"}) {
            EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected;
        }
        // The tables nested two levels deep, six columns wide, stay inside the page.
        const QStringList outside = wordsOutsideTheMargins(path);
        EXPECT_TRUE(outside.isEmpty()) << outside.mid(0, 10).join(QStringLiteral(", ")).toStdString();
        // The first building's plan prints in its row with its rooms marked: the first room sits
        // at a tenth of the width and a quarter of the height of the plan.
        const QString images = folder.filePath(QStringLiteral("plan-") + language);
        run("pdfimages", {"-f", "1", "-l", "1", "-png", path, images});
        bool marked = false;
        for (const QString& name :
             QDir(folder.path()).entryList({QStringLiteral("plan-") + language + QStringLiteral("*.png")})) {
            const QImage image(folder.filePath(name));
            if (image.size() == QSize(1200, 800)) marked = marked || drawnNear(image, QPoint(120, 200));
        }
        EXPECT_TRUE(marked);
        // No object's row is cut by a page break: each page holds two amounts (price and total)
        // for each object's name.
        static const QRegularExpression name(QStringLiteral("n°\\d+"));
        const QRegularExpression amount(language == "fr" ? QStringLiteral("\\d,\\d\\d\\b")
                                                         : QStringLiteral("\\d\\.\\d\\d\\b"));
        const QStringList pageTexts = text.split(QLatin1Char('\f'));
        for (qsizetype i = 0; i < pageTexts.size(); ++i) {
            EXPECT_EQ(pageTexts[i].count(amount), 2 * pageTexts[i].count(name)) << "page " << i + 1;
        }
        // Prices of the nested objects, in the number format of the device's language.
        EXPECT_TRUE(text.contains(language == "fr" ? QStringLiteral(",") : QStringLiteral(".")))
            << text.left(2000).toStdString();
        const QString prefix = folder.filePath(language);
        run("pdftoppm", {"-r", "60", "-png", "-f", "1", "-l", "2", path, prefix});
        for (const QString& image : QDir(folder.path()).entryList({language + "*.png"})) {
            const QString kept = QDir::temp().filePath(QStringLiteral("gridlark-report-pdf-") + image);
            QFile::remove(kept);
            QFile::copy(folder.filePath(image), kept);
            std::cout << "page: " << kept.toStdString() << "\n";
        }
        window.navigator()->popToRoot();
        processEventsFor(std::chrono::milliseconds(20));
    }
}

TEST_F(LiveReport, CancellingOrLeavingAReportEndsItsRenderOnTheService) {
    // The two ways a user gives a report up while it renders.
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "leaving the page" : "Cancel");
        MainWindow window(QStringLiteral("en"));
        QPointer<GenerateSheetPdfPage> page = openPage(window, "ITEMS", QStringLiteral("Inventaire"));
        ASSERT_TRUE(page->root());
        auto dialogs = std::make_shared<ScriptedFileDialogs>();
        setFileDialogs(dialogs);
        QTemporaryDir folder;
        dialogs->nextAnswers = {folder.filePath(QStringLiteral("never.pdf"))};
        spawn(page->generate());
        // The inventory takes the renderer seconds: it is caught while it runs.
        std::vector<RunningProcess> renderers;
        ASSERT_TRUE(eventually([&] { return !(renderers = processesStartedBy(server, "pdf-render")).empty(); },
                               std::chrono::seconds(120)));
        const qsizetype closedBefore = server.log().count(QStringLiteral("the client closed its connection"));
        if (leave) {
            window.navigator()->popPage(page.data());
            // Deleted as the application's event loop would delete it.
            EXPECT_TRUE(eventually([&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return page.isNull();
            }));
        } else {
            auto* cancel = window.findChild<QPushButton*>(QStringLiteral("reportCancel"));
            ASSERT_TRUE(cancel);
            cancel->click();
            EXPECT_FALSE(page->generating());
        }
        EXPECT_TRUE(eventually([&] { return std::none_of(renderers.begin(), renderers.end(), stillRunning); },
                               std::chrono::seconds(30)));
        EXPECT_TRUE(
            eventually([&] { return processesStartedBy(server, "pdf-render").empty(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(eventually(
            [&] { return server.log().count(QStringLiteral("the client closed its connection")) > closedBefore; }));
        processEventsFor(std::chrono::milliseconds(200));
        EXPECT_TRUE(dialogs->saveRequests.isEmpty());
        EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("never.pdf"))));
        if (!leave) EXPECT_TRUE(page->canGenerate());
    }
}

TEST_F(LiveReport, NamedConfigurationsAreSavedReplacedAndDeletedInTheSchema) {
    MainWindow window(QStringLiteral("en"));
    GenerateSheetPdfPage* page = openPage(window, "BUILDINGS", QString::fromUtf8("Bâtiments"));
    ASSERT_TRUE(page->root());
    const QString stored = QString::fromUtf8("Objets de valeur par pièce");

    // Save as: the dialog offers the selected name; blanks around the typed name are dropped.
    spawn(page->saveConfigurationAs());
    QLineEdit* name = nullptr;
    ASSERT_TRUE(
        eventually([&] { return (name = window.findChild<QLineEdit*>(QStringLiteral("reportConfigurationName"))); }));
    EXPECT_EQ(name->text(), stored);
    name->setText(QStringLiteral("  Rooms only  "));
    QMetaObject::invokeMethod(name, "returnPressed");
    ASSERT_TRUE(eventually(
        [&] { return page->selectedConfiguration() == std::optional<QString>("Rooms only") && !page->storing(); }));
    EXPECT_EQ(storedNames("BUILDINGS"), QStringList({stored, "Rooms only"}));

    // A configuration stored meanwhile by someone else survives this page's next save.
    MetaDatas other = waitTask(front->getMetadatas())->clone();
    QList<PdfConfiguration> list = other.descriptors.at("BUILDINGS").pdfConfigurations;
    list.append(PdfConfiguration(QStringLiteral("Theirs"), {}));
    SheetReplacements replacements;
    replacements.newPdfConfigurations = list;
    other.descriptors["BUILDINGS"] = other.descriptors.at("BUILDINGS").clone(replacements);
    waitTask(front->updateMetadatas(other));
    page->root()->children.front()->selected = false;
    waitTask(page->saveConfiguration(QStringLiteral("Rooms only")));
    EXPECT_EQ(storedNames("BUILDINGS"), QStringList({stored, "Rooms only", "Theirs"}));
    EXPECT_EQ(page->configurations().size(), 3);

    // Selecting applies the stored levels; deleting asks first.
    waitTask(page->selectConfiguration(stored));
    EXPECT_TRUE(page->root()->children.front()->selected);
    waitTask(page->selectConfiguration(QStringLiteral("Rooms only")));
    EXPECT_FALSE(page->root()->children.front()->selected);
    scriptedConfirmations().nextAnswers = {false, true};
    waitTask(page->deleteConfiguration());
    EXPECT_EQ(storedNames("BUILDINGS").size(), 3);
    waitTask(page->deleteConfiguration());
    EXPECT_EQ(storedNames("BUILDINGS"), QStringList({stored, "Theirs"}));
    EXPECT_FALSE(page->selectedConfiguration().has_value());
    ASSERT_EQ(scriptedConfirmations().requests.size(), 2);
    EXPECT_EQ(scriptedConfirmations().requests[0].message, "Delete the configuration \"Rooms only\"?");
}

// A report the service fails to give is said in the user's language, nothing is saved as the
// report, and the page offers it again: it comes out once the service answers.
TEST_F(LiveReport, AReportTheServiceFailsToGiveIsSaidAndCanBeAskedAgain) {
    struct Case {
        const char* name;
        int status;
        const char* drop;
        const char* english;
        const char* french;
    };
    const Case cases[] = {
        {"service unavailable", 503, "", "Server error code: 503", "Code d'erreur du serveur : 503"},
        {"connection lost", 0, "before", "Network is off", "Le réseau est hors ligne"},
        // A success whose body is no PDF: a proxy's page, or a broken service.
        {"not a PDF", 200, "", "The service's answer cannot be read. Please try again later.",
         "La réponse du service est illisible. Veuillez réessayer plus tard."},
    };
    // Messages as users read them, not the raw texts test mode gives.
    UserError::setRawMessages(false);
    struct Restore {
        ~Restore() { UserError::setRawMessages(true); }
    } restore;
    QTemporaryDir folder;
    auto dialogs = std::make_shared<ScriptedFileDialogs>();
    setFileDialogs(dialogs);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        FakeHomeScreen home(language == "fr" ? std::shared_ptr<AppLocalizations>(std::make_shared<AppLocalizationsFr>())
                                             : std::make_shared<AppLocalizationsEn>());
        MainWindow window(language);
        GenerateSheetPdfPage* page = openPage(window, "BUILDINGS", QString::fromUtf8("Bâtiments"));
        ASSERT_TRUE(page->root());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + language.toStdString());
            const QString path = folder.filePath(language + QStringLiteral("-") + QString::fromLatin1(c.name));
            dialogs->nextAnswers = {path};
            dialogs->saveRequests.clear();
            // Three: the network layer sends a request again on its own when its connection drops.
            server.injectFault("POST", "/pdf$", 3, c.status, 0, c.drop);
            waitTask(page->generate(), kRenderWait + std::chrono::minutes(5));
            server.clearFaults();
            SnackBarHost* snacks = SnackBarHost::of(page);
            ASSERT_TRUE(snacks);
            EXPECT_EQ(snacks->text(), QString::fromUtf8(language == "fr" ? c.french : c.english));
            EXPECT_EQ(snacks->kind(), SnackBarKind::failure);
            EXPECT_TRUE(dialogs->saveRequests.isEmpty());
            EXPECT_FALSE(QFile::exists(path));
            EXPECT_FALSE(page->generating());
            // The page offers the report again.
            EXPECT_TRUE(eventually([&] {
                auto* generate = page->findChild<QPushButton*>(QStringLiteral("reportGenerate"));
                return generate && generate->isVisible() && generate->isEnabled();
            }));
            if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty())
                window.grab().save(
                    QDir(dir).filePath(QStringLiteral("report-failure-%1-%2.png").arg(language).arg(c.status)));
            dialogs->nextAnswers.clear();
        }
        if (language == "en") {
            // Asked again with the service answering, the report comes out.
            const QString path = folder.filePath(QStringLiteral("again.pdf"));
            dialogs->nextAnswers = {path};
            waitTask(page->generate(), kRenderWait + std::chrono::minutes(5));
            QFile pdf(path);
            ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
            EXPECT_TRUE(pdf.read(5) == "%PDF-");
        }
        window.navigator()->popToRoot();
        processEventsFor(std::chrono::milliseconds(20));
    }
}

}  // namespace
}  // namespace gridlark::test
