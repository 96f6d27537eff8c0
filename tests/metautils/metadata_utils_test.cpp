/*
 * Runs the MetadataUtils schema edits against an in-memory store and checks the schema they write.
 * A fixture builds a small spreadsheet, the recording store hands it to an edit, and the store
 * logs the refresh, read and write calls together with the schemas written. Several tests compare
 * the result with a clone of the untouched fixture on which the expected change was made by hand,
 * so an unwanted side change fails too. Columns are addressed by grid position, which counts the
 * stored columns first and the virtual ones after them. Tests that run edits in a loop install a
 * new store for each case, because schema and log would otherwise carry over.
 */
#include "store/edits/metadata_utils.h"

#include "platform/async.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <functional>
#include <ostream>

namespace gridlark {

// Readable columns in assertion messages.
inline QString describeOptions(const TypeDescriptorPtr& descriptor) {
    // The concrete options class is found by trying the casts one after another, and the first
    // that fits decides the text. The tests compare these texts directly, for example
    // "sequence(INV,6)" or "date(,1,1)", so a change of format here also changes expected values
    // below.
    if (auto* s = dynamic_cast<const SequenceDescriptor*>(descriptor.get())) {
        return QStringLiteral("sequence(%1,%2)").arg(s->sequencePrefix).arg(s->sequenceDigits);
    }
    if (auto* d = dynamic_cast<const DateSpecificDescriptor*>(descriptor.get())) {
        return QStringLiteral("date(%1,%2,%3)").arg(d->dateFormat).arg(int(d->includeTime)).arg(int(d->hideDate));
    }
    if (auto* n = dynamic_cast<const NumberFormatDescriptor*>(descriptor.get())) {
        return QStringLiteral("number(%1)").arg(n->numberFormat);
    }
    if (auto* p = dynamic_cast<const ParagraphDescriptor*>(descriptor.get())) {
        return QStringLiteral("paragraph(%1)").arg(p->linesCount);
    }
    if (auto* a = dynamic_cast<const AnnotationDescriptor*>(descriptor.get())) {
        return QStringLiteral("annotation(%1,%2,%3)").arg(a->annotationRef, a->annotationPicture, a->annotationLabel);
    }
    // A null pointer falls through every cast above, since dynamic_cast of null gives null, and is
    // told apart from options without settings only here.
    return descriptor ? QStringLiteral("plain") : QStringLiteral("null");
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// descriptor type. Inside the nested test namespace it would not be found, and failed comparisons
// would print in a default form.
inline void PrintTo(const PersistentColumnDescriptor& c, std::ostream* os) {
    *os << QStringLiteral("%1 %2 \"%3\" %4 ref=%5 width=%6 pk=%7 mandatory=%8 cascade=%9")
               .arg(c.columnCode, c.type, c.label, describeOptions(c.typeDescriptor), c.reference,
                    c.width ? QString::number(*c.width) : QStringLiteral("-"))
               .arg(int(c.primaryKey))
               .arg(int(c.mandatory))
               .arg(int(c.cascadeDelete))
               .toStdString()
        << QStringLiteral(" sync=%1 prevent=%2 clear=%3 link=%4")
               .arg(int(c.synchronized))
               .arg(int(c.preventRemoveIfReferenced))
               .arg(int(c.clearReferenceOnDelete))
               .arg(int(c.allowLinkExisting))
               .toStdString();
}

// Ends with the expression, which stored columns do not have. An unset width prints as "-", so it
// can be told from a width of 0.
inline void PrintTo(const VirtualColumnDescriptor& c, std::ostream* os) {
    *os << QStringLiteral("%1 %2 \"%3\" %4 ref=%5 width=%6 = %7")
               .arg(c.columnCode, c.type, c.label, describeOptions(c.typeDescriptor), c.reference,
                    c.width ? QString::number(*c.width) : QStringLiteral("-"), c.expression)
               .toStdString();
}

namespace metadata_utils_test {

using Settings = ColumnSettings;

// ---- a small spreadsheet ------------------------------------------------------------------------

TypeDescriptorPtr plain() { return std::make_shared<TypeSpecificDescriptor>(); }

// Builds a stored column with its four constructor flags off. Callers switch on single members by
// name afterwards, which keeps the fixture readable and leaves the other flags at a known value.
PersistentColumnDescriptor stored(const QString& code, QLatin1StringView type, const QString& label,
                                  TypeDescriptorPtr options = plain(), const QString& reference = {}) {
    return PersistentColumnDescriptor(code, type, std::move(options), label, reference, false, false, false, false);
}

// Expects text that decodes, because the result is dereferenced at once. Reports are written as
// JSON here so that the deletion test can compare them with their encoded form.
PdfConfiguration pdf(const char* text) { return *PdfConfiguration::tryDecode(QString::fromUtf8(text)); }

// CLIENTS: ID, NAME, TOWN | TOTAL, CODE2 (3 stored and 2 virtual columns); TOWNS; ITEMS with a
// column of every kind of options.
MetaDatas fixture() {
    // Each call builds a new schema with its own descriptors. Tests can therefore hold one as the
    // expected state while an edit works on another, and equality between them has to come from
    // content.
    MetaDatas meta;

    // The order of insertion is the grid order the tests rely on: ID 0, NAME 1, TOWN 2, then the
    // virtual TOTAL 3 and CODE2 4. Adding a column here shifts the positions written as numbers in
    // the cases below.
    PersistentColumnMap clients;
    auto id = stored("ID", ColumnType::String, "Client ID");
    id.primaryKey = true;
    // The widths of ID and TOWN are set so that an edit which rebuilds the column and forgets the
    // width is noticed.
    id.width = 120;
    auto name = stored("NAME", ColumnType::String, "Name");
    name.mandatory = true;
    auto town = stored("TOWN", ColumnType::Reference, "Town", plain(), "TOWNS");
    // All four flags start on, so a case shows which of them an edit clears and which it leaves
    // alone.
    town.cascadeDelete = town.preventRemoveIfReferenced = town.clearReferenceOnDelete = town.allowLinkExisting = true;
    town.width = 80;
    for (auto* c : {&id, &name, &town}) clients.insert({c->columnCode, *c});
    VirtualColumnMap clientsVirtual;
    // TOTAL is the virtual column that gets edited and deleted. It has a number format and a width
    // of 60, so the tests can see the format replaced and the width kept.
    clientsVirtual.insert(
        {"TOTAL", VirtualColumnDescriptor("TOTAL", ColumnType::Number, "Total",
                                          std::make_shared<NumberFormatDescriptor>("#,##0"), {}, "1+1", 60.0)});
    clientsVirtual.insert({"CODE2", VirtualColumnDescriptor("CODE2", ColumnType::String, "Code", plain(), {}, "NAME")});
    SheetOptions clientOptions;
    // TOTAL is used in the form list, in an action and in a report, each time beside another
    // column. Deleting it must take out its own entries and leave the neighbours.
    clientOptions.formVirtualColumns = {"TOTAL", "CODE2"};
    clientOptions.actions = {{ActionType::phoneCall, "TOTAL"}, {ActionType::email, "NAME"}, {ActionType::sms, "CODE2"}};
    clientOptions.pdfConfigurations = {pdf(R"({"name":"List","levels":{"":{"columns":["NAME","TOTAL"]}}})")};
    meta.descriptors.insert({"CLIENTS", SheetDescriptor::fromUserValues("Clients", clients, clientsVirtual, {}, "",
                                                                        {"NAME"}, clientOptions)});

    PersistentColumnMap towns;
    auto townId = stored("ID", ColumnType::String, "Town ID");
    townId.primaryKey = true;
    towns.insert({"ID", townId});
    towns.insert({"NAME", stored("NAME", ColumnType::String, "Name")});
    SheetOptions townOptions;
    // The level "CLIENTS.TOWN" names the reference column through which CLIENTS points at TOWNS,
    // so its column list belongs to CLIENTS. It puts a use of CLIENTS.TOTAL into the report of a
    // different sheet.
    townOptions.pdfConfigurations = {
        pdf(R"({"name":"By town","levels":{"":{"columns":["NAME"]},"CLIENTS.TOWN":{"columns":["NAME","TOTAL"]}}})")};
    meta.descriptors.insert(
        {"TOWNS", SheetDescriptor::fromUserValues("Towns", towns, {}, {}, "", {"NAME"}, townOptions)});

    PersistentColumnMap items;
    auto itemId = stored("ID", ColumnType::String, "Item ID");
    itemId.primaryKey = true;
    auto picture = stored("PIC", ColumnType::Picture, "Photo");
    // Both file columns start synchronized, so the cases can tell a missing "synchronized" key,
    // which keeps the flag, from an empty value, which turns it off.
    picture.synchronized = true;
    auto document = stored("DOC", ColumnType::Document, "Leaflet");
    document.synchronized = document.cascadeDelete = true;
    // One column for each kind of options, with values that differ from the fallbacks: 5 lines
    // rather than 3, and 6 digits rather than 4. A kept setting thus cannot be mistaken for a
    // default.
    for (const auto& c :
         {itemId, stored("AMT", ColumnType::Number, "Amount", std::make_shared<NumberFormatDescriptor>("#,##0.00")),
          stored("NOTES", ColumnType::Paragraph, "Notes", std::make_shared<ParagraphDescriptor>(5)),
          stored("WHEN", ColumnType::Date, "When", std::make_shared<DateSpecificDescriptor>("dd/MM", true)),
          stored("SPOT", ColumnType::Annotation, "Spot",
                 std::make_shared<AnnotationDescriptor>("TOWNREF", "PLAN", "NAME")),
          picture, document,
          stored("SEQ", ColumnType::String, "Number", std::make_shared<SequenceDescriptor>("A", 6))}) {
        items.insert({c.columnCode, c});
    }
    meta.descriptors.insert({"ITEMS", SheetDescriptor::fromUserValues("Items", items, {}, {}, "", {"ID"})});

    meta.forms = {FormDescriptor{.sheetName = "CLIENTS", .label = "All clients", .columns = {"NAME"}}};
    // These earlier deletion records let the tests check that an edit carries them over and that a
    // new record is added beside them.
    meta.deletedSheets.insert({"OLD", DeletedLabel{"Old sheet", "2024-01-02"}});
    meta.deletedColumns.insert({"CLIENTS.AGE", DeletedLabel{"Age", "2024-01-03"}});
    return meta;
}

// Turns a column code into the grid position the edits expect. The count runs on from the stored
// columns into the virtual ones, so in CLIENTS "TOWN" gives 2 and "CODE2" gives 3 + 1 = 4.
int positionOf(const SheetDescriptor& sheet, const QString& column) {
    int position = 0;
    for (const auto& entry : sheet.columns) {
        if (entry.first == column) return position;
        ++position;
    }
    for (const auto& entry : sheet.virtualColumns) {
        if (entry.first == column) return position;
        ++position;
    }
    // Throwing makes a misspelt code in a case stop the test, whereas a returned -1 would be
    // passed on to the edit as a real argument.
    throw std::runtime_error("no such column");
}

// Lists the codes in map order, which is the order the add, move and delete tests check.
QStringList virtualCodes(const SheetDescriptor& sheet) {
    QStringList codes;
    for (const auto& entry : sheet.virtualColumns) codes.append(entry.first);
    return codes;
}

// ---- a store that records what the edits do -----------------------------------------------------

class RecordingStore : public SchemaEditStore {
public:
    explicit RecordingStore(MetaDatas schema) : schema(std::make_shared<const MetaDatas>(std::move(schema))) {}

    // The call is logged before the failure is raised, so a failed refresh still shows up in the
    // log as the only entry.
    Task<void> checkAndRefresh() override {
        calls.append("refresh");
        if (refreshError) throw StoreViewException();
        // The pending schema is taken out as it is applied, so a later refresh does not bring it
        // back over edits written in between.
        if (serviceSchema) schema = std::make_shared<const MetaDatas>(*std::exchange(serviceSchema, std::nullopt));
        co_return;
    }
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override {
        calls.append("read");
        // Hands out a shared pointer to a constant schema. Writes swap in a new object instead of
        // changing this one, so an edit that has already read keeps the state it saw.
        co_return std::shared_ptr<const MetaDatas>(schema);
    }
    Task<void> updateMetadatas(MetaDatas metadatas) override {
        calls.append("update");
        // The pause sits between the start of the write and the moment the new schema becomes
        // readable. An edit that reads during it still gets the old schema, which is what the test
        // of simultaneous edits depends on.
        if (slowWrites) co_await sleepFor(std::chrono::milliseconds(5));
        // Must come before the next statement, which moves the argument away.
        written.append(metadatas);
        schema = std::make_shared<const MetaDatas>(std::move(metadatas));
    }
    // Logs the sheet code with the call, so a test can tell that a sheet was made through this
    // method and not through an ordinary update.
    Task<void> createSheet(QString sheet, MetaDatas metadatas) override {
        calls.append("create " + sheet);
        written.append(metadatas);
        schema = std::make_shared<const MetaDatas>(std::move(metadatas));
        co_return;
    }

    std::shared_ptr<const MetaDatas> schema;
    std::optional<MetaDatas> serviceSchema;  // what the next refresh brings
    bool refreshError = false;
    bool slowWrites = false;
    QStringList calls;
    QList<MetaDatas> written;
};

// Holds the expected starting state and the store under edit. They come from two separate
// fixture() calls, so what an edit does to the store's schema cannot reach the original.
class MetadataUtilsTest : public ::testing::Test {
protected:
    // Blocks until the edit has finished. The error tests wrap this call in EXPECT_THROW, so a
    // failure inside the task has to surface here.
    void run(Task<void> task) { waitTask(std::move(task)); }
    // The one schema written by the edit.
    const MetaDatas& onlyWrite() const {
        // No write and a second write both count as errors. Tests that read the result through
        // this method therefore also check that the edit wrote exactly once.
        if (store->written.size() != 1) throw std::runtime_error("expected exactly one write");
        return store->written.first();
    }
    const SheetDescriptor& writtenSheet(const QString& code) const { return onlyWrite().descriptors.at(code); }

    const MetaDatas original = fixture();
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(fixture());
};

// ---- stored columns -----------------------------------------------------------------------------

TEST_F(MetadataUtilsTest, StringOptionsAreASequenceOnlyWhenAsked) {
    // Only the exact text "true" asks for a sequence; "TRUE" gives plain options even with a
    // prefix present. A digit count that is missing or not a number, such as "six", becomes 4, and
    // a missing prefix becomes empty.
    struct Case {
        Settings settings;
        const char* options;
    } cases[] = {
        {{{"sequence", "true"}, {"sequencePrefix", "INV"}, {"sequenceDigits", "6"}}, "sequence(INV,6)"},
        {{{"sequence", "true"}, {"sequenceDigits", "six"}}, "sequence(,4)"},
        {{{"sequence", "true"}}, "sequence(,4)"},
        {{{"sequence", "TRUE"}, {"sequencePrefix", "INV"}}, "plain"},
        {{}, "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(describeOptions(MetadataUtils::stringDescriptorFrom(c.settings)), c.options);
    }
}

// Each case changes a copy of the original column into the expected one, so a member the case does
// not mention must survive the edit. For TOWN turned into a STRING that means width 80 and
// allowLinkExisting stay, while the reference and the three removal flags go.
TEST_F(MetadataUtilsTest, EditingAStoredColumnRebuildsItInPlace) {
    struct Case {
        const char* sheet;
        const char* column;
        Settings settings;
        std::function<void(PersistentColumnDescriptor&)> expect;  // applied to the original column
    } cases[] = {
        {"CLIENTS",
         "TOWN",
         {{"label", "Town name"}, {"type", "STRING"}, {"sequence", "false"}, {"mandatory", "false"}},
         [](auto& c) {
             c.type = "STRING";
             c.label = "Town name";
             c.reference.clear();
             c.cascadeDelete = c.preventRemoveIfReferenced = c.clearReferenceOnDelete = false;
         }},
        {"CLIENTS",
         "ID",
         {{"label", "Key"}, {"type", "NUMBER"}, {"numberFormat", "0"}},
         [](auto& c) {
             // Only type, label and options are listed, so the ID column must remain the primary
             // key and keep its width of 120 under its new type.
             c.type = "NUMBER";
             c.label = "Key";
             c.typeDescriptor = std::make_shared<NumberFormatDescriptor>("0");
         }},
        // The same type without the reference keys keeps the target and the two removal flags,
        // while cascading is only kept when the dialog sends it.
        {"CLIENTS", "TOWN", {{"label", "Town"}, {"type", "REFERENCE"}}, [](auto& c) { c.cascadeDelete = false; }},
        {"ITEMS",
         "AMT",
         {{"label", "Amount"},
          {"type", "STRING"},
          {"sequence", "true"},
          {"sequencePrefix", "INV"},
          {"sequenceDigits", ""}},
         [](auto& c) {
             // The old options were a number format, so nothing of them carries over. The empty
             // digit count falls back to 4, just as an unreadable one does.
             c.type = "STRING";
             c.typeDescriptor = std::make_shared<SequenceDescriptor>("INV", 4);
         }},
        {"ITEMS", "AMT", {{"label", "Amount"}, {"type", "NUMBER"}}, [](auto&) {}},
        {"ITEMS",
         "NOTES",
         {{"label", "Notes"}, {"type", "PARAGRAPH"}, {"linesCount", "many"}},
         [](auto& c) { c.typeDescriptor = std::make_shared<ParagraphDescriptor>(3); }},
        {"ITEMS",
         "NOTES",
         {{"label", "Notes"}, {"type", "PARAGRAPH"}, {"linesCount", "8"}},
         [](auto& c) { c.typeDescriptor = std::make_shared<ParagraphDescriptor>(8); }},
        {"ITEMS", "NOTES", {{"label", "Notes"}, {"type", "PARAGRAPH"}}, [](auto&) {}},
        {"ITEMS",
         "ID",
         {{"label", "Item ID"}, {"type", "PARAGRAPH"}},
         [](auto& c) {
             // A column that was no paragraph before starts with 3 lines. NOTES, which already is
             // one, keeps its 5 lines when the key is missing, and falls back to 3 only when the
             // value sent is not a number.
             c.type = "PARAGRAPH";
             c.typeDescriptor = std::make_shared<ParagraphDescriptor>(3);
         }},
        {"ITEMS",
         "SPOT",
         {{"label", "Spot"}, {"type", "ANNOTATION"}, {"annotationLabel", "ID"}},
         [](auto& c) { c.typeDescriptor = std::make_shared<AnnotationDescriptor>("TOWNREF", "PLAN", "ID"); }},
        {"ITEMS",
         "ID",
         {{"label", "Item ID"}, {"type", "ANNOTATION"}, {"annotationRef", "TOWNREF"}},
         [](auto& c) {
             // Without earlier annotation options the keys that were not sent become empty. The
             // SPOT case above sends just a label and keeps its other two parts.
             c.type = "ANNOTATION";
             c.typeDescriptor = std::make_shared<AnnotationDescriptor>("TOWNREF", "", "");
         }},
        // The date pattern stays; the time of day follows the dialog, and is off without the key.
        {"ITEMS",
         "WHEN",
         {{"label", "When"}, {"type", "DATE"}},
         [](auto& c) { c.typeDescriptor = std::make_shared<DateSpecificDescriptor>("dd/MM", false, false); }},
        {"ITEMS",
         "AMT",
         {{"label", "Due"}, {"type", "DATE"}, {"includeTime", "true"}},
         [](auto& c) {
             // AMT had no date options, so its pattern starts empty, while WHEN keeps "dd/MM" in
             // the case before.
             c.type = "DATE";
             c.label = "Due";
             c.typeDescriptor = std::make_shared<DateSpecificDescriptor>("", true, false);
         }},
        {"ITEMS",
         "SEQ",
         {{"label", "Number"}, {"type", "STRING"}, {"mandatory", "true"}},
         [](auto& c) { c.mandatory = true; }},
        {"ITEMS",
         "ID",
         {{"label", "Item ID"},
          {"type", "REFERENCE"},
          {"reference", "TOWNS"},
          {"cascadeDelete", "true"},
          {"preventRemoveIfReferenced", "false"},
          {"clearReferenceOnDelete", "true"}},
         [](auto& c) {
             // The flags follow the values sent: two become true, and the "false" for
             // preventRemoveIfReferenced leaves that one off.
             c.type = "REFERENCE";
             c.reference = "TOWNS";
             c.cascadeDelete = c.clearReferenceOnDelete = true;
         }},
        {"ITEMS", "PIC", {{"label", "Photo"}, {"type", "PICTURE"}}, [](auto&) {}},
        {"ITEMS",
         "DOC",
         {{"label", "Leaflet"}, {"type", "DOCUMENT"}, {"synchronized", ""}},
         [](auto& c) { c.synchronized = false; }},
        {"ITEMS",
         "PIC",
         {{"label", "Photo"}, {"type", "STRING"}, {"synchronized", "true"}},
         [](auto& c) {
             // Synchronization goes away with the file type, even though the settings send "true"
             // for it.
             c.type = "STRING";
             c.synchronized = false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1.%2").arg(c.sheet, c.column).toStdString());
        store = std::make_shared<RecordingStore>(fixture());
        // The position is worked out from the original sheet, which has the same column order as
        // the store's new fixture.
        const SheetDescriptor& before = original.descriptors.at(c.sheet);
        run(MetadataUtils::editPersistentColumn(c.settings, positionOf(before, c.column), c.sheet, store));

        // The case functions assign a new options object to this copy and do not write into the
        // old one, so the original stays usable for the cases that follow.
        PersistentColumnDescriptor expected = before.columns.at(c.column);
        c.expect(expected);
        EXPECT_EQ(writtenSheet(c.sheet).columns.at(c.column), expected);
        // Nothing else changes, and the column keeps its place.
        MetaDatas whole = original.clone();
        // Replacing just this column in a full clone makes the comparison below cover the other
        // columns and sheets, the forms, the reports and the deletion records as well.
        whole.descriptors.find(c.sheet).value().columns.find(c.column).value() = expected;
        EXPECT_EQ(onlyWrite(), whole);
        // The order matters: the schema is read only after the refresh, so the edit does not start
        // from an outdated state.
        EXPECT_EQ(store->calls, (QStringList{"refresh", "read", "update"}));
    }
}

// ---- virtual columns ----------------------------------------------------------------------------

TEST_F(MetadataUtilsTest, AddedVirtualColumnLandsAtItsGridPosition) {
    // The label becomes the column code: "New col" turns into NEW_COL.
    const Settings settings{
        {"label", "New col"}, {"type", "NUMBER"}, {"numberFormat", "0.0"}, {"expression", "TOTAL*2"}};
    // CLIENTS has 3 stored columns, so grid position 4 is index 4 - 3 = 1 among the virtual ones,
    // between TOTAL and CODE2. Position 5 is one past the last column and appends.
    struct Case {
        int position;
        QStringList order;
    } cases[] = {
        {3, {"NEW_COL", "TOTAL", "CODE2"}},
        {4, {"TOTAL", "NEW_COL", "CODE2"}},
        {5, {"TOTAL", "CODE2", "NEW_COL"}},
        {1, {"NEW_COL", "TOTAL", "CODE2"}},  // among the stored columns: first of the virtual ones
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        store = std::make_shared<RecordingStore>(fixture());
        run(MetadataUtils::addVirtualColumn(c.position, "CLIENTS", settings, store));
        const SheetDescriptor& sheet = writtenSheet("CLIENTS");
        EXPECT_EQ(virtualCodes(sheet), c.order);
        EXPECT_EQ(sheet.virtualColumns.at("NEW_COL"),
                  VirtualColumnDescriptor("NEW_COL", "NUMBER", "New col",
                                          std::make_shared<NumberFormatDescriptor>("0.0"), "", "TOTAL*2"));
        // The existing columns come through unchanged.
        EXPECT_EQ(sheet.virtualColumns.at("TOTAL"), original.descriptors.at("CLIENTS").virtualColumns.at("TOTAL"));
        EXPECT_EQ(sheet.columns, original.descriptors.at("CLIENTS").columns);
    }
}

// A code must be free among stored and virtual columns alike: "Total" meets the virtual TOTAL and
// "name" the stored NAME, so both get the suffix _1. Accents are dropped, which makes "Été" into
// ETE. Sequence and annotation settings are ignored for a virtual column and leave plain options.
TEST_F(MetadataUtilsTest, AddedVirtualColumnTakesAnUnusedCodeAndVirtualOptions) {
    struct Case {
        Settings settings;
        const char* code;
        const char* options;
        const char* reference;
    } cases[] = {
        {{{"label", "Total"}, {"type", "NUMBER"}}, "TOTAL_1", "number()", ""},
        {{{"label", "name"}, {"type", "STRING"}, {"sequence", "true"}}, "NAME_1", "plain", ""},
        {{{"label", "Été"}, {"type", "DATE"}, {"includeTime", "true"}, {"hideDate", "true"}}, "ETE", "date(,1,1)", ""},
        {{{"label", "Lines"}, {"type", "PARAGRAPH"}, {"linesCount", "x"}}, "LINES", "paragraph(3)", ""},
        {{{"label", "Spot"}, {"type", "ANNOTATION"}, {"annotationRef", "TOWN"}}, "SPOT", "plain", ""},
        {{{"label", "Where"}, {"type", "REFERENCE"}, {"reference", "TOWNS"}}, "WHERE", "plain", "TOWNS"},
    };
    // The case is copied on purpose, because the expression is added to its settings. Without an
    // expression the edit would fail before a code is chosen.
    for (auto c : cases) {
        SCOPED_TRACE(c.code);
        c.settings.insert({"expression", "1"});
        store = std::make_shared<RecordingStore>(fixture());
        run(MetadataUtils::addVirtualColumn(5, "CLIENTS", c.settings, store));
        const auto& added = writtenSheet("CLIENTS").virtualColumns.at(c.code);
        EXPECT_EQ(describeOptions(added.typeDescriptor), c.options);
        EXPECT_EQ(added.reference, c.reference);
        EXPECT_EQ(added.width, std::nullopt);
    }
}

TEST_F(MetadataUtilsTest, EditedVirtualColumnKeepsCodePlaceAndWidth) {
    // The new label "Since" must not lead to a new code, since other parts of the schema refer to
    // the column as TOTAL. The number format is replaced by date options with an empty pattern.
    run(MetadataUtils::editVirtualColumn({{"label", "Since"},
                                          {"type", "DATE"},
                                          {"includeTime", "true"},
                                          {"hideDate", "false"},
                                          {"expression", "TODAY()"}},
                                         "TOTAL", "CLIENTS", store));
    const SheetDescriptor& sheet = writtenSheet("CLIENTS");
    EXPECT_EQ(virtualCodes(sheet), (QStringList{"TOTAL", "CODE2"}));
    EXPECT_EQ(sheet.virtualColumns.at("TOTAL"),
              VirtualColumnDescriptor("TOTAL", "DATE", "Since",
                                      std::make_shared<DateSpecificDescriptor>("", true, false), "", "TODAY()", 60.0));
    MetaDatas whole = original.clone();
    // Takes the edited column from the result itself, as it was checked just above. The comparison
    // that follows is then only about the rest of the schema.
    whole.descriptors.find("CLIENTS").value().virtualColumns.find("TOTAL").value() = sheet.virtualColumns.at("TOTAL");
    EXPECT_EQ(onlyWrite(), whole);
}

TEST_F(MetadataUtilsTest, DeletedVirtualColumnLeavesNoUseBehind) {
    // Position 3 is TOTAL, the first column after the three stored ones.
    run(MetadataUtils::deleteVirtualColumn("CLIENTS", 3, store));
    const MetaDatas& written = onlyWrite();
    const SheetDescriptor& clients = written.descriptors.at("CLIENTS");
    EXPECT_EQ(virtualCodes(clients), (QStringList{"CODE2"}));
    EXPECT_EQ(clients.formVirtualColumns, (QStringList{"CODE2"}));
    // Only the phone call action pointed at TOTAL. The other two keep their order.
    EXPECT_EQ(clients.actions, (QList<ActionDescriptor>{{ActionType::email, "NAME"}, {ActionType::sms, "CODE2"}}));
    // Reports of this sheet and of others that reach it no longer show the column.
    EXPECT_EQ(clients.pdfConfigurations.first().encode(), R"({"name":"List","levels":{"":{"columns":["NAME"]}}})");
    // TOTAL goes from the CLIENTS level alone; the NAME entries of both levels stay. Comparing the
    // encoded text also shows that the level itself is kept.
    EXPECT_EQ(written.descriptors.at("TOWNS").pdfConfigurations.first().encode(),
              R"({"name":"By town","levels":{"":{"columns":["NAME"]},"CLIENTS.TOWN":{"columns":["NAME"]}}})");
    // Its label is remembered beside the earlier records.
    const QString today = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).left(10);
    // The record is keyed by sheet and column code joined with a dot. Its date is the first ten
    // characters of the ISO form in UTC, as in "2024-01-03".
    EXPECT_EQ(written.deletedColumns.at("CLIENTS.TOTAL"), (DeletedLabel{"Total", today}));
    EXPECT_EQ(written.deletedColumns.at("CLIENTS.AGE"), original.deletedColumns.at("CLIENTS.AGE"));
    EXPECT_EQ(written.descriptors.at("ITEMS"), original.descriptors.at("ITEMS"));
    EXPECT_EQ(clients.columns, original.descriptors.at("CLIENTS").columns);
}

// A move exchanges two virtual columns and does not cross into the stored ones, so TOTAL at 3
// cannot go left. A missing neighbour ends the edit quietly, whereas position 2 to the right or 5
// to the left has a neighbour but no virtual column of its own, and fails in the error test
// further down.
TEST_F(MetadataUtilsTest, MovedVirtualColumnSwapsWithItsNeighbour) {
    struct Case {
        int position;
        const char* direction;
        QStringList order;  // empty: nothing written
    } cases[] = {
        {3, "right", {"CODE2", "TOTAL"}},
        {4, "left", {"CODE2", "TOTAL"}},
        {3, "left", {}},
        {4, "right", {}},
        {4, "up", {}},    // any direction but "left" is right
        {0, "left", {}},  // no neighbour on that side, even for a position of no virtual column
        {7, "right", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.position).arg(c.direction).toStdString());
        store = std::make_shared<RecordingStore>(fixture());
        run(MetadataUtils::moveVirtualColumn("CLIENTS", c.position, c.direction, store));
        if (c.order.isEmpty()) {
            EXPECT_TRUE(store->written.isEmpty());
            // Even a move that changes nothing refreshes and reads first, because the neighbours
            // can only be judged on the current schema.
            EXPECT_EQ(store->calls, (QStringList{"refresh", "read"}));
            continue;
        }
        const SheetDescriptor& sheet = writtenSheet("CLIENTS");
        EXPECT_EQ(virtualCodes(sheet), c.order);
        EXPECT_EQ(sheet.virtualColumns.at("TOTAL"), original.descriptors.at("CLIENTS").virtualColumns.at("TOTAL"));
    }
}

// ---- widths -------------------------------------------------------------------------------------

TEST_F(MetadataUtilsTest, WidthGoesToTheColumnAtTheGridPosition) {
    // Positions 0 and 1 reach stored columns and 4 reaches the virtual CODE2. Out of range, at -1
    // or 5, no column changes, but the edit still writes once.
    struct Case {
        const char* sheet;
        int position;
        const char* column;  // null: the schema is written unchanged
    } cases[] = {
        {"CLIENTS", 0, "ID"},    {"CLIENTS", 1, "NAME"},   {"CLIENTS", 4, "CODE2"},
        {"CLIENTS", 5, nullptr}, {"CLIENTS", -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        store = std::make_shared<RecordingStore>(fixture());
        run(MetadataUtils::updateColumnWidth(c.sheet, c.position, store, 33.75));
        MetaDatas expected = original.clone();
        SheetDescriptor& sheet = expected.descriptors.find(c.sheet).value();
        // The code is looked up in both maps because the case does not say which kind of column it
        // names.
        if (c.column && sheet.columns.contains(c.column)) sheet.columns.find(c.column).value().width = 33.75;
        if (c.column && sheet.virtualColumns.contains(c.column)) {
            sheet.virtualColumns.find(c.column).value().width = 33.75;
        }
        EXPECT_EQ(onlyWrite(), expected);
    }
    // An unknown sheet is passed over here without an error or a write, unlike in the edits that
    // throw StoreSheetException for it.
    store = std::make_shared<RecordingStore>(fixture());
    run(MetadataUtils::updateColumnWidth("NOPE", 0, store, 10));
    EXPECT_TRUE(store->written.isEmpty());
}

// ---- sheets -------------------------------------------------------------------------------------

TEST_F(MetadataUtilsTest, MovedSheetSwapsWithItsNeighbour) {
    // The fixture order is CLIENTS, TOWNS, ITEMS. The first sheet has no left neighbour and the
    // last no right one, and in both cases the edit writes nothing.
    struct Case {
        const char* sheet;
        const char* direction;
        QStringList order;  // empty: nothing written
    } cases[] = {
        {"CLIENTS", "right", {"TOWNS", "CLIENTS", "ITEMS"}},
        {"ITEMS", "left", {"CLIENTS", "ITEMS", "TOWNS"}},
        {"CLIENTS", "left", {}},
        {"ITEMS", "right", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.sheet, c.direction).toStdString());
        store = std::make_shared<RecordingStore>(fixture());
        run(MetadataUtils::moveSheet(c.sheet, c.direction, store));
        if (c.order.isEmpty()) {
            EXPECT_TRUE(store->written.isEmpty());
            continue;
        }
        const MetaDatas& written = onlyWrite();
        // Gathers the order and compares each sheet by its code in one pass, so a move that
        // swapped the codes but not the contents would fail.
        QStringList order;
        for (const auto& entry : written.descriptors) {
            order.append(entry.first);
            EXPECT_EQ(entry.second, original.descriptors.at(entry.first));
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(written.forms, original.forms);
        EXPECT_EQ(written.deletedSheets, original.deletedSheets);
        EXPECT_EQ(written.deletedColumns, original.deletedColumns);
    }
}

TEST_F(MetadataUtilsTest, NewSheetFromALabelHasKeyAndLabelColumnsAndAMainView) {
    // The suffix that makes a taken sheet code unique is not passed on to the key column: the
    // second "Clients" sheet is CLIENTS_1, but its key is CLIENTS_ID.
    struct Case {
        const char* label;
        const char* code;
        const char* keyCode;
    } cases[] = {
        {"Clients", "CLIENTS_1", "CLIENTS_ID"},  // CLIENTS is taken
        {"Équipe 2", "EQUIPE_2", "EQUIPE_2_ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store = std::make_shared<RecordingStore>(fixture());
        run(MetadataUtils::createSheetFromLabel(c.label, store));
        // A new sheet goes through the store's createSheet, not through an update, and still only
        // after a refresh and a read.
        EXPECT_EQ(store->calls, (QStringList{"refresh", "read", QStringLiteral("create ") + c.code}));
        const MetaDatas& written = onlyWrite();
        QStringList order;
        for (const auto& entry : written.descriptors) order.append(entry.first);
        EXPECT_EQ(order, (QStringList{"CLIENTS", "TOWNS", "ITEMS", c.code}));

        const SheetDescriptor& sheet = written.descriptors.at(c.code);
        const QString label = QString::fromUtf8(c.label);
        // The key's label is the sheet label followed by " ID", so "Clients" gives "Clients ID".
        PersistentColumnDescriptor key(c.keyCode, "STRING", plain(), label + " ID", "", true, false, false, false);
        PersistentColumnDescriptor title("LABEL", "STRING", plain(), "label", "", false, false, false, true);
        PersistentColumnMap columns;
        // The key is inserted first because the insertion order is the grid order.
        columns.insert({c.keyCode, key});
        columns.insert({"LABEL", title});
        EXPECT_EQ(sheet, SheetDescriptor::fromUserValues(label, columns, {}, {}, "", {"LABEL"}));
        EXPECT_EQ(sheet.primaryKeyColumn, c.keyCode);
        // One view comes from the fixture and one from the new sheet, which is expected at the
        // end.
        EXPECT_EQ(written.forms.size(), 2);
        EXPECT_EQ(written.forms.last(),
                  (FormDescriptor{.sheetName = c.code, .label = label, .columns = {"LABEL"}, .sortAscending = true}));
        EXPECT_EQ(written.descriptors.at("CLIENTS"), original.descriptors.at("CLIENTS"));
    }
}

// ---- errors -------------------------------------------------------------------------------------

TEST_F(MetadataUtilsTest, MissingSheetColumnOrPositionFailsAndWritesNothing) {
    using Edit = std::function<Task<void>(std::shared_ptr<SchemaEditStore>)>;
    // Both sets of settings are complete, so the failures in this test can come only from the
    // missing sheet, column or position.
    const Settings stringColumn{{"label", "X"}, {"type", "STRING"}};
    const Settings virtualColumn{{"label", "X"}, {"type", "STRING"}, {"expression", "1"}};
    // A missing sheet and a missing column raise different exceptions, and the flag picks which
    // one is expected. In CLIENTS, position 3 is past the stored columns, 6 is beyond the last
    // place for an added column, which is 5, and NAME exists but is not virtual.
    struct Case {
        const char* name;
        Edit edit;
        bool sheetMissing;
    } cases[] = {
        {"edit stored, no sheet",
         [&](auto s) { return MetadataUtils::editPersistentColumn(stringColumn, 0, "NOPE", s); }, true},
        {"edit stored, virtual position",
         [&](auto s) { return MetadataUtils::editPersistentColumn(stringColumn, 3, "CLIENTS", s); }, false},
        {"edit stored, negative position",
         [&](auto s) { return MetadataUtils::editPersistentColumn(stringColumn, -1, "CLIENTS", s); }, false},
        {"add virtual, no sheet", [&](auto s) { return MetadataUtils::addVirtualColumn(0, "NOPE", virtualColumn, s); },
         true},
        {"add virtual, past the end",
         [&](auto s) { return MetadataUtils::addVirtualColumn(6, "CLIENTS", virtualColumn, s); }, false},
        {"edit virtual, no sheet",
         [&](auto s) { return MetadataUtils::editVirtualColumn(virtualColumn, "TOTAL", "NOPE", s); }, true},
        {"edit virtual, no column",
         [&](auto s) { return MetadataUtils::editVirtualColumn(virtualColumn, "NAME", "CLIENTS", s); }, false},
        {"delete virtual, no sheet", [](auto s) { return MetadataUtils::deleteVirtualColumn("NOPE", 3, s); }, true},
        {"move virtual, no sheet", [](auto s) { return MetadataUtils::moveVirtualColumn("NOPE", 3, "left", s); }, true},
        {"move virtual, stored position",
         [](auto s) { return MetadataUtils::moveVirtualColumn("CLIENTS", 2, "right", s); }, false},
        {"move virtual, past the end", [](auto s) { return MetadataUtils::moveVirtualColumn("CLIENTS", 5, "left", s); },
         false},
        {"move sheet, no sheet", [](auto s) { return MetadataUtils::moveSheet("NOPE", "left", s); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a new store per case, the check for no writes speaks about this edit alone.
        store = std::make_shared<RecordingStore>(fixture());
        if (c.sheetMissing) {
            EXPECT_THROW(run(c.edit(store)), StoreSheetException);
        } else {
            EXPECT_THROW(run(c.edit(store)), SchemaEditException);
        }
        EXPECT_TRUE(store->written.isEmpty());
    }
}

// The sheets, columns and positions used here all exist, so each failure comes from the settings
// or the label.
TEST_F(MetadataUtilsTest, SettingsOrLabelsThatCannotMakeAColumnFail) {
    using Edit = std::function<Task<void>(std::shared_ptr<SchemaEditStore>)>;
    struct Case {
        const char* name;
        Edit edit;
    } cases[] = {
        {"stored without type",
         [](auto s) {
             return MetadataUtils::editPersistentColumn({{"label", "X"}}, 0, "CLIENTS", s);
         }},
        {"stored with unknown type",
         [](auto s) {
             // An unknown type name is refused, not treated as plain text.
             return MetadataUtils::editPersistentColumn({{"label", "X"}, {"type", "TEXT"}}, 0, "CLIENTS", s);
         }},
        {"virtual without expression",
         [](auto s) {
             return MetadataUtils::addVirtualColumn(3, "CLIENTS", {{"label", "X"}, {"type", "STRING"}}, s);
         }},
        {"virtual without label",
         [](auto s) {
             return MetadataUtils::editVirtualColumn({{"type", "STRING"}, {"expression", "1"}}, "TOTAL", "CLIENTS", s);
         }},
        {"virtual label without a code",
         [](auto s) {
             // None of the characters in "€%" can be used in a code, so nothing is left to name
             // the column. The sheet label "!!" fails for the same reason.
             return MetadataUtils::addVirtualColumn(3, "CLIENTS",
                                                    {{"label", "€%"}, {"type", "STRING"}, {"expression", "1"}}, s);
         }},
        {"sheet label without a code", [](auto s) { return MetadataUtils::createSheetFromLabel("!!", s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<RecordingStore>(fixture());
        EXPECT_THROW(run(c.edit(store)), SchemaEditException);
        EXPECT_TRUE(store->written.isEmpty());
    }
}

// Position 1 is the stored NAME and 5 lies past the last column. Neither is an error: the edit
// writes once, and comparing with the whole original shows that no deletion record was added
// either.
TEST_F(MetadataUtilsTest, DeletingAtAPositionWithoutVirtualColumnRewritesTheSchemaUnchanged) {
    for (int position : {1, 5}) {
        SCOPED_TRACE(position);
        store = std::make_shared<RecordingStore>(fixture());
        run(MetadataUtils::deleteVirtualColumn("CLIENTS", position, store));
        EXPECT_EQ(onlyWrite(), original);
    }
}

// ---- refresh and order --------------------------------------------------------------------------

TEST_F(MetadataUtilsTest, EditAppliesToTheSchemaReadAfterTheRefresh) {
    // The changed label exists only in the schema that the refresh brings. Finding both it and the
    // new sheet order in the result proves that the edit worked on the refreshed state.
    MetaDatas onService = fixture();
    onService.descriptors.find("CLIENTS").value().label = "Customers";
    store->serviceSchema = onService;
    run(MetadataUtils::moveSheet("TOWNS", "left", store));
    EXPECT_EQ(onlyWrite().descriptors.begin()->first, "TOWNS");
    EXPECT_EQ(onlyWrite().descriptors.at("CLIENTS").label, "Customers");
}

TEST_F(MetadataUtilsTest, RefreshFailurePassesUnchanged) {
    // The store's own exception must arrive with its type intact, and the edit must stop before
    // reading.
    store->refreshError = true;
    EXPECT_THROW(run(MetadataUtils::updateColumnWidth("CLIENTS", 0, store, 50)), StoreViewException);
    EXPECT_EQ(store->calls, (QStringList{"refresh"}));
    EXPECT_TRUE(store->written.isEmpty());
}

TEST_F(MetadataUtilsTest, EditsStartedTogetherEachSeeTheOtherOnesResult) {
    // With slow writes, an edit that read before the previous one had finished would start from
    // the old schema and overwrite the other change.
    store->slowWrites = true;
    // The three tasks are created before the first is waited for, and each changes a different
    // column, so a lost edit can be recognised by its missing result.
    auto first = MetadataUtils::updateColumnWidth("CLIENTS", 0, store, 11);
    auto second = MetadataUtils::updateColumnWidth("CLIENTS", 1, store, 22);
    auto third = MetadataUtils::deleteVirtualColumn("CLIENTS", 4, store);
    run(std::move(first));
    run(std::move(second));
    run(std::move(third));
    // Three writes took place, so onlyWrite() does not apply here. The store's last schema must
    // hold both widths and lack CODE2, which was at position 4.
    const SheetDescriptor& sheet = store->schema->descriptors.at("CLIENTS");
    EXPECT_EQ(sheet.columns.at("ID").width, 11);
    EXPECT_EQ(sheet.columns.at("NAME").width, 22);
    EXPECT_EQ(virtualCodes(sheet), (QStringList{"TOTAL"}));
}

}  // namespace
}  // namespace gridlark
