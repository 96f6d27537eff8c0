// The CSV sheet wizard and the store's creation of a sheet with its rows, against the real
// local service on the demo spreadsheet: what the service holds afterwards, the undo record,
// and the messages of each step.
#include "sync/live_fixture.h"

#include "l10n/app_localizations.h"
#include "platform/file_dialogs.h"
#include "store/async/sheet_creation.h"
#include "errors/store_exceptions.h"
#include "structure/create_sheet_with_datas_page.h"
#include "support/store_parts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace gridlark::test {
namespace csv_sheet_wizard_live_test {

// Has to match the name in the service's demo data exactly, since SetUp finds the spreadsheet's id
// by it.
const QString kDemo = QStringLiteral("Démo : inventaire");

// Signs in, loads the demo spreadsheet into a real client and hosts the wizard's page in a plain
// window. Tests act through the helpers below, which press the visible widgets, and then compare
// what the client holds with what serviceRows reads straight from the service.
class DemoWizard : public ::testing::Test {
public:
    // One server runs for the whole suite, and nothing here puts the spreadsheet back between
    // tests. Each test that creates a sheet therefore uses a name of its own, and a new test
    // should do the same.
    static void SetUpTestSuite() { server_ = new TestServer(TestServerOptions{.seed = "demo"}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

protected:
    void SetUp() override {
        Preferences::setString(UrlService::kAddressSetting, server_->origin());
        UrlService::_instance().resetForTests();
        demo = server_->signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
        const auto list = nlohmann::json::parse(server_->request("GET", "spreadsheets", demo.token).body);
        for (const auto& entry : list)
            if (QString::fromStdString(entry.at("name").get<std::string>()) == kDemo)
                spreadsheetId = entry.at("id").get<qint64>();
        // A failure here ends SetUp early and skips the test body, but TearDown still runs, with
        // client.front and window still unset.
        ASSERT_NE(spreadsheetId, 0);

        auto sign = std::make_shared<CloudSign>();
        // The client takes over the session opened above instead of going through a sign-in of its
        // own.
        sign->setSession(demo.token, demo.username, demo.email, QStringLiteral("ROLE_USER"));
        client.global->online = true;
        client.global->account = std::make_shared<CloudAccount>(demo.email, sign);
        client.back = std::make_shared<CloudBackStore>(client.global);
        client.files = std::make_shared<WebFilesStore>();
        client.front = std::make_shared<FrontStore>(client.back);
        client.front->loadSheet(FileItem{QString::number(spreadsheetId)}, client.files);
        // Loading merely starts the work. The tests compare metadata and rows from before and
        // after, so both the refresh and the caches have to be complete before they begin.
        waitTask(client.front->checkAndRefresh(), std::chrono::seconds(30));
        waitTask(client.store().waitForStoreCachesAvailable());

        // Stands in for the system's file dialog. The fixture keeps its own pointer so that
        // chooseFile can queue answers and tests can look at the filters that were asked for.
        dialogs = std::make_shared<ScriptedFileDialogs>();
        setFileDialogs(dialogs);
        window = std::make_unique<QWidget>();
        window->resize(900, 800);
        setLanguage(std::make_shared<AppLocalizationsEn>());
        window->show();
        // Takes the place of the app's navigation: the page becomes a child of the test window,
        // and the returned task ends when the page is popped. The handler captures this, so
        // TearDown has to clear it before the fixture goes.
        setPushHandler([this](QWidget*, RoutePage* page) -> Task<QVariant> {
            page->setParent(window.get());
            page->setGeometry(window->rect());
            page->show();
            return awaitPopped(page);
        });
    }
    // Undoes SetUp step by step: first the handlers that point into the fixture, then the window
    // with its page, then the client's background work, and last the stored address.
    void TearDown() override {
        setPushHandler({});
        setFileDialogs(std::make_shared<ScriptedFileDialogs>());
        window.reset();
        // Lets work left behind by the closed window run while the client it may use still exists.
        processEventsFor(std::chrono::milliseconds(20));
        // Both pointers are checked because SetUp may have ended before the client was built.
        if (client.front && client.front->asyncStoreForTests()) client.front->asyncStoreForTests()->stop();
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
    }

    // Keeps the language in loc as well, so that tests compare messages with the very object the
    // page uses. The copy into loc comes before the move, which empties the parameter.
    void setLanguage(std::shared_ptr<const AppLocalizations> language) {
        loc = language;
        AppLocalizations::install(window.get(), std::move(language));
    }

    // The service's rows of a sheet, each as its cells joined by "|".
    QStringList serviceRows(const QString& sheet) {
        // Asks over HTTP rather than through the client, so a row that reached the client's caches
        // but not the service would show as a difference.
        const auto infos = nlohmann::json::parse(
            server_->request("GET", "spreadsheets/" + std::to_string(spreadsheetId), demo.token).body);
        for (const auto& entry : infos.at("sheets")) {
            if (entry.at("name").get<std::string>() != sheet.toStdString()) continue;
            const nlohmann::json body{{"sheetId", entry.at("id")}};
            const auto reply = server_->request("POST", "sheets/sync", demo.token, body.dump());
            // A new cache for each call, so the matrix is built from this one reply alone.
            SheetDeltaCache cache;
            cache.applyUpdatesAndConvertToMatrix(
                SheetDeltaDTO::fromJson(parseJson(QByteArray::fromStdString(reply.body))));
            QStringList out;
            for (const QStringList& row : cache.matrix()) out << rowText(row);
            return out;
        }
        // A marker instead of an empty list, which would look the same as a sheet that exists
        // without rows.
        return {QStringLiteral("<no sheet>")};
    }

    // ---- driving the wizard ----

    void openWizard() {
        // Removes a page left from an earlier opening. The QPointer turns null by itself, and
        // deleting null does nothing.
        delete page.data();
        // Each opening gets its own result object, so a coroutine still tied to an earlier page
        // cannot write into the new one.
        result = std::make_shared<std::optional<bool>>();
        // A coroutine lambda without captures on purpose: its parameters are copied into the
        // coroutine's frame, whereas captures would live in the lambda object, which is gone once
        // openWizard returns.
        auto opening = [](QWidget* from, std::shared_ptr<FrontStore> store,
                          std::shared_ptr<std::optional<bool>> out) -> Task<void> {
            *out = co_await CreateSheetWithDatas::open(from, std::move(store));
        };
        spawn(opening(window.get(), client.front, result));
        processEventsFor(std::chrono::milliseconds(20));
        // The page is found in the window because the push handler made it a child there, which
        // happens while the events above are processed.
        page = window->findChild<CreateSheetWithDatas*>();
        ASSERT_NE(page, nullptr);
    }
    // Finds the first widget of that name which is visible within the page, since a name can be
    // shared or belong to a step not on view. Events run first so that a rebuilt step is already
    // in place. The page must still exist.
    template <typename T>
    T* shown(const QString& name) {
        processEventsFor(std::chrono::milliseconds(5));
        for (T* widget : page->findChildren<T*>(name))
            if (widget->isVisibleTo(page)) return widget;
        return nullptr;
    }
    // Polls while keeping the event loop going, which the wizard's asynchronous steps need in
    // order to move on.
    bool eventually(const std::function<bool()>& condition, int ms = 15000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            if (condition()) return true;
            processEventsFor(std::chrono::milliseconds(10));
        }
        // Asks once more after the time is up, since the last round of events may have brought the
        // condition about.
        return condition();
    }
    // Presses the continue button and waits until the step has settled.
    void next() {
        auto* button = shown<QPushButton>(QStringLiteral("csvNext"));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        // A page that has closed counts as settled too, so the pointer is tested before state() is
        // read. This confirms that the step is over, not that it went forward, so callers check
        // currentStep or the message themselves.
        ASSERT_TRUE(eventually(
            [this] { return !page || (!page->state()->busy && shown<QPushButton>(QStringLiteral("csvNext"))); }));
    }
    void back() {
        auto* button = shown<QPushButton>(QStringLiteral("csvBack"));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        processEventsFor(std::chrono::milliseconds(20));
    }
    // An empty string means that no error label is visible, so tests can compare with QString()
    // for the absence of a message.
    QString errorShown() {
        auto* label = shown<QLabel>(QStringLiteral("csvError"));
        return label ? label->text() : QString();
    }
    void typeLabel(const QString& text) {
        auto* edit = shown<QLineEdit>(QStringLiteral("csvSheetLabel"));
        ASSERT_NE(edit, nullptr);
        edit->clear();
        edit->setFocus();
        // Non-ASCII text goes as key events of its own.
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    void chooseFile(const QString& name, const std::optional<QByteArray>& bytes) {
        // Queued before the click, because the click is what makes the page ask for a file.
        dialogs->nextOpenAnswers.push_back(PickedFile{name, bytes});
        auto* upload = shown<QToolButton>(QStringLiteral("csvChooseFile"));
        ASSERT_NE(upload, nullptr);
        QTest::mouseClick(upload, Qt::LeftButton);
        ASSERT_TRUE(eventually([&] {
            auto* label = shown<QLabel>(QStringLiteral("csvFileName"));
            return label && label->text() == name;
        }));
    }
    // Walks csvLabel0, csvLabel1 and so on up to the first number not shown, so it counts on the
    // fields being numbered without gaps.
    QStringList labelsShown() {
        QStringList out;
        for (int i = 0;; ++i) {
            auto* edit = shown<QLineEdit>(QStringLiteral("csvLabel%1").arg(i));
            if (!edit) return out;
            out << edit->text();
        }
    }
    void check(const QString& name, bool on) {
        auto* box = shown<QCheckBox>(name);
        ASSERT_NE(box, nullptr);
        // Clicks like a user, and only when the state has to change. The point is 5 pixels from
        // the left edge, on the box itself, because the middle of a wide check box can lie outside
        // the part that reacts.
        if (box->isChecked() != on) QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        ASSERT_EQ(box->isChecked(), on);
    }

    static inline TestServer* server_ = nullptr;
    ServerSession demo;
    qint64 spreadsheetId = 0;
    LiveClient client;
    std::shared_ptr<ScriptedFileDialogs> dialogs;
    std::unique_ptr<QWidget> window;
    std::shared_ptr<const AppLocalizations> loc;
    // Turns null when the page is deleted, which next() reads as the wizard having closed.
    QPointer<CreateSheetWithDatas> page;
    // Empty while the page is open, then true after a sheet was created or false when the user
    // left. The coroutine and the fixture share it, so either may outlive the other.
    std::shared_ptr<std::optional<bool>> result = std::make_shared<std::optional<bool>>();
};

TEST_F(DemoWizard, TheStoreCreatesTheSheetViewAndRowsInOneUndoableStep) {
    // Taken before the creation, to compare with the old metadata in the undo record at the end.
    const auto before = waitTask(client.front->getMetadatas());
    PersistentColumnMap columns;
    // CODE alone is made the primary key, by the comparison passed as the descriptor's flag.
    for (const char* code : {"CODE", "NAME", "NOTE"}) {
        columns.insert_or_assign(
            code, PersistentColumnDescriptor(code, QStringLiteral("STRING"), std::make_shared<TypeSpecificDescriptor>(),
                                             code, QString(), QString(code) == "CODE", false, false, false));
    }
    const SheetDescriptor descriptor = SheetDescriptor::fromUserValues(
        QStringLiteral("Stock"), columns, {}, {}, QStringLiteral("A1:Z1000"), {QStringLiteral("NAME")});
    const FormDescriptor view{
        QStringLiteral("STOCK"), QStringLiteral("Stock"), {}, {}, {QStringLiteral("NAME")}, {}, true};
    // Three kinds of key: given, missing, and present but empty. The rows name their cells by
    // column code and leave out the columns they have no value for.
    QList<RowValues> rows(3);
    rows[0].insert_or_assign(QStringLiteral("CODE"), QStringLiteral("K1"));
    rows[0].insert_or_assign(QStringLiteral("NAME"), QStringLiteral("Étagère\nhaute"));
    rows[1].insert_or_assign(QStringLiteral("NOTE"), QStringLiteral("sans code"));
    rows[2].insert_or_assign(QStringLiteral("CODE"), QString());
    rows[2].insert_or_assign(QStringLiteral("NAME"), QStringLiteral("Lampe"));

    waitTask(client.front->createSheetWithDatas(QStringLiteral("STOCK"), descriptor, view, rows),
             std::chrono::seconds(30));

    const QStringList stored = serviceRows(QStringLiteral("STOCK"));
    ASSERT_EQ(stored.size(), 3);
    // The row has no NOTE, and empty cells at the end are not part of the stored row, so the text
    // ends after the second cell.
    EXPECT_EQ(stored[0], QStringLiteral("K1|Étagère\nhaute"));
    const QStringList second = stored[1].split(QLatin1Char('|'));
    const QStringList third = stored[2].split(QLatin1Char('|'));
    ASSERT_EQ(second.size(), 3);
    // A key of six characters was made up for the row that had none. NAME in the middle stays as
    // an empty cell, so this row has three parts while the next one, with nothing in NOTE, has
    // two.
    EXPECT_EQ(second[0].size(), 6);
    EXPECT_EQ(second.mid(1), (QStringList{QString(), QStringLiteral("sans code")}));
    ASSERT_EQ(third.size(), 2);
    EXPECT_EQ(third[0].size(), 6);
    // The empty key was treated like the missing one, and the two generated keys must differ or
    // the rows would clash.
    EXPECT_NE(third[0], second[0]);
    EXPECT_EQ(third[1], QStringLiteral("Lampe"));

    const auto after = waitTask(client.front->getMetadatas());
    ASSERT_TRUE(after->descriptors.contains(QStringLiteral("STOCK")));
    EXPECT_EQ(after->descriptors.at(QStringLiteral("STOCK")).primaryKeyColumn, QStringLiteral("CODE"));
    EXPECT_EQ(after->forms.size(), before->forms.size() + 1);
    // The new view goes to the end of the list, which is where the wizard tests look for theirs.
    EXPECT_EQ(after->forms.last(), view);
    // Includes the generated keys, so the client has to hold the very keys the service stored
    // rather than make up its own.
    EXPECT_EQ(client.rows(QStringLiteral("STOCK")), stored);

    const auto& operations = test::StoreParts::undoList(client.store()).operations();
    // Sheet, view and rows together form a single entry, so one undo takes back the whole
    // creation.
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations[0].type, OperationType::sheetCreate);
    ASSERT_TRUE(operations[0].sheetOperation && operations[0].oldMetadatas && operations[0].newMetadatas);
    EXPECT_EQ(operations[0].sheetOperation->sheetName, QStringLiteral("STOCK"));
    ASSERT_EQ(operations[0].sheetOperation->rows.size(), 3);
    // The record holds the row with its generated key, not the keyless row that was passed in.
    EXPECT_EQ(rowText(operations[0].sheetOperation->rows[1]), stored[1]);
    EXPECT_EQ(*operations[0].oldMetadatas, *before);
    EXPECT_EQ(*operations[0].newMetadatas, *after);
}

TEST_F(DemoWizard, RowsGivingTheSameKeyAreRefusedAndNothingReachesTheService) {
    PersistentColumnMap columns;
    columns.insert_or_assign(QStringLiteral("ID"),
                             PersistentColumnDescriptor(QStringLiteral("ID"), QStringLiteral("STRING"),
                                                        std::make_shared<TypeSpecificDescriptor>(),
                                                        QStringLiteral("Id"), QString(), true, false, false, false));
    const SheetDescriptor descriptor = SheetDescriptor::fromUserValues(
        QStringLiteral("Twice"), columns, {}, {}, QStringLiteral("A1:Z1000"), {QStringLiteral("ID")});
    QList<RowValues> rows(2);
    // Both rows get the key "same", so the second clashes with the first inside the new sheet
    // itself.
    for (auto& row : rows) row.insert_or_assign(QStringLiteral("ID"), QStringLiteral("same"));
    EXPECT_THROW(waitTask(client.front->createSheetWithDatas(QStringLiteral("TWICE"), descriptor,
                                                             FormDescriptor{QStringLiteral("TWICE")}, rows),
                          std::chrono::seconds(30)),
                 StoreDuplicateKeyException);
    // Neither the sheet nor an undo entry remains, so the refusal comes before anything is sent or
    // recorded.
    EXPECT_EQ(serviceRows(QStringLiteral("TWICE")), QStringList{QStringLiteral("<no sheet>")});
    EXPECT_TRUE(test::StoreParts::undoList(client.store()).operations().isEmpty());
}

TEST_F(DemoWizard, TheWizardCreatesASheetFromACsvFileWithAColumnOfTheFileAsKey) {
    openWizard();
    typeLabel(QStringLiteral("Fournisseurs été"));
    // One file with many traits at once: a byte order mark, three kinds of line end, doubled
    // quotes, a quoted line break, one row without a code and one repeating 007.
    const QByteArray csv =
        "\xEF\xBB\xBFNom,Code,Ville,Note\r\n"
        "Arbre & Cie,007,Lyon,\"dit \"\"bien\"\"\"\r\n"
        "Sans code,,Paris,x\n"
        "Doublon,007,Nice,y\r"
        "B\xC3\xA9ton,1.50,\"Saint-\xC3\x89tienne\nCentre\",\r\n";
    chooseFile(QStringLiteral("fournisseurs.csv"), csv);
    next();
    ASSERT_EQ(page->state()->currentStep, 1);
    QStringList firstRow;
    // The tool tip is compared because it carries the full text of the preview cell.
    for (QLabel* cell : page->findChildren<QLabel*>(QStringLiteral("csvFirstRowCell")))
        if (cell->isVisibleTo(page)) firstRow << cell->toolTip();
    EXPECT_EQ(firstRow, (QStringList{"Nom", "Code", "Ville", "Note"}));
    check(QStringLiteral("csvHasLabels"), true);
    next();
    ASSERT_EQ(page->state()->currentStep, 2);
    EXPECT_EQ(labelsShown(), (QStringList{"Nom", "Code", "Ville", "Note"}));
    // The third column goes; the others keep their cells.
    QTest::mouseClick(shown<QToolButton>(QStringLiteral("csvRemoveLabel2")), Qt::LeftButton);
    EXPECT_EQ(labelsShown(), (QStringList{"Nom", "Code", "Note"}));
    next();
    ASSERT_EQ(page->state()->currentStep, 3);
    auto* identifier = shown<QComboBox>(QStringLiteral("csvIdentifier"));
    ASSERT_NE(identifier, nullptr);
    // Index 1 is Code among the labels still there: Nom, Code, Note. The choice takes effect as
    // the key once the generated key is switched off on the next line.
    identifier->setCurrentIndex(1);
    check(QStringLiteral("csvCreateKey"), false);
    next();
    ASSERT_EQ(page->state()->currentStep, 4);
    // Two rows go: one without a code and one repeating an earlier code.
    ASSERT_TRUE(eventually([this] { return shown<QWidget>(QStringLiteral("csvDropped")) != nullptr; }));
    // Clicked directly, since next() waits 15 seconds at most for the step to settle, while the
    // creation is given 30.
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("csvNext")), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return result->has_value(); }, 30000));
    EXPECT_TRUE(**result);

    const auto schema = waitTask(client.front->getMetadatas());
    // Follows from the label "Fournisseurs été": upper case, the accent gone and the blank turned
    // into an underscore.
    const QString code = QStringLiteral("FOURNISSEURS_ETE");
    ASSERT_TRUE(schema->descriptors.contains(code));
    const SheetDescriptor& sheet = schema->descriptors.at(code);
    EXPECT_EQ(sheet.label, QStringLiteral("Fournisseurs été"));
    EXPECT_EQ(sheet.primaryKeyColumn, QStringLiteral("CODE"));
    QStringList codes;
    for (const auto& [c, column] : sheet.columns) codes << c;
    EXPECT_EQ(codes, (QStringList{"NOM", "CODE", "NOTE"}));
    // With Ville removed, each row reads file columns 0, 1 and 3. Béton's empty note falls off the
    // end, leaving two cells, and 007 and 1.50 arrive as typed, not as numbers.
    EXPECT_EQ(serviceRows(code),
              (QStringList{QStringLiteral("Arbre & Cie|007|dit \"bien\""), QStringLiteral("Béton|1.50")}));
    EXPECT_EQ(schema->forms.last().sheetName, code);
    // The view shows the first column that is not the key, here NOM.
    EXPECT_EQ(schema->forms.last().columns, QStringList{QStringLiteral("NOM")});
}

TEST_F(DemoWizard, TheSeparatorIsFoundShownAndCanBeChanged) {
    openWizard();
    typeLabel(QStringLiteral("Tarifs"));
    const auto firstRow = [this] {
        QStringList cells;
        for (QLabel* cell : page->findChildren<QLabel*>(QStringLiteral("csvFirstRowCell")))
            if (cell->isVisibleTo(page)) cells << cell->toolTip();
        return cells;
    };
    const auto chooseSeparator = [this](QChar separator) {
        auto* combo = shown<QComboBox>(QStringLiteral("csvSeparator"));
        ASSERT_NE(combo, nullptr);
        const int index = combo->findData(QVariant::fromValue(separator));
        ASSERT_GE(index, 0);
        combo->setCurrentIndex(index);
        // QComboBox emits activated for a user's choice, not for setCurrentIndex, so the signal is
        // sent by hand. Without it the page would not be told of a choice.
        emit combo->activated(index);
        ASSERT_TRUE(eventually([this, separator] {
            // Looks the combo box up again rather than keeping the pointer, as the step may be
            // rebuilt once the file has been split anew.
            auto* shownCombo = shown<QComboBox>(QStringLiteral("csvSeparator"));
            return !page->state()->busy && shownCombo && shownCombo->currentData().value<QChar>() == separator;
        }));
    };
    // A semicolon file as a French spreadsheet program writes it.
    chooseFile(QStringLiteral("tarifs.csv"), QByteArray("\xEF\xBB\xBFProduit;Prix\r\nPomme;1,5\r\nPoire;2,25\r\n"));
    EXPECT_EQ(dialogs->openFilters.last(), (QStringList{"CSV and text files", "All files", "csv", "tsv", "txt"}));
    next();
    ASSERT_EQ(page->state()->currentStep, 1);
    auto* combo = shown<QComboBox>(QStringLiteral("csvSeparator"));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->currentText(), loc->csvWizardSeparatorSemicolon());
    EXPECT_EQ(firstRow(), (QStringList{"Produit", "Prix"}));

    // Another choice splits the file again, and the choice stays with the file.
    chooseSeparator(QLatin1Char(','));
    EXPECT_EQ(firstRow(), (QStringList{"Produit;Prix"}));
    // Split at the comma, "Pomme;1,5" breaks inside its price, while the title line has no comma
    // and stays one cell.
    EXPECT_EQ(page->state()->stepDatas.rows.at(1), (QStringList{"Pomme;1", "5"}));
    back();
    next();
    ASSERT_EQ(page->state()->currentStep, 1);
    // Going back and forth without choosing a file must not run the detection again, which would
    // bring the semicolon back.
    EXPECT_EQ(firstRow(), (QStringList{"Produit;Prix"}));
    chooseSeparator(QLatin1Char(';'));
    check(QStringLiteral("csvHasLabels"), true);
    next();
    EXPECT_EQ(labelsShown(), (QStringList{"Produit", "Prix"}));

    // A new file is looked at afresh.
    back();
    back();
    chooseFile(QStringLiteral("codes.tsv"), QByteArray("code\tville\n01\tL\xC3\xA9vis, QC\n"));
    next();
    ASSERT_EQ(page->state()->currentStep, 1);
    // The tab wins over the comma in "Lévis, QC" and over the separator chosen for the previous
    // file.
    EXPECT_EQ(shown<QComboBox>(QStringLiteral("csvSeparator"))->currentText(), loc->csvWizardSeparatorTab());
    EXPECT_EQ(page->state()->stepDatas.rows.at(1), (QStringList{"01", QStringLiteral("Lévis, QC")}));
}

// Goes through the steps in order within one wizard, each refusal leaving the page ready for the
// next attempt, so the blocks depend on what was typed before them.
TEST_F(DemoWizard, EachStepRefusesWhatItCannotTakeWithItsMessage) {
    openWizard();
    // The position is taken relative to the page, and a point outside it, (-1, -1), stands for a
    // button that is not shown.
    const auto nextAt = [this] {
        auto* button = shown<QPushButton>(QStringLiteral("csvNext"));
        return button ? button->mapTo(page, QPoint()) : QPoint(-1, -1);
    };
    const QPoint nextBefore = nextAt();
    next();
    EXPECT_EQ(errorShown(), loc->csvWizardSheetLabelRequired());
    EXPECT_EQ(shown<QWidget>(QStringLiteral("csvStepHeader0"))->property("stepState").toString(),
              QStringLiteral("error"));
    EXPECT_EQ(nextAt(), nextBefore) << "the message had its room: the button stays under the pointer";
    // The message follows the field: typing a label takes it away, in place.
    typeLabel(QStringLiteral("Hall"));
    EXPECT_EQ(errorShown(), QString());
    EXPECT_EQ(nextAt(), nextBefore);
    typeLabel(QStringLiteral("   "));
    next();
    // Three blanks get past the check for a missing label, so it is the missing file that stops
    // this step.
    EXPECT_EQ(errorShown(), loc->csvWizardNoSource());

    // A sheet's label, whatever its case and blanks, or its exact code is taken.
    const auto schema = waitTask(client.front->getMetadatas());
    const auto& [someCode, someSheet] = *schema->descriptors.begin();
    // The first value is the label in upper case with a blank on each side, the second the code
    // exactly as stored. Both references point into schema, which has to stay alive through the
    // loop.
    for (const QString& taken : {QStringLiteral(" ") + someSheet.label.toUpper() + QStringLiteral(" "), someCode}) {
        typeLabel(taken);
        chooseFile(QStringLiteral("a.csv"), QByteArray("a,b\r\n"));
        next();
        EXPECT_EQ(errorShown(), loc->csvWizardSheetExists()) << taken.toStdString();
    }

    typeLabel(QStringLiteral("Nouvelle"));
    // The first file has a byte that is not valid UTF-8, the second a quote that is never closed.
    // Both give the same message and keep the wizard on step 0.
    for (const QByteArray& bad : {QByteArray("caf\xE9,1\r\n"), QByteArray("\"never closed,1\r\n")}) {
        chooseFile(QStringLiteral("bad.csv"), bad);
        next();
        EXPECT_EQ(errorShown(), loc->csvWizardFileNotParsable());
        EXPECT_EQ(page->state()->currentStep, 0);
    }
    chooseFile(QStringLiteral("nobytes.csv"), std::nullopt);
    next();
    EXPECT_EQ(errorShown(), loc->csvWizardFileNotParsable());
    // A file too large to send is refused before it is read; one byte less is read.
    QByteArray huge(CreateSheetWithDatasState::kMaxFileBytes, 'x');
    // An opening quote without an end makes the file unparsable. The message then tells the two
    // cases apart: too large means it was refused on its size, not parsable means it was really
    // read.
    huge[0] = '"';
    chooseFile(QStringLiteral("huge.csv"), huge + 'x');
    next();
    EXPECT_EQ(errorShown(), loc->csvWizardTooLarge());
    EXPECT_EQ(page->state()->currentStep, 0);
    // Exactly kMaxFileBytes long, so the limit itself is still allowed.
    chooseFile(QStringLiteral("limit.csv"), huge);
    next();
    EXPECT_EQ(errorShown(), loc->csvWizardFileNotParsable());

    // An empty file skips the structure step and offers one label.
    chooseFile(QStringLiteral("empty.csv"), QByteArray());
    next();
    // The wizard goes from step 0 straight to 2, yet going back from there does stop at step 1,
    // which then shows the notice for empty data.
    ASSERT_EQ(page->state()->currentStep, 2);
    EXPECT_EQ(labelsShown(), QStringList{QStringLiteral("col_name")});
    back();
    EXPECT_NE(shown<QLabel>(QStringLiteral("csvEmptyData")), nullptr);
    back();
    chooseFile(QStringLiteral("rows.csv"), QByteArray("a,b\r\n1,2,3\r\n"));
    next();
    next();
    ASSERT_EQ(page->state()->currentStep, 2);
    // Without titles the labels are numbered from 0 up to the widest row: the second line has
    // three cells, so there are three labels although the first line has two.
    EXPECT_EQ(labelsShown(), (QStringList{"col_0", "col_1", "col_2"}));

    // Equal labels once trimmed and lowered are marked under the later field and refused.
    auto* second = shown<QLineEdit>(QStringLiteral("csvLabel1"));
    second->setFocus();
    second->selectAll();
    // "COL_0 " trimmed and lowered equals col_0, the label of the field before it.
    QTest::keyClicks(second, QStringLiteral("COL_0 "));
    EXPECT_FALSE(shown<QLabel>(QStringLiteral("csvLabelMark0")));
    EXPECT_TRUE(shown<QLabel>(QStringLiteral("csvLabelMark1")));
    next();
    EXPECT_EQ(errorShown(), loc->csvWizardColumnExists());
    // The fields are numbered again after each removal, so pressing the button of label 0 three
    // times takes away all three.
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(shown<QToolButton>(QStringLiteral("csvRemoveLabel0")), Qt::LeftButton);
    next();
    EXPECT_EQ(errorShown(), loc->csvWizardAtLeastOneLabel());
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("csvAddColumn")), Qt::LeftButton);
    QTest::keyClicks(shown<QLineEdit>(QStringLiteral("csvLabel0")), QStringLiteral("x"));
    next();
    EXPECT_EQ(page->state()->currentStep, 3);

    // Leaving from the first step closes the page with false; nothing was written.
    back();
    back();
    back();
    back();
    ASSERT_TRUE(eventually([this] { return result->has_value(); }));
    EXPECT_FALSE(**result);
    EXPECT_FALSE(waitTask(client.front->getMetadatas())->descriptors.contains(QStringLiteral("NOUVELLE")));
}

TEST_F(DemoWizard, ARefusedImportKeepsTheChoicesAndRunsAgainWithTheSameRows) {
    openWizard();
    typeLabel(QStringLiteral("Retry"));
    chooseFile(QStringLiteral("retry.csv"), QByteArray("Name\r\nAnn\r\nBob\r\n"));
    next();
    check(QStringLiteral("csvHasLabels"), true);
    next();
    next();
    next();
    ASSERT_EQ(page->state()->currentStep, 4);
    // Makes the service answer the batch update with 413, the HTTP status for a request that is
    // too large, so the page shows the same message as for a file over the size limit.
    server_->injectFault("POST", "sheets/batchUpdate", 1, 413);
    next();
    EXPECT_EQ(errorShown(), loc->csvWizardTooLarge());
    EXPECT_EQ(page->state()->currentStep, 4);
    EXPECT_EQ(serviceRows(QStringLiteral("RETRY")), QStringList{QStringLiteral("<no sheet>")});

    // The fault has to go before the second attempt, which is made from the same page with nothing
    // typed again.
    server_->clearFaults();
    QTest::mouseClick(shown<QPushButton>(QStringLiteral("csvNext")), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return result->has_value(); }, 30000));
    EXPECT_TRUE(**result);
    QStringList names;
    // Cuts off the first cell, the generated key, whose value cannot be known beforehand. Ann and
    // Bob once each show that the title row was left out again and that the refused attempt left
    // no rows behind.
    for (const QString& row : serviceRows(QStringLiteral("RETRY"))) names << row.section(QLatin1Char('|'), 1);
    EXPECT_EQ(names, (QStringList{"Ann", "Bob"}));
}

// Not a check: writes a picture of every step in both languages when GRIDLARK_SHOT_DIR is set,
// for a person to look at.
TEST_F(DemoWizard, PicturesOfEveryStep) {
    const QString folder = qEnvironmentVariable("GRIDLARK_SHOT_DIR");
    if (folder.isEmpty()) GTEST_SKIP() << "GRIDLARK_SHOT_DIR not set";
    QDir().mkpath(folder);
    for (const auto& language : {std::shared_ptr<const AppLocalizations>(std::make_shared<AppLocalizationsEn>()),
                                 std::shared_ptr<const AppLocalizations>(std::make_shared<AppLocalizationsFr>())}) {
        // Set before the wizard opens, so that the page is built in this language from the start.
        setLanguage(language);
        const QString lang = language->localeName();
        openWizard();
        auto shot = [&](const QString& name) {
            // Gives the layout time to settle, so the picture does not catch a step halfway
            // through being rebuilt.
            processEventsFor(std::chrono::milliseconds(50));
            page->grab().save(QDir(folder).filePath(lang + QLatin1Char('_') + name + QStringLiteral(".png")));
        };
        next();
        shot(QStringLiteral("0_error"));
        typeLabel(QStringLiteral("Fournisseurs"));
        // The last row begins with an empty Nom. Once the generated key is switched off and Nom is
        // the identifier, that row is dropped, and the confirm step has a count to show.
        chooseFile(
            QStringLiteral("fournisseurs-2026.csv"),
            QByteArray("Nom;Code postal;Ville avec un très long nom de colonne;Note\r\nA;1,5;2;3\r\n;4;5;6\r\n"));
        shot(QStringLiteral("0_filled"));
        next();
        shot(QStringLiteral("1_structure"));
        window->resize(1280, 800);
        // The page was placed by hand and is in no layout, so it does not follow the window and
        // has to be given each new size.
        page->setGeometry(window->rect());
        shot(QStringLiteral("1_structure_1280"));
        window->resize(480, 800);
        page->setGeometry(window->rect());
        shot(QStringLiteral("1_structure_480"));
        window->resize(900, 800);
        page->setGeometry(window->rect());
        check(QStringLiteral("csvHasLabels"), true);
        next();
        auto* second = shown<QLineEdit>(QStringLiteral("csvLabel1"));
        second->selectAll();
        // "nom" equals the first label once lowered, so the picture shows the mark for a repeated
        // label. It is replaced by "Code" afterwards, as the step would otherwise refuse to go on.
        QTest::keyClicks(second, QStringLiteral("nom"));
        shot(QStringLiteral("2_labels"));
        second->selectAll();
        QTest::keyClicks(second, QStringLiteral("Code"));
        next();
        check(QStringLiteral("csvCreateKey"), false);
        shot(QStringLiteral("3_normalization"));
        next();
        // The result is not checked: when the notice does not come within two seconds, the picture
        // is taken anyway.
        eventually([this] { return shown<QWidget>(QStringLiteral("csvDropped")) != nullptr; }, 2000);
        shot(QStringLiteral("4_confirm"));
        page->resize(360, 700);
        shot(QStringLiteral("4_confirm_narrow"));
        page->requestBack();
        // Waits for the page to hand over its result before the next language opens a new wizard.
        eventually([this] { return result->has_value(); });
    }
}

}  // namespace
}  // namespace gridlark::test
