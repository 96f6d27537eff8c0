// The import and export pages driven with keys and clicks against the real local service, and
// looked at in both languages.
#include "support/archive_support.h"
#include "sync/live_fixture.h"

#include "data_editor/export_sheet_data_page.h"
#include "data_editor/import_sheet_data_page.h"
#include "l10n/app_localizations.h"
#include "platform/file_dialogs.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

namespace gridlark::test {
namespace sheet_data_pages_test {

// Clicks a radio button or check box on its indicator (its middle may lie past its text).
void clickIndicator(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2)); }

// Runs pending events in slices of up to 20 ms until the condition holds, so work queued on this
// thread goes on while the test waits. The condition is tested before the clock: one that already
// holds returns true without running any event, which is why callers need a condition that is
// still false beforehand. On timeout it returns false, and the caller's ASSERT_TRUE ends the test.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Does nothing unless the environment names a directory, so an ordinary run leaves no files
// behind. The directory is created on demand, parents included.
void keepPicture(QWidget& widget, const QString& name) {
    const QByteArray dir = qgetenv("GRIDLARK_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(QString::fromLocal8Bit(dir));
    widget.grab().toImage().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// A window holding one page, with its snack bar host and catalogue; the page's result is kept.
template <typename Page>
struct PageWindow {
    QWidget window;
    SnackBarHost* bar;
    Page* page;
    // Stays empty until the page emits popped, so has_value() tells a closed page from one that is
    // still open.
    std::optional<QVariant> result;

    // The caller passes a page without a parent. Adding it to the layout below makes it a child of
    // the window, which then deletes it, so nobody else may delete it.
    PageWindow(Page* shown, bool french = false, QSize size = QSize(800, 600)) : page(shown) {
        if (french)
            AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
        else
            AppLocalizations::install(&window, std::make_shared<AppLocalizationsEn>());
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
        bar = SnackBarHost::install(&window);
        // The lambda writes through this, so the PageWindow has to stay at one address while the
        // page can still pop.
        QObject::connect(page, &RoutePage::popped, &window, [this](const QVariant& value) { result = value; });
        window.resize(size);
        window.show();
        // Lets the show and layout events run, so that positions and visibility read by a test are
        // those of a laid-out window.
        QCoreApplication::processEvents();
    }
};

class SheetDataPages : public LiveFixture {
protected:
    // Each test gets a fresh dialog script, so answers queued or requests recorded by one test are
    // not seen by the next.
    void SetUp() override {
        LiveFixture::SetUp();
        dialogs = std::make_shared<ScriptedFileDialogs>();
        setFileDialogs(dialogs);
    }
    // The installed dialogs outlive the fixture, so this test's script is swapped for an empty one
    // before the base class shuts down.
    void TearDown() override {
        setFileDialogs(std::make_shared<ScriptedFileDialogs>());
        LiveFixture::TearDown();
    }
    // The same object that is installed for the pages: answers pushed here are what the next
    // dialog returns, and the requests recorded in it show what a page asked for.
    std::shared_ptr<ScriptedFileDialogs> dialogs;
};

TEST_F(SheetDataPages, TheImportPageImportsAChosenArchiveAndNamesARowThatReplacementCannotRemove) {
    LiveClient& client = openClient(nullptr, std::chrono::seconds(30));
    PageWindow<ImportSheetDataPage> shown(
        new ImportSheetDataPage(client.front, QStringLiteral("CLIENTS"), QStringLiteral("Clients")));
    auto* choose = shown.page->findChild<QPushButton*>(QStringLiteral("importChooseZip"));
    auto* importButton = shown.page->findChild<QPushButton*>(QStringLiteral("importDataButton"));
    auto* replace = shown.page->findChild<QRadioButton*>(QStringLiteral("importModeReplace"));
    auto* add = shown.page->findChild<QRadioButton*>(QStringLiteral("importModeAdd"));
    auto* warning = shown.page->findChild<MessageBox*>(QStringLiteral("importReplaceWarning"));
    auto* selected = shown.page->findChild<QLabel*>(QStringLiteral("importSelected"));
    // findChild gives null for a name it does not find, so the test stops here rather than
    // dereference one below.
    ASSERT_TRUE(choose && importButton && replace && add && warning && selected);
    EXPECT_EQ(shown.page->title(), QStringLiteral("Import data — Clients"));
    EXPECT_FALSE(importButton->isEnabled());
    EXPECT_FALSE(warning->isVisible());

    QCoreApplication::processEvents();
    // The button's corner in page coordinates, taken before a file is chosen and while the warning
    // is hidden. The later comparisons with it fail if either line pushes the button down when it
    // appears.
    const QPoint importAt = importButton->mapTo(shown.page, QPoint());

    // A cancelled dialog changes nothing.
    QTest::mouseClick(choose, Qt::LeftButton);
    QCoreApplication::processEvents();
    // No answer is queued yet, and the scripted dialog then acts as a cancelled one.
    EXPECT_FALSE(shown.page->state().file);
    EXPECT_EQ(dialogs->openRequests, (QList<QStringList>{{"zip"}}));

    // Dropping C3, which an invoice still references with removal prevented.
    dialogs->nextOpenAnswers.push_back(
        PickedFile{QStringLiteral("clients.zip"), zipOf({{"data.csv", "C1,Acme,,,P1\nC2,Bolt,,,\n"}})});
    QTest::mouseClick(choose, Qt::LeftButton);
    // The pick finishes asynchronously, so the page's state is polled instead of read straight
    // after the click.
    ASSERT_TRUE(waitUntil([&] { return shown.page->state().file.has_value(); }));
    EXPECT_TRUE(selected->isVisible());
    EXPECT_EQ(selected->text(), QStringLiteral("Selected: clients.zip"));
    EXPECT_TRUE(importButton->isEnabled());
    QCoreApplication::processEvents();
    EXPECT_EQ(importButton->mapTo(shown.page, QPoint()), importAt) << "the line of the chosen file had its room";

    clickIndicator(replace);
    EXPECT_EQ(shown.page->state().mode, SheetImportMode::replace);
    EXPECT_TRUE(warning->isVisible());
    QCoreApplication::processEvents();
    EXPECT_EQ(importButton->mapTo(shown.page, QPoint()), importAt) << "the warning had its room";
    EXPECT_EQ(warning->text(),
              QStringLiteral("This permanently replaces all rows in \"Clients\". You can undo it afterwards."));
    // Switching to adding and back shows that the warning follows the mode both ways, and leaves
    // replacement selected for the import below.
    clickIndicator(add);
    EXPECT_FALSE(warning->isVisible());
    clickIndicator(replace);

    // The rows as the service holds them before the attempt. Comparing them afterwards shows that
    // a refused replacement is not applied in part: C3 is still there, and so are the old versions
    // of the other rows.
    const auto before = serviceRows(QStringLiteral("CLIENTS"));
    QTest::mouseClick(importButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shown.bar->isShowing(); }));
    EXPECT_EQ(shown.bar->kind(), SnackBarKind::failure);
    EXPECT_EQ(shown.bar->text(), QStringLiteral("Import failed: the record \"C3\" is referenced by sheet Invoices"));
    // A failure must not close the page or reset its choices, so the user can correct the file and
    // try again. The reference check is still on here, which is the state the space bar turns off
    // below.
    EXPECT_FALSE(shown.result);
    EXPECT_FALSE(shown.page->state().busy);
    EXPECT_EQ(shown.page->state().mode, SheetImportMode::replace);
    EXPECT_TRUE(shown.page->state().checkReferences);
    EXPECT_TRUE(importButton->isVisible() && importButton->isEnabled());
    EXPECT_EQ(serviceRows(QStringLiteral("CLIENTS")), before);

    // Keyboard: the switch toggles with the space bar.
    auto* check = shown.page->findChild<QCheckBox*>(QStringLiteral("importCheckReferences"));
    check->setFocus();
    QTest::keyClick(check, Qt::Key_Space);
    EXPECT_FALSE(shown.page->state().checkReferences);

    // Clears the failure message before the second attempt, so it is no longer on show when that
    // import reports its own outcome.
    shown.bar->hideCurrent();
    // This archive keeps C3, the row that blocked the first import, and leaves out C2 instead.
    dialogs->nextOpenAnswers.push_back(
        PickedFile{QStringLiteral("clients.zip"), zipOf({{"data.csv", "C1,Acme,,,P1\nC3,Corp,,,\n"}})});
    QTest::mouseClick(choose, Qt::LeftButton);
    // A file is already chosen from the first round, so waiting for state().file would succeed at
    // once with the old archive. An emptied answer queue shows that the second dialog has been
    // answered.
    ASSERT_TRUE(waitUntil([&] { return dialogs->nextOpenAnswers.empty(); }));
    QTest::mouseClick(importButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shown.result.has_value(); }));
    EXPECT_EQ(*shown.result, QVariant(true));
    EXPECT_EQ(shown.bar->kind(), SnackBarKind::success);
    EXPECT_EQ(shown.bar->text(), QStringLiteral("Data imported"));
    // Blank fields at the end of a row are dropped in this form while inner ones stay:
    // "C3,Corp,,," reads C3|Corp, but "C1,Acme,,,P1" keeps its two blanks as C1|Acme|||P1.
    EXPECT_EQ(serviceRows(QStringLiteral("CLIENTS")), (QStringList{"C1|Acme|||P1", "C3|Corp"}));
}

TEST_F(SheetDataPages, TheExportPageSavesTheArchiveWhereTheUserChooses) {
    // Slash, colon, double quote and angle brackets each become one underscore, while spaces and
    // accented letters stay. "Sales/2024: Q1" thus gives "Sales_2024_ Q1" before "-data.zip" is
    // added.
    const QList<std::pair<QString, QString>> names = {
        {"Sales/2024: Q1", "Sales_2024_ Q1-data.zip"},
        {"Objets \"rares\" <été>", "Objets _rares_ _été_-data.zip"},
    };
    for (const auto& [label, name] : names) EXPECT_EQ(ExportSheetDataPage::archiveName(label), name);

    LiveClient& client = openClient(nullptr, std::chrono::seconds(30));
    PageWindow<ExportSheetDataPage> shown(
        new ExportSheetDataPage(client.front, QStringLiteral("NOTES"), QStringLiteral("Notes/2024: Q1")));
    auto* button = shown.page->findChild<QPushButton*>(QStringLiteral("exportDataButton"));
    ASSERT_TRUE(button);

    // The save dialog cancelled: nothing said, the page stays usable.
    QTest::mouseClick(button, Qt::LeftButton);
    // Waits for the page to be idle as well as for the request, so the checks below see the state
    // after the cancelled save has run its course.
    ASSERT_TRUE(waitUntil([&] { return !dialogs->saveRequests.isEmpty() && !shown.page->busy(); }));
    // The proposed name comes from the sheet's label, not from its key NOTES.
    EXPECT_EQ(dialogs->saveRequests[0].proposedName, QStringLiteral("Notes_2024_ Q1-data.zip"));
    EXPECT_EQ(dialogs->saveRequests[0].title, QStringLiteral("Export data"));
    EXPECT_FALSE(shown.bar->isShowing());
    EXPECT_FALSE(shown.result);
    EXPECT_TRUE(button->isVisible() && button->isEnabled());

    // The service refuses, or answers with something that is no archive: a red message and
    // nothing to save, then a further export runs normally.
    for (const int status : {500, 200}) {
        SCOPED_TRACE(status);
        // The cancelled attempt has already left a request in the list, so the check compares with
        // the count at this point rather than with zero. An unchanged count means no save dialog
        // was opened.
        const qsizetype asked = dialogs->saveRequests.size();
        server().injectFault("POST", R"(/v1/sheets/\d+/export/zip)", 1, status);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return shown.bar->isShowing() && !shown.page->busy(); }));
        EXPECT_EQ(shown.bar->kind(), SnackBarKind::failure);
        EXPECT_EQ(dialogs->saveRequests.size(), asked);
        EXPECT_FALSE(shown.result);
        // Without this, the wait in the next round could be satisfied by the message of this one.
        shown.bar->hideCurrent();
    }

    // The directory is removed when dir goes out of scope, so the saved file has to be read back
    // within this test.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.zip"));
    dialogs->nextAnswers.push_back(path);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return shown.result.has_value(); }));
    EXPECT_EQ(*shown.result, QVariant(true));
    EXPECT_EQ(shown.bar->text(), QStringLiteral("Data exported"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compares the bytes of the entry itself: rows end in CRLF, the last one included.
    EXPECT_EQ(unzip(file.readAll()).at("data.csv"), "N1,Call back,C1\r\nN2,Visit,C2\r\n");
}

TEST_F(SheetDataPages, BothPagesAreLookedAtInEnglishAndFrench) {
    LiveClient& client = openClient();
    for (const bool french : {false, true}) {
        for (const QSize size : {QSize(1280, 800), QSize(480, 800), QSize(360, 640)}) {
            // Only the width enters the picture's name, as in import_sheet_data_fr_480. The three
            // widths differ, so no picture overwrites another; a further size with a width already
            // used would.
            const QString look = QStringLiteral("%1_%2").arg(french ? "fr" : "en").arg(size.width());
            PageWindow<ImportSheetDataPage> import(new ImportSheetDataPage(client.front, QStringLiteral("CLIENTS"),
                                                                           QStringLiteral("Clients et fournisseurs")),
                                                   french, size);
            // Two bytes are enough content here, because the file is only chosen and the import is
            // never started.
            dialogs->nextOpenAnswers.push_back(
                PickedFile{QStringLiteral("clients-et-fournisseurs-data.zip"), QByteArray("PK")});
            // Starts the page's own pick routine without a click; the wait below covers its
            // asynchronous end.
            spawn(import.page->_pickFile());
            ASSERT_TRUE(waitUntil([&] { return import.page->state().file.has_value(); }));
            import.page->findChild<QRadioButton*>(QStringLiteral("importModeReplace"))->click();
            QCoreApplication::processEvents();
            // The title's wording follows the language, but the sheet's label is data and stays as
            // given in both.
            EXPECT_EQ(import.page->title(), french ? QStringLiteral("Importer des données — Clients et fournisseurs")
                                                   : QStringLiteral("Import data — Clients et fournisseurs"));
            keepPicture(import.window, QStringLiteral("import_sheet_data_") + look);

            PageWindow<ExportSheetDataPage> exporting(
                new ExportSheetDataPage(client.front, QStringLiteral("NOTES"), QStringLiteral("Notes")), french, size);
            keepPicture(exporting.window, QStringLiteral("export_sheet_data_") + look);
        }
    }
}

}  // namespace
}  // namespace gridlark::test
