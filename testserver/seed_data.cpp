// The demo spreadsheet and the large generated one.
#include "service.h"
#include "sheet_store.h"

#include "parser/parser.h"
#include "model/pdf_configuration.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace gridlark::server {

namespace {

// Encodes in memory: the buffer writes into bytes, which is declared first so that it outlives the
// buffer. The result is binary and may hold zero bytes, which toStdString keeps because it goes by
// length.
std::string png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Encoding the seed's pictures is most of a demo start's processor time, and tests start many
// services: given a folder (`--seed-pictures`, tests only), a picture is drawn by the first start
// that needs it and read back by the later ones, the very bytes drawing it gives. `name` says
// everything the drawing depends on.
std::string seedPicture(const Service& service, const std::string& name, const std::function<std::string()>& draw) {
    const std::filesystem::path& folder = service.options().seedPictures;
    if (folder.empty()) return draw();
    const auto path = folder / (name + ".png");
    // A kept file is returned as it is, without comparing it to the drawing. After a change to a
    // drawing function, the folder must be emptied or the name changed, or the old picture keeps
    // coming back.
    if (std::ifstream kept(path, std::ios::binary); kept) return std::string(std::istreambuf_iterator<char>(kept), {});
    std::string bytes = draw();
    // Written aside and renamed: a service starting beside this one reads a whole picture or none.
    std::error_code failed;
    // Failures go into an error code that is not looked at: a folder that cannot be written costs
    // a new drawing at the next start, and this start still gets its picture.
    std::filesystem::create_directories(folder, failed);
    // The process id keeps two services that draw the same picture at once from writing into one
    // another's file.
    const std::string aside = path.string() + "." + std::to_string(::getpid());
    // The flush comes before the rename because the stream is still open then, and bytes left in
    // its buffer would be missing from the file under its final name.
    if (std::ofstream out(aside, std::ios::binary);
        out && out.write(bytes.data(), std::streamsize(bytes.size())) && out.flush())
        std::filesystem::rename(aside, path, failed);
    // After a successful rename there is nothing left to remove; after a failed write or rename
    // this clears the partial file.
    std::filesystem::remove(aside, failed);
    return bytes;
}

// A picture of the seed kept in the spreadsheet `id`, named as a cell names it.
std::string storedPicture(Service& service, StorageTx& tx, std::int64_t id, const std::string& name,
                          const std::function<std::string()>& draw) {
    // The cell text is the media id behind a fixed prefix, so media 12 gives _media_12. The
    // picture has to be stored before the row that names it is built.
    return "_media_" + std::to_string(service.storeMedia(tx, id, seedPicture(service, name, draw)));
}

// QColor gives a name such as #c0392b; the leading sign is cut off because the rest becomes part
// of a file name.
std::string colourName(const QColor& colour) { return colour.name().mid(1).toStdString(); }

// A floor plan: walls and rooms as outlines, no text (no fonts needed to draw it).
std::string floorPlan(int variant) {
    QImage image(1200, 800, QImage::Format_RGB32);
    image.fill(QColor(0xFA, 0xF7, 0xF0));
    QPainter painter(&image);
    painter.setPen(QPen(QColor(0x33, 0x33, 0x33), 8));
    painter.drawRect(40, 40, 1120, 720);
    painter.setPen(QPen(QColor(0x55, 0x55, 0x55), 4));
    // The upper half is split into 4 + variant rooms. Variant 0 puts walls at x = 320, 600 and
    // 880, variant 1 at 264, 488, 712 and 936. Multiplying before dividing keeps rounding from
    // adding up from wall to wall.
    for (int i = 1; i < 4 + variant; ++i)
        painter.drawLine(40 + i * 1120 / (4 + variant), 40, 40 + i * 1120 / (4 + variant), 400);
    painter.drawLine(40, 400, 1160, 400);
    // The lower half has three rooms whatever the variant, with walls at x = 413 and 786 after
    // integer division.
    for (int i = 1; i < 3; ++i) painter.drawLine(40 + i * 1120 / 3, 400, 40 + i * 1120 / 3, 760);
    // The painter has to let go of the image before it is encoded.
    painter.end();
    return png(image);
}

// A disc in a lighter shade of the background colour, centred on the picture: 200 + 240 / 2 is
// half of 640, and 120 + 240 / 2 half of 480. The colour is its one input, so the colour alone is
// enough to name the kept file.
std::string photo(QColor colour) {
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setBrush(colour.lighter(150));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(200, 120, 240, 240);
    painter.end();
    return png(image);
}

// A one-page PDF saying where the manual would be.
std::string manual() {
    // The text starts 72 points from the left edge and, since PDF counts upwards from the bottom,
    // 792 - 720 = 72 points below the top of the page.
    const std::string content = "BT /F1 18 Tf 72 720 Td (Gridlark demo manual) Tj ET";
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // Numbers each object by its place in offsets and notes the byte where it begins. The bodies
    // refer to one another by fixed numbers, so the calls below must stay in order: catalog 1,
    // page list 2, page 3, content 4, font 5.
    auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> "
        ">>");
    // Length counts the content alone, without the line breaks that set it off from the stream
    // keywords.
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    // Helvetica is one of the standard PDF fonts, so no font file has to be embedded.
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const std::size_t xref = pdf.size();
    // The table has one entry more than there are objects, because entry 0 is the head of the free
    // list: five objects give 0 6.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        char line[24];
        // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a
        // space, the letter n, a space and the line break. Readers find entry n by multiplying, so
        // a shorter line would shift those after it.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    // startxref gives the byte where the table begins, taken before the table was written; a
    // reader starts from there and from object 1, the catalog.
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

PersistentColumnDescriptor column(const char* code, QLatin1StringView type, const char* label,
                                  TypeDescriptorPtr descriptor = nullptr, const char* reference = "", bool key = false,
                                  bool mandatory = false, bool cascade = false) {
    // A column without special settings gets a plain descriptor of its own, so the constructor is
    // not handed a null one.
    if (!descriptor) descriptor = std::make_shared<TypeSpecificDescriptor>();
    // Mind the order: this helper takes mandatory before cascade, while the constructor takes
    // cascade first and mandatory last. Both are bool, so a swap would compile.
    return PersistentColumnDescriptor(QString::fromLatin1(code), QString(type), std::move(descriptor),
                                      QString::fromUtf8(label), QString::fromLatin1(reference), key, cascade, false,
                                      mandatory);
}

// Gives each sheet the same range, 26 columns by 100000 rows. The widest sheet described here,
// ITEMS, stores 11 columns; virtual columns take no cell.
SheetDescriptor sheet(const char* label, PersistentColumnMap columns, VirtualColumnMap virtuals,
                      QList<FormDescriptor> views, QStringList titles, SheetOptions options = {}) {
    return SheetDescriptor::fromUserValues(QString::fromUtf8(label), std::move(columns), std::move(virtuals),
                                           std::move(views), QStringLiteral("A1:Z100000"), std::move(titles),
                                           std::move(options));
}

// Describes three linked sheets: ROOMS refers to BUILDINGS, and ITEMS refers to both.
// seedDemoSpreadsheet writes its cells by position in the order the columns are listed here, so
// adding or moving a column means changing the rows there as well. The codes used in views, levels
// and formulas must match the column codes exactly, as they are plain strings that the compiler
// does not check.
MetaDatas demoSchema() {
    MetaDatas meta;
    PersistentColumnMap buildings;
    for (auto c : {column("ID", ColumnType::String, "Code", nullptr, "", true, true),
                   column("NAME", ColumnType::String, "Nom", nullptr, "", false, true),
                   column("ADDRESS", ColumnType::Paragraph, "Adresse", std::make_shared<ParagraphDescriptor>(2)),
                   column("PLAN", ColumnType::Picture, "Plan")})
        buildings.insert({c.columnCode, c});
    // Shown with a building: the rows of ROOMS whose BUILDING column refers to it.
    FormDescriptor roomsOfBuilding{QStringLiteral("ROOMS"), QStringLiteral("Pièces"), QStringLiteral("BUILDING")};
    roomsOfBuilding.columns = {QStringLiteral("NAME"), QStringLiteral("FLOOR")};
    SheetOptions buildingOptions;
    buildingOptions.actions = {ActionDescriptor{ActionType::mapAddress, QStringLiteral("ADDRESS")}};
    // Each building with its plan marking its rooms, then its rooms by floor and, in each room,
    // its objects of more than 900.
    auto building = std::make_shared<PdfLevelConfiguration>();
    building->columns = {QStringLiteral("NAME"), QStringLiteral("ADDRESS"), QStringLiteral("PLAN")};
    auto roomLevel = std::make_shared<PdfLevelConfiguration>();
    roomLevel->columns = {QStringLiteral("NAME"), QStringLiteral("FLOOR"), QStringLiteral("BUILDING")};
    // BUILDING is listed among the columns of the level and then hidden; hidden names a part of
    // columns, not further ones.
    roomLevel->hidden = {QStringLiteral("BUILDING")};
    roomLevel->sort = QStringLiteral("FLOOR");
    auto roomItems = std::make_shared<PdfLevelConfiguration>();
    roomItems->columns = {QStringLiteral("NAME"),   QStringLiteral("PRICE"),    QStringLiteral("QUANTITY"),
                          QStringLiteral("TOTAL"),  QStringLiteral("PHOTO"),    QStringLiteral("DESCRIPTION"),
                          QStringLiteral("BOUGHT"), QStringLiteral("BUILDING"), QStringLiteral("ROOM"),
                          QStringLiteral("MANUAL"), QStringLiteral("CONTACT"),  QStringLiteral("YEAR")};
    roomItems->hidden = {QStringLiteral("BOUGHT"), QStringLiteral("BUILDING"), QStringLiteral("ROOM"),
                         QStringLiteral("MANUAL"), QStringLiteral("CONTACT"),  QStringLiteral("YEAR")};
    roomItems->pictures = {{QStringLiteral("PHOTO"), QStringLiteral("small")}};
    roomItems->sort = QStringLiteral("PRICE");
    roomItems->ascending = false;
    // The seeded prices run from 0.00 to 1199.99, so about a quarter of the objects pass this
    // condition.
    roomItems->condition = QStringLiteral("PRICE > 900");
    auto buildingItems = std::make_shared<PdfLevelConfiguration>();
    // Objects also refer to their building directly. With this level not selected, they appear
    // under their room and not a second time under the building.
    buildingItems->selected = false;
    PdfLevelMap buildingLevels;
    buildingLevels.insert({QString(), building});
    buildingLevels.insert({QStringLiteral("ROOMS.BUILDING"), roomLevel});
    // The key spells the way down from a building: the ROOMS rows whose BUILDING is this one, then
    // the ITEMS rows whose ROOM is that room. A level must be filed under the path its sheet is
    // reached by.
    buildingLevels.insert({QStringLiteral("ROOMS.BUILDING/ITEMS.ROOM"), roomItems});
    buildingLevels.insert({QStringLiteral("ITEMS.BUILDING"), buildingItems});
    buildingOptions.pdfConfigurations = {
        PdfConfiguration(QStringLiteral("Objets de valeur par pièce"), buildingLevels)};
    meta.descriptors.insert({QStringLiteral("BUILDINGS"), sheet("Bâtiments", buildings, {}, {roomsOfBuilding},
                                                                {QStringLiteral("NAME")}, buildingOptions)});

    PersistentColumnMap rooms;
    // BUILDING is mandatory and carries the cascade flag, unlike the references of ITEMS, which
    // have neither. SPOT holds a place on a picture: it follows the BUILDING reference and uses
    // the PLAN found there, so a room needs its building for its marker to have a plan.
    for (auto c :
         {column("ID", ColumnType::String, "Code", nullptr, "", true, true),
          column("NAME", ColumnType::String, "Nom", nullptr, "", false, true),
          column("FLOOR", ColumnType::Number, "Étage", std::make_shared<NumberFormatDescriptor>(QStringLiteral("0"))),
          column("BUILDING", ColumnType::Reference, "Bâtiment", nullptr, "BUILDINGS", false, true, true),
          column("SPOT", ColumnType::Annotation, "Emplacement",
                 std::make_shared<AnnotationDescriptor>(QStringLiteral("BUILDING"), QStringLiteral("PLAN"),
                                                        QStringLiteral("NAME")))})
        rooms.insert({c.columnCode, c});
    FormDescriptor itemsOfRoom{QStringLiteral("ITEMS"), QStringLiteral("Objets de la pièce"), QStringLiteral("ROOM")};
    // TOTAL is a virtual column of ITEMS; a view names it like a stored one.
    itemsOfRoom.columns = {QStringLiteral("NAME"), QStringLiteral("PRICE"), QStringLiteral("TOTAL")};
    itemsOfRoom.sortColumn = QStringLiteral("NAME");
    meta.descriptors.insert(
        {QStringLiteral("ROOMS"), sheet("Pièces", rooms, {}, {itemsOfRoom}, {QStringLiteral("NAME")})});

    PersistentColumnMap items;
    // The sequence for ID has the prefix OBJ and five digits, the shape of the keys
    // seedDemoSpreadsheet writes itself, such as OBJ-00042. TOTAL and YEAR are missing from this
    // list because they are computed and have no cell.
    for (auto c :
         {column("ID", ColumnType::String, "Numéro", std::make_shared<SequenceDescriptor>(QStringLiteral("OBJ"), 5), "",
                 true, true),
          column("NAME", ColumnType::String, "Désignation", nullptr, "", false, true),
          column("DESCRIPTION", ColumnType::Paragraph, "Description", std::make_shared<ParagraphDescriptor>(3)),
          column("PRICE", ColumnType::Number, "Prix unitaire",
                 std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"))),
          column("QUANTITY", ColumnType::Number, "Quantité", std::make_shared<NumberFormatDescriptor>()),
          column("BOUGHT", ColumnType::Date, "Acheté le",
                 std::make_shared<DateSpecificDescriptor>(QStringLiteral("dd/MM/yyyy"))),
          column("BUILDING", ColumnType::Reference, "Bâtiment", nullptr, "BUILDINGS"),
          column("ROOM", ColumnType::Reference, "Pièce", nullptr, "ROOMS"),
          column("PHOTO", ColumnType::Picture, "Photo"), column("MANUAL", ColumnType::Document, "Notice"),
          column("CONTACT", ColumnType::String, "Courriel du fournisseur")})
        items.insert({c.columnCode, c});
    VirtualColumnMap virtuals;
    // Computed from the row's own cells: a price of 12.50 and a quantity of 3 give 37.50.
    virtuals.insert(
        {QStringLiteral("TOTAL"),
         VirtualColumnDescriptor(QStringLiteral("TOTAL"), QString(ColumnType::Number), QStringLiteral("Total"),
                                 std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00")), {},
                                 QStringLiteral("PRICE * QUANTITY"))});
    // The plain 0 format shows 2021 without a thousands separator. In the formula YEAR is the
    // function, applied to BOUGHT, although the column has the same code.
    virtuals.insert(
        {QStringLiteral("YEAR"),
         VirtualColumnDescriptor(QStringLiteral("YEAR"), QString(ColumnType::Number), QStringLiteral("Année"),
                                 std::make_shared<NumberFormatDescriptor>(QStringLiteral("0")), {},
                                 QStringLiteral("YEAR(BOUGHT)"))});
    SheetOptions itemOptions;
    itemOptions.actions = {ActionDescriptor{ActionType::email, QStringLiteral("CONTACT")}};
    // The pair must be unique, not each column: two rooms may hold an object of the same name. The
    // seeded names end in the object's number, so they do not collide.
    itemOptions.uniqueConstraints = {UniqueConstraint{{QStringLiteral("NAME"), QStringLiteral("ROOM")}}};
    itemOptions.formVirtualColumns = {QStringLiteral("TOTAL")};
    // The valued inventory: by building, with the room, the price, the total and a small photo.
    auto root = std::make_shared<PdfLevelConfiguration>();
    root->columns = {QStringLiteral("ID"),       QStringLiteral("NAME"),        QStringLiteral("ROOM"),
                     QStringLiteral("PRICE"),    QStringLiteral("QUANTITY"),    QStringLiteral("TOTAL"),
                     QStringLiteral("PHOTO"),    QStringLiteral("DESCRIPTION"), QStringLiteral("BOUGHT"),
                     QStringLiteral("BUILDING"), QStringLiteral("MANUAL"),      QStringLiteral("CONTACT"),
                     QStringLiteral("YEAR")};
    // Six of the thirteen columns are hidden, which leaves code, name, room, price, quantity,
    // total and photo to print.
    root->hidden = {QStringLiteral("DESCRIPTION"), QStringLiteral("BOUGHT"),  QStringLiteral("BUILDING"),
                    QStringLiteral("MANUAL"),      QStringLiteral("CONTACT"), QStringLiteral("YEAR")};
    root->pictures = {{QStringLiteral("PHOTO"), QStringLiteral("small")}};
    root->sort = QStringLiteral("NAME");
    // The grouping column is itself hidden in the list above, so the building is not repeated as a
    // column on each line.
    root->group = QStringLiteral("BUILDING");
    PdfLevelMap levels;
    levels.insert({QString(), root});
    itemOptions.pdfConfigurations = {PdfConfiguration(QStringLiteral("Inventaire valorisé"), levels)};
    meta.descriptors.insert(
        {QStringLiteral("ITEMS"),
         sheet("Inventaire", items, virtuals, {}, {QStringLiteral("ID"), QStringLiteral("NAME")}, itemOptions)});

    // The forms of the whole spreadsheet name no reference column, unlike the views above, so they
    // are not tied to a parent row.
    FormDescriptor allBuildings{QStringLiteral("BUILDINGS"), QStringLiteral("Bâtiments")};
    allBuildings.columns = {QStringLiteral("NAME"), QStringLiteral("ADDRESS")};
    FormDescriptor allItems{QStringLiteral("ITEMS"), QStringLiteral("Tout l'inventaire")};
    allItems.columns = {QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("ROOM"), QStringLiteral("TOTAL")};
    // Sorted by a column the form does not show, latest purchase first.
    allItems.sortColumn = QStringLiteral("BOUGHT");
    allItems.sortAscending = false;
    FormDescriptor expensive{QStringLiteral("ITEMS"), QStringLiteral("Objets de plus de 500")};
    expensive.condition = QStringLiteral("PRICE > 500");
    expensive.columns = {QStringLiteral("NAME"), QStringLiteral("PRICE")};
    meta.forms = {allBuildings, allItems, expensive};
    return meta;
}

// Bridges the Qt side to the store: the parser gives a grid of QString, the store takes UTF-8
// strings. Rows and cells keep their order, which carries their meaning.
std::vector<Cells> cellsOf(const Grid& grid) {
    std::vector<Cells> rows;
    for (const auto& row : grid) {
        Cells cells;
        for (const auto& cell : row) cells.push_back(cell.toStdString());
        rows.push_back(std::move(cells));
    }
    return rows;
}

// A garden seen from above: lawn, a path and three raised beds in a row, no text. The beds'
// centres are at a third of the plan's width apart, half-way down.
std::string gardenPlan(QColor lawn) {
    QImage image(1200, 800, QImage::Format_RGB32);
    image.fill(lawn);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xE0, 0xD6, 0xC0));
    painter.drawRect(0, 640, 1200, 70);
    painter.setPen(QPen(QColor(0x5D, 0x40, 0x37), 6));
    painter.setBrush(QColor(0x8D, 0x6E, 0x63));
    // The beds start at x = 100, 460 and 820 and are 280 wide, which puts their centres at 240,
    // 600 and 960, and at 250 + 150 = 400 of 800 in height. addPublicExamples works out its
    // markers from the same numbers, so both must change together.
    for (int bed = 0; bed < 3; ++bed) painter.drawRect(100 + bed * 360, 250, 280, 300);
    painter.end();
    return png(image);
}

// A plant in its pot: leaves of one colour over a brown pot.
std::string plantPhoto(QColor leaves) {
    QImage image(480, 480, QImage::Format_RGB32);
    image.fill(QColor(0xF5, 0xF5, 0xF0));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(leaves);
    painter.drawEllipse(120, 60, 240, 240);
    // The two side leaves are a darker shade and are drawn after the large one, so they overlap it
    // and stand out from it.
    painter.setBrush(leaves.darker(130));
    painter.drawEllipse(60, 150, 170, 130);
    painter.drawEllipse(250, 150, 170, 130);
    painter.setBrush(QColor(0x8D, 0x4E, 0x2A));
    // The pot comes last: its rim at y = 290 covers the bottom of the large leaf, which reaches
    // down to 300.
    painter.drawPolygon(QPolygon({QPoint(140, 290), QPoint(340, 290), QPoint(310, 440), QPoint(170, 440)}));
    painter.end();
    return png(image);
}

// The words of the public example, in one of the two languages of the application.
struct ExampleTexts {
    // kExamples fills these fields by position. Nearly all are plain strings, so a field moved or
    // added here without the same change in both entries would compile and put texts under the
    // wrong labels.
    const char* language;
    const char* name;
    const char* description;
    const char* gardens;
    const char* beds;
    const char* plants;
    const char* bedsOfGarden;
    const char* plantsOfBed;
    const char* code;
    const char* nameLabel;
    const char* address;
    const char* plan;
    const char* garden;
    const char* spot;
    const char* bed;
    const char* planted;
    const char* quantity;
    const char* photo;
    // The array sizes are those the loops of addPublicExamples count on: two gardens, three beds
    // in each and six plants. A shorter list in an entry would leave null pointers at its end.
    const char* gardenNames[2];
    const char* gardenAddresses[2];
    const char* bedNames[3];
    const char* plantNames[6];
};

// Just the labels and the sample contents depend on the language. Sheet and column codes such as
// GARDENS or BED are the same in both, so one schema function serves them.
const ExampleTexts kExamples[] = {
    {"en",
     "Example: community garden",
     "Gardens, their beds placed on a plan, and what grows in each bed",
     "Gardens",
     "Beds",
     "Plants",
     "Beds of the garden",
     "Plants of the bed",
     "Code",
     "Name",
     "Address",
     "Plan",
     "Garden",
     "Location",
     "Bed",
     "Planted on",
     "Quantity",
     "Photo",
     {"Riverside garden", "School garden"},
     {"2 River Lane\nYork", "14 Market Street\nLeeds"},
     {"Herbs", "Vegetables", "Flowers"},
     {"Basil", "Tomato", "Lettuce", "Sunflower", "Lavender", "Courgette"}},
    {"fr",
     "Exemple : jardin partagé",
     "Des jardins, leurs parcelles placées sur un plan et ce qui pousse dans chacune",
     "Jardins",
     "Parcelles",
     "Plantations",
     "Parcelles du jardin",
     "Plantations de la parcelle",
     "Code",
     "Nom",
     "Adresse",
     "Plan",
     "Jardin",
     "Emplacement",
     "Parcelle",
     "Planté le",
     "Quantité",
     "Photo",
     {"Jardin des berges", "Jardin de l'école"},
     {"2 quai des Tanneurs\n67000 Strasbourg", "14 rue du Marché\n44000 Nantes"},
     {"Aromatiques", "Potager", "Fleurs"},
     {"Basilic", "Tomate", "Laitue", "Tournesol", "Lavande", "Courgette"}},
};

// Builds the same chain for either language: PLANTS refers to BEDS, which refers to GARDENS, each
// reference being mandatory and cascading. As in the demo, addPublicExamples writes cells by
// position, so the column order here and the rows there must agree.
MetaDatas exampleSchema(const ExampleTexts& t) {
    MetaDatas meta;
    PersistentColumnMap gardens;
    for (auto c : {column("ID", ColumnType::String, t.code, nullptr, "", true, true),
                   column("NAME", ColumnType::String, t.nameLabel, nullptr, "", false, true),
                   column("ADDRESS", ColumnType::Paragraph, t.address, std::make_shared<ParagraphDescriptor>(2)),
                   column("PLAN", ColumnType::Picture, t.plan)})
        gardens.insert({c.columnCode, c});
    FormDescriptor bedsOfGarden{QStringLiteral("BEDS"), QString::fromUtf8(t.bedsOfGarden), QStringLiteral("GARDEN")};
    bedsOfGarden.columns = {QStringLiteral("NAME")};
    SheetOptions gardenOptions;
    gardenOptions.actions = {ActionDescriptor{ActionType::mapAddress, QStringLiteral("ADDRESS")}};
    meta.descriptors.insert({QStringLiteral("GARDENS"),
                             sheet(t.gardens, gardens, {}, {bedsOfGarden}, {QStringLiteral("NAME")}, gardenOptions)});

    PersistentColumnMap beds;
    for (auto c : {column("ID", ColumnType::String, t.code, nullptr, "", true, true),
                   column("NAME", ColumnType::String, t.nameLabel, nullptr, "", false, true),
                   column("GARDEN", ColumnType::Reference, t.garden, nullptr, "GARDENS", false, true, true),
                   column("SPOT", ColumnType::Annotation, t.spot,
                          std::make_shared<AnnotationDescriptor>(QStringLiteral("GARDEN"), QStringLiteral("PLAN"),
                                                                 QStringLiteral("NAME")))})
        beds.insert({c.columnCode, c});
    FormDescriptor plantsOfBed{QStringLiteral("PLANTS"), QString::fromUtf8(t.plantsOfBed), QStringLiteral("BED")};
    plantsOfBed.columns = {QStringLiteral("NAME"), QStringLiteral("QUANTITY")};
    // A bed's title includes its code because the three bed names come back in each garden: the
    // first bed is G1-1 in one and G2-1 in the other.
    meta.descriptors.insert({QStringLiteral("BEDS"),
                             sheet(t.beds, beds, {}, {plantsOfBed}, {QStringLiteral("ID"), QStringLiteral("NAME")})});

    PersistentColumnMap plants;
    for (auto c : {column("ID", ColumnType::String, t.code, nullptr, "", true, true),
                   column("NAME", ColumnType::String, t.nameLabel, nullptr, "", false, true),
                   column("BED", ColumnType::Reference, t.bed, nullptr, "BEDS", false, true, true),
                   column("PLANTED", ColumnType::Date, t.planted,
                          std::make_shared<DateSpecificDescriptor>(QStringLiteral("dd/MM/yyyy"))),
                   column("QUANTITY", ColumnType::Number, t.quantity,
                          std::make_shared<NumberFormatDescriptor>(QStringLiteral("0"))),
                   column("PHOTO", ColumnType::Picture, t.photo)})
        plants.insert({c.columnCode, c});
    meta.descriptors.insert({QStringLiteral("PLANTS"), sheet(t.plants, plants, {}, {}, {QStringLiteral("NAME")})});

    // Each form takes the label of its sheet, already translated, so no further text is needed.
    FormDescriptor allGardens{QStringLiteral("GARDENS"), QString::fromUtf8(t.gardens)};
    allGardens.columns = {QStringLiteral("NAME"), QStringLiteral("ADDRESS")};
    FormDescriptor allPlants{QStringLiteral("PLANTS"), QString::fromUtf8(t.plants)};
    allPlants.columns = {QStringLiteral("NAME"), QStringLiteral("BED"), QStringLiteral("QUANTITY")};
    allPlants.sortColumn = QStringLiteral("NAME");
    meta.forms = {allGardens, allPlants};
    return meta;
}

}  // namespace

// Fills one spreadsheet in a single batch under a single revision: description first, then
// pictures, then the three sheets whose cells name those pictures, and finally finish and
// touchSpreadsheet. Committing is left to the caller, which does it once after the optional large
// spreadsheet too.
void seedDemoSpreadsheet(Service& service, StorageTx& tx, std::int64_t ownerId) {
    const auto id = service.createSpreadsheet(tx, "Démo : inventaire",
                                              "Bâtiments, pièces et objets : ce que fait Gridlark", "fr", ownerId);
    Batch batch;
    // The revision is set before the first write, as the batch carries it through to
    // touchSpreadsheet at the end.
    batch.revision = service.nextRevision(tx);
    auto& sheets = service.sheets();
    // The metadata sheet must exist once createSpreadsheet returns: the lookup is used without
    // checking that it found one.
    sheets.appendRows(batch, sheets.sheetByName(id, kMetadatasSheet)->id,
                      cellsOf(Parser().formatMetadatas(demoSchema())));

    std::vector<std::string> plans, photos;
    for (int variant = 0; variant < 3; ++variant)
        plans.push_back(storedPicture(service, tx, id, "floor-plan-" + std::to_string(variant),
                                      [&] { return floorPlan(variant); }));
    // The file name contains the colour, the one thing that sets these photos apart; a fixed name
    // would give the three the same kept picture.
    for (const QColor& colour : {QColor(0xC0, 0x39, 0x2B), QColor(0x29, 0x80, 0xB9), QColor(0x27, 0xAE, 0x60)})
        photos.push_back(storedPicture(service, tx, id, "photo-" + colourName(colour), [&] { return photo(colour); }));
    const std::string document = "_media_" + std::to_string(service.storeMedia(tx, id, manual()));

    // The sheet name is the key under which demoSchema describes it; the two must stay identical.
    const auto buildings = sheets.createSheet(batch, id, "BUILDINGS");
    sheets.appendRows(batch, buildings,
                      {{"B1", "Siège", "12 rue de la Paix\n75002 Paris", plans[0]},
                       {"B2", "Entrepôt Nord", "3 allée des Forges\n59000 Lille", plans[1]},
                       {"B3", "Atelier Zoë", "8 quai Saint-Vincent\n69001 Lyon", plans[2]}});
    const auto rooms = sheets.createSheet(batch, id, "ROOMS");
    std::vector<Cells> roomRows;
    const char* roomNames[] = {"Accueil", "Bureau",  "Salle de réunion", "Réserve",
                               "Atelier", "Cuisine", "Archives",         "Serveurs"};
    for (int b = 0; b < 3; ++b)
        for (int r = 0; r < 8; ++r) {
            char spot[32];
            // Markers are fractions of the plan's width and height, in two rows of four. The sixth
            // room, r = 5, gets 0.1 + 0.8 * 1 / 3 across and the lower row: 0.367;0.750.
            std::snprintf(spot, sizeof spot, "%.3f;%.3f", 0.1 + 0.8 * (r % 4) / 3.0, r < 4 ? 0.25 : 0.75);
            // The code joins building and room, so the sixth room of the second building is R26.
            // Integer division puts the first four rooms on floor 0 and the others on floor 1.
            roomRows.push_back({"R" + std::to_string(b + 1) + std::to_string(r + 1),
                                std::string(roomNames[r]) + " " + std::to_string(b + 1), std::to_string(r / 4),
                                "B" + std::to_string(b + 1), spot});
        }
    sheets.appendRows(batch, rooms, roomRows);

    const auto items = sheets.createSheet(batch, id, "ITEMS");
    const char* things[] = {"Chaise",    "Bureau réglable", "Écran 27\"", "Lampe",    "Armoire",       "Imprimante",
                            "Téléphone", "Cafetière",       "Étagère",    "Perceuse", "Tableau blanc", "Serveur rack"};
    // A fixed seed makes one build draw the same objects at each start. The draws share one
    // sequence, so a further call inside the loop changes the values that follow it.
    std::mt19937 random(2024);
    std::vector<Cells> itemRows;
    for (int i = 1; i <= 1000; ++i) {
        const int b = int(random() % 3), r = int(random() % 8);
        char key[16], price[16], date[16];
        std::snprintf(key, sizeof key, "OBJ-%05d", i);
        // The cents are padded to two digits, so 7 and 5 give 7.05 and not 7.5.
        std::snprintf(price, sizeof price, "%d.%02d", int(random() % 1200), int(random() % 100));
        // Years run from 2018 to 2024. Days stop at 28, so the date exists in each month, February
        // included. The cell holds year-month-day; the schema's dd/MM/yyyy is for display.
        std::snprintf(date, sizeof date, "20%02d-%02d-%02d", 18 + int(random() % 7), 1 + int(random() % 12),
                      1 + int(random() % 28));
        const std::string name = std::string(things[random() % 12]) + " n°" + std::to_string(i);
        // The room's code is built from the same b as the building, so the two references agree.
        // Optional cells are spread out to show both filled and empty ones: a description on each
        // seventh object, photos on the first 30 in turn, the manual on the first 5, an address on
        // each tenth.
        itemRows.push_back({key, name, i % 7 == 0 ? "Vérifié en mars.\nÀ remplacer l'an prochain." : "", price,
                            std::to_string(1 + random() % 5), date, "B" + std::to_string(b + 1),
                            "R" + std::to_string(b + 1) + std::to_string(r + 1), i <= 30 ? photos[i % 3] : "",
                            i <= 5 ? document : "", i % 10 == 0 ? "achats@example.com" : ""});
    }
    sheets.appendRows(batch, items, itemRows);
    // Comes after the last append to the batch; the spreadsheet is then stamped with the revision
    // the batch was written under.
    sheets.finish(batch);
    service.touchSpreadsheet(tx, id, batch.revision);
}

// Writes a single plain sheet of ten cells a row, with no description added to the metadata sheet.
// The rows are first built in memory and then appended in one call, so memory grows with their
// number.
void seedLargeSpreadsheet(Service& service, StorageTx& tx, std::int64_t ownerId, int rows) {
    const auto id = service.createSpreadsheet(tx, "Grand tableau", "Lignes générées pour mesurer", "fr", ownerId);
    Batch batch;
    batch.revision = service.nextRevision(tx);
    const auto sheet = service.sheets().createSheet(batch, id, "ROWS");
    std::vector<Cells> data;
    // A negative count would turn into a huge size here; Service::seed calls this for counts above
    // zero.
    data.reserve(std::size_t(rows));
    // The contents follow from i alone, so a run can be repeated. Row 1000 gets L1000, then 1000 %
    // 997 = 3 and 3000; the fixed cells add accents and a line break.
    for (int i = 0; i < rows; ++i)
        data.push_back({"L" + std::to_string(i), "Élément n°" + std::to_string(i), std::to_string(i % 997),
                        "2024-01-01", "Ligne une\nligne deux", std::to_string(i * 3), "Zoë", "crème brûlée", "x", "y"});
    service.sheets().appendRows(batch, sheet, data);
    service.sheets().finish(batch);
    service.touchSpreadsheet(tx, id, batch.revision);
}

// One small public example per language of the application: the public list of either
// language has something to open or copy. Both are owned by `ownerId`, made public.
void addPublicExamples(Service& service, StorageTx& tx, std::int64_t ownerId) {
    for (const ExampleTexts& t : kExamples) {
        const auto id = service.createSpreadsheet(tx, t.name, t.description, t.language, ownerId);
        tx.setPublic(id, true, std::nullopt);
        // Each language gets its own batch and revision, as each is a spreadsheet of its own.
        Batch batch;
        batch.revision = service.nextRevision(tx);
        auto& sheets = service.sheets();
        sheets.appendRows(batch, sheets.sheetByName(id, kMetadatasSheet)->id,
                          cellsOf(Parser().formatMetadatas(exampleSchema(t))));
        std::vector<std::string> plans, photos;
        // One lawn per garden and, below, three leaf colours. Both lists are indexed by the rows
        // further down, so they cannot be shortened alone.
        for (const QColor& lawn : {QColor(0xA5, 0xD6, 0xA7), QColor(0xC5, 0xE1, 0xA5)})
            plans.push_back(
                storedPicture(service, tx, id, "garden-plan-" + colourName(lawn), [&] { return gardenPlan(lawn); }));
        for (const QColor& leaves : {QColor(0x2E, 0x7D, 0x32), QColor(0x9E, 0x9D, 0x24), QColor(0x7B, 0x1F, 0xA2)})
            photos.push_back(storedPicture(service, tx, id, "plant-photo-" + colourName(leaves),
                                           [&] { return plantPhoto(leaves); }));

        // Each bed's marker sits at the centre of one of the beds drawn on its garden's plan.
        const auto gardens = sheets.createSheet(batch, id, "GARDENS");
        sheets.appendRows(batch, gardens,
                          {{"G1", t.gardenNames[0], t.gardenAddresses[0], plans[0]},
                           {"G2", t.gardenNames[1], t.gardenAddresses[1], plans[1]}});
        const auto beds = sheets.createSheet(batch, id, "BEDS");
        std::vector<Cells> bedRows;
        for (int g = 0; g < 2; ++g)
            for (int b = 0; b < 3; ++b) {
                char spot[32];
                // The three beds come out at 0.200, 0.500 and 0.800 of the width and half-way
                // down, the centres of the rectangles gardenPlan draws.
                std::snprintf(spot, sizeof spot, "%.3f;%.3f", (240.0 + b * 360) / 1200, 0.5);
                bedRows.push_back({"G" + std::to_string(g + 1) + "-" + std::to_string(b + 1), t.bedNames[b],
                                   "G" + std::to_string(g + 1), spot});
            }
        sheets.appendRows(batch, beds, bedRows);
        const auto plants = sheets.createSheet(batch, id, "PLANTS");
        std::vector<Cells> plantRows;
        // Twelve plants: the six names once in each garden. Since six is a multiple of three, a
        // plant lands in the same bed number in both.
        for (int i = 0; i < 12; ++i) {
            char planted[16];
            // Months go from 3 to 6 and days stay within 1 to 28. For i = 7 this gives 2026-06-08,
            // as 3 + 7 % 4 is 6 and 1 + 35 % 28 is 8.
            std::snprintf(planted, sizeof planted, "2026-%02d-%02d", 3 + i % 4, 1 + (i * 5) % 28);
            // The first six plants go to garden 1 and the rest to garden 2, spread in turn over
            // its beds: i = 7 gives G2-2, a code that bedRows above must contain.
            const std::string bed = "G" + std::to_string(1 + i / 6) + "-" + std::to_string(1 + i % 3);
            // Quantities range from 1 to 9 without a random source: i = 7 gives 1 + 49 % 9 = 5.
            // The first garden's plants have photos, the second's have an empty cell.
            plantRows.push_back({"P" + std::to_string(i + 1), t.plantNames[i % 6], bed, planted,
                                 std::to_string(1 + (i * 7) % 9), i < 6 ? photos[std::size_t(i % 3)] : ""});
        }
        sheets.appendRows(batch, plants, plantRows);
        sheets.finish(batch);
        service.touchSpreadsheet(tx, id, batch.revision);
    }
}

}  // namespace gridlark::server
