/*
 * Makes up three linked sheets of rows from one seeded stream of random numbers, together with the
 * schema that describes them, and writes them as sheet files. The generator passes rows to a
 * callback in blocks; one caller here gathers these into grids, which the folder writer stores
 * beside the schema, while the block writer lets a caller store each block as it comes. Cells
 * carry no column names, so the order of cells in a row has to match the order in which the schema
 * inserts its columns.
 */
#pragma once
// The generator of a realistic spreadsheet: clients with accented names, multi-line notes and a
// cross-sheet total, their purchases and the products bought. Deterministic by seed: the same
// seed writes the same files, byte for byte, on every machine (no standard distributions, whose
// output differs between libraries).
#include "parser/parser.h"
#include "store/files/sheet_rows_json.h"
#include "model/sheet.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace gridlark::bench {

// With purchases above 0, clients and products must both be at least 1: each purchase draws an
// index below these counts, and a bound of 0 would divide by zero.
struct ShapeSize {
    int clients = 100'000;
    int purchases = 300'000;
    int products = 1'000;
    // Clients' notes of a few words at most, as many spreadsheets hold: the rows' and cells' own
    // costs then weigh more beside their texts.
    bool shortNotes = false;
};

// A SplitMix64 generator: a counter advanced by a fixed odd step, whose value is then scrambled by
// shifts and multiplications. It relies on unsigned 64-bit arithmetic wrapping round, which the
// language defines, so the numbers depend on the seed alone.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    int below(int n) { return int(next() % std::uint64_t(n)); }
    // below(100) gives 0 to 99, so 2 percent means the draws 0 and 1. One number is drawn whatever
    // the percentage.
    bool chance(int percent) { return below(100) < percent; }
    template <typename List>
    const auto& pick(const List& list) {
        // The list must hold at least one entry, as its size is the divisor in below(). An entry
        // listed several times is drawn that much more often.
        return list[below(int(std::size(list)))];
    }

private:
    std::uint64_t state_;
};

// Three of the 31 entries are Paris, so about one drawn city in ten is. The main view of
// shapeSchema() filters on that name: renaming it here would leave the view without rows.
inline const QStringList& cities() {
    // Paris comes up more often than the others, as the largest city would.
    static const QStringList list = {"Paris",
                                     "Paris",
                                     "Paris",
                                     "Lyon",
                                     "Marseille",
                                     "Toulouse",
                                     "Nice",
                                     "Nantes",
                                     "Montpellier",
                                     "Strasbourg",
                                     "Bordeaux",
                                     "Lille",
                                     "Rennes",
                                     "Reims",
                                     "Saint-Étienne",
                                     "Le Havre",
                                     "Toulon",
                                     "Grenoble",
                                     "Dijon",
                                     "Angers",
                                     "Nîmes",
                                     "Villeurbanne",
                                     "Clermont-Ferrand",
                                     "Le Mans",
                                     "Aix-en-Provence",
                                     "Brest",
                                     "Tours",
                                     "Amiens",
                                     "Limoges",
                                     "Besançon",
                                     "Orléans"};
    return list;
}

inline PersistentColumnDescriptor shapeColumn(const QString& code, QLatin1StringView type,
                                              TypeDescriptorPtr descriptor = nullptr, const QString& reference = {},
                                              bool key = false, bool cascade = false) {
    // Without a descriptor the column gets a plain TypeSpecificDescriptor of its own.
    return PersistentColumnDescriptor(code, QString(type),
                                      descriptor ? descriptor : std::make_shared<TypeSpecificDescriptor>(), code,
                                      reference, key, cascade, false, false);
}

// CLIENT, PURCHASE and PRODUCT; CLIENT's first view is the main view and its second the
// purchases of the current client.
inline MetaDatas shapeSchema() {
    MetaDatas meta;
    PersistentColumnMap products;
    products.insert({"ID", shapeColumn("ID", ColumnType::String, nullptr, {}, true)});
    products.insert({"NAME", shapeColumn("NAME", ColumnType::String)});
    products.insert(
        {"PRICE", shapeColumn("PRICE", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("0.00"))});
    meta.descriptors.insert({"PRODUCT", SheetDescriptor::fromUserValues("Products", products, {}, {}, "", {"NAME"})});

    PersistentColumnMap clients;
    clients.insert({"ID", shapeColumn("ID", ColumnType::String, nullptr, {}, true)});
    clients.insert({"NAME", shapeColumn("NAME", ColumnType::String)});
    clients.insert({"EMAIL", shapeColumn("EMAIL", ColumnType::String)});
    clients.insert({"PHONE", shapeColumn("PHONE", ColumnType::String)});
    clients.insert({"CITY", shapeColumn("CITY", ColumnType::String)});
    clients.insert({"SCORE", shapeColumn("SCORE", ColumnType::Number, std::make_shared<NumberFormatDescriptor>())});
    clients.insert({"SINCE", shapeColumn("SINCE", ColumnType::Date, std::make_shared<DateSpecificDescriptor>())});
    clients.insert({"NOTES", shapeColumn("NOTES", ColumnType::Paragraph)});
    // TOTAL is computed by its formula from the purchases and stays out of the stored columns: a
    // client row has eight cells, with none for it.
    VirtualColumnMap clientVirtuals;
    clientVirtuals.insert({"TOTAL", VirtualColumnDescriptor("TOTAL", QString(ColumnType::Number), "Total",
                                                            std::make_shared<NumberFormatDescriptor>("0.00"), "",
                                                            "SUM(#PURCHASE.AMOUNT)")});
    // Scores run from 0 to 100 and 2 in 100 clients have no city, so the filter keeps about 0.98 x
    // 3/31 x 50/101 of the clients, near 4,700 of the default 100,000.
    FormDescriptor main{
        "CLIENT", "Paris", "", "CITY = 'Paris' AND SCORE > 50", {"NAME", "CITY", "SCORE", "SINCE", "TOTAL"},
        "SINCE",  false};
    FormDescriptor child{"PURCHASE", "Purchases", "CLIENT", "", {"AT", "PRODUCT", "QTY", "AMOUNT", "STATUS"},
                         "AT",       true};
    meta.descriptors.insert(
        {"CLIENT", SheetDescriptor::fromUserValues("Clients", clients, clientVirtuals, {main, child}, "", {"NAME"})});

    PersistentColumnMap purchases;
    purchases.insert({"ID", shapeColumn("ID", ColumnType::String, nullptr, {}, true)});
    // The only column of the schema with the cascade flag set; the PRODUCT reference below leaves
    // it off.
    purchases.insert({"CLIENT", shapeColumn("CLIENT", ColumnType::Reference, nullptr, "CLIENT", false, true)});
    purchases.insert({"PRODUCT", shapeColumn("PRODUCT", ColumnType::Reference, nullptr, "PRODUCT")});
    purchases.insert(
        {"AT", shapeColumn("AT", ColumnType::Date, std::make_shared<DateSpecificDescriptor>(QString(), true))});
    purchases.insert({"QTY", shapeColumn("QTY", ColumnType::Number, std::make_shared<NumberFormatDescriptor>())});
    purchases.insert(
        {"AMOUNT", shapeColumn("AMOUNT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("0.00"))});
    purchases.insert({"STATUS", shapeColumn("STATUS", ColumnType::String)});
    purchases.insert({"COMMENT", shapeColumn("COMMENT", ColumnType::String)});
    meta.descriptors.insert({"PURCHASE", SheetDescriptor::fromUserValues("Purchases", purchases, {}, {}, "", {"ID"})});
    return meta;
}

// Ids are padded with zeros to a fixed width, so sorting them as text also sorts them by number:
// 42 gives C0000042, R00042 and P00000042. A longer number is not cut but widens the id, which
// ends that agreement: C10000000 sorts before C9999999.
inline QString clientId(int i) { return QStringLiteral("C%1").arg(i, 7, 10, QLatin1Char('0')); }
inline QString productId(int i) { return QStringLiteral("R%1").arg(i, 5, 10, QLatin1Char('0')); }
inline QString purchaseId(int i) { return QStringLiteral("P%1").arg(i, 8, 10, QLatin1Char('0')); }

// The three sheets as the service would give them, in the schema's column order.
struct ShapeGrids {
    SheetGrid products;
    SheetGrid clients;
    SheetGrid purchases;
};

// Makes the sheets' rows (products, then clients, then purchases) and hands them on in blocks of
// at most `block` rows, `onRows(sheet, rows)` with the sheet's name: a large shape then needs the
// memory of one block only. The same rows, in the same order, whatever the block.
template <typename OnRows>
void generateShapeInBlocks(const ShapeSize& size, std::uint64_t seed, qsizetype block, OnRows onRows) {
    static const char* firstNames[] = {"Zoé",      "Chloé",  "Léa",      "Hélène", "Noémie", "Anaïs",
                                       "Éloïse",   "Inès",   "Maëlle",   "Célia",  "Jérôme", "Frédéric",
                                       "François", "Benoît", "Raphaël",  "Loïc",   "Théo",   "Jean-Noël",
                                       "Stéphane", "Gaëtan", "Adèle",    "Björn",  "Łukasz", "Ségolène",
                                       "Amélie",   "Cédric", "Aurélien", "Mathéo", "Océane", "Kylian"};
    static const char* lastNames[] = {"Lefèvre", "Gérard",    "Bénard",     "Dupré",    "Mercier",  "Lemaître",
                                      "Clément", "Chevalier", "Fontaine",   "Rousseau", "Girard",   "Bonnet",
                                      "Faure",   "André",     "Müller",     "Nuñez",    "Côté",     "Lévêque",
                                      "Séguin",  "Pagès",     "Barthélemy", "Hébert",   "Besançon", "D'Aubigné",
                                      "Lacroix", "Ménard",    "Régnier",    "Thébault"};
    static const char* words[] = {"livraison", "rapide",      "client",    "fidèle",     "préfère", "le",
                                  "matin",     "appeler",     "avant",     "passage",    "remise",  "accordée",
                                  "l'an",      "dernier",     "dossier",   "à",          "suivre",  "très",
                                  "satisfait", "réclamation", "réglée",    "\"urgent\"", "voir",    "facture",
                                  "n°",        "pièce",       "manquante", "échange",    "prévu",   "été"};
    static const char* statuses[] = {"paid", "paid", "paid", "shipped", "pending", "refunded", "cancelled"};
    static const char* productWords[] = {"Chaise", "Table",  "Lampe",   "Étagère", "Fauteuil", "Bureau",
                                         "Tapis",  "Miroir", "Armoire", "Coussin", "Vase",     "Cadre"};
    static const char* materials[] = {"chêne", "noyer", "métal", "verre", "lin", "velours", "rotin", "céramique"};

    // One stream serves the three sheets in turn, so another number of products also changes the
    // clients and purchases made after them, and a draw added to or taken from a row changes those
    // that follow.
    Random random(seed);
    SheetGrid rows;
    // Called after each row. It passes the rows on when a block is full or the sheet ends, so a
    // block holds rows of one sheet only: 250 rows with a block of 100 arrive as 100, 100 and 50,
    // and 200 rows as two blocks with no empty one after them. For a sheet of 0 rows onRows is not
    // called.
    auto flush = [&](const char* sheet, bool last) {
        if (rows.size() < block && !last) return;
        onRows(QString::fromLatin1(sheet), std::move(rows));
        // A moved-from grid has no promised content, so a new one takes its place before the next
        // row is appended.
        rows = SheetGrid();
    };
    for (int i = 0; i < size.products; ++i) {
        // 500 to 99,999 cents, a price of 5.00 to 999.99. Whole cents avoid rounding: 1205 gives
        // 12, a point, and 5 padded to 05.
        const int cents = 500 + random.below(99'500);
        rows.append(QStringList{productId(i),
                                QString::fromUtf8(random.pick(productWords)) + QLatin1Char(' ') +
                                    QString::fromUtf8(random.pick(materials)) + QLatin1Char(' ') + QString::number(i),
                                QString::number(cents / 100) + QLatin1Char('.') +
                                    QStringLiteral("%1").arg(cents % 100, 2, 10, QLatin1Char('0'))});
        flush("PRODUCT", i + 1 == size.products);
    }

    // A fixed start keeps the dates independent of the day of the run. Clients' dates reach
    // 2024-11-12, 4,699 days on, and purchases' 2025-09-08, 4,999 days on; the two are drawn
    // apart, so a purchase can come before its client's date.
    const QDate firstDay(2012, 1, 1);
    for (int i = 0; i < size.clients; ++i) {
        const QString first = QString::fromUtf8(random.pick(firstNames));
        const QString last = QString::fromUtf8(random.pick(lastNames));
        QString mailName = (first + QLatin1Char('.') + last).toLower();
        // The apostrophe of a name such as D'Aubigné is dropped, but accents stay. The client's
        // number, added below, keeps the addresses distinct when names repeat.
        mailName.remove(QLatin1Char('\''));
        QString notes;
        // 0 to 2 paragraphs, or 0 to 1 with short notes, so a third or a half of the clients have
        // an empty note. The two forms draw different amounts of numbers, so one seed gives them
        // different rows from here on.
        const int paragraphs = random.below(size.shortNotes ? 2 : 3);
        for (int p = 0; p < paragraphs; ++p) {
            if (p > 0) notes += QStringLiteral("\n");
            const int count = size.shortNotes ? 3 + random.below(6) : 8 + random.below(24);
            for (int w = 0; w < count; ++w) {
                if (w > 0) notes += (random.chance(10) ? QStringLiteral(", ") : QStringLiteral(" "));
                notes += QString::fromUtf8(random.pick(words));
            }
            notes += QLatin1Char('.');
        }
        // For the 2 in 100 clients with an empty city no city is drawn, so the stream advances by
        // one number instead of two.
        const QString city = random.chance(2) ? QString() : random.pick(cities());
        // One cell per persistent column of CLIENT. The braces evaluate from left to right, which
        // fixes the order of the draws: phone, then score, then date.
        rows.append(QStringList{clientId(i), first + QLatin1Char(' ') + last,
                                mailName + QString::number(i) + QStringLiteral("@example.org"),
                                QStringLiteral("+33 6 %1 %2 %3 %4")
                                    .arg(random.below(100), 2, 10, QLatin1Char('0'))
                                    .arg(random.below(100), 2, 10, QLatin1Char('0'))
                                    .arg(random.below(100), 2, 10, QLatin1Char('0'))
                                    .arg(random.below(100), 2, 10, QLatin1Char('0')),
                                city, QString::number(random.below(101)),
                                firstDay.addDays(random.below(4'700)).toString(Qt::ISODate), notes});
        flush("CLIENT", i + 1 == size.clients);
    }

    for (int i = 0; i < size.purchases; ++i) {
        const int qty = 1 + random.below(9);
        // The unit price, 2.00 to 301.99, is drawn afresh and has no tie to the product's PRICE;
        // the amount is at most 9 x 301.99 = 2,717.91.
        const int cents = qty * (200 + random.below(30'000));
        const QDateTime at(firstDay.addDays(random.below(5'000)), QTime(8 + random.below(12), random.below(60)));
        QString comment;
        if (random.chance(30)) {
            comment = QString::fromUtf8(random.pick(words)) + QLatin1Char(' ') + QString::fromUtf8(random.pick(words));
        }
        // Clients and products are drawn by index among those made above, so both references point
        // to existing rows. With the default sizes a client has three purchases on average, and
        // can have none.
        rows.append(QStringList{purchaseId(i), clientId(random.below(size.clients)),
                                productId(random.below(size.products)), at.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                                QString::number(qty),
                                QString::number(cents / 100) + QLatin1Char('.') +
                                    QStringLiteral("%1").arg(cents % 100, 2, 10, QLatin1Char('0')),
                                QString::fromUtf8(random.pick(statuses)), comment});
        flush("PURCHASE", i + 1 == size.purchases);
    }
}

// Gathers the blocks into whole grids, so all rows are in memory at once. The block size here
// affects only how often rows are handed over.
inline ShapeGrids generateShape(const ShapeSize& size, std::uint64_t seed) {
    ShapeGrids grids;
    generateShapeInBlocks(size, seed, 100'000, [&](const QString& sheet, SheetGrid rows) {
        // A name other than PRODUCT and CLIENT goes to the purchases, so a further sheet in the
        // generator would need its own case here.
        SheetGrid& into = sheet == QLatin1String("PRODUCT")  ? grids.products
                          : sheet == QLatin1String("CLIENT") ? grids.clients
                                                             : grids.purchases;
        into.append(std::move(rows));
    });
    return grids;
}

// The folder must exist already. A file of that name is emptied on opening.
inline void writeShapeSheet(const QString& folder, const QString& name, const SheetGrid& grid) {
    QFile file(folder + QStringLiteral("/_SHEET_") + name);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + name.toStdString());
    file.write(sheetGridToJson(grid));
}

// A sheet file written block by block: the same bytes as the whole grid written at once.
class ShapeSheetWriter {
public:
    // Opens the outer array at once; write() then adds blocks in call order, and finish() must
    // come last, as nothing else closes the array.
    ShapeSheetWriter(const QString& folder, const QString& name) : file_(folder + QStringLiteral("/_SHEET_") + name) {
        if (!file_.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + name.toStdString());
        file_.write("[");
    }
    void write(const SheetGrid& rows) {
        // An empty block would otherwise add a comma with no row beside it and break the JSON.
        if (rows.isEmpty()) return;
        const QByteArray text = sheetGridToJson(rows);
        if (any_) file_.write(",");
        // Relies on sheetGridToJson() giving an array whose first and last bytes are its brackets.
        // Blocks [[1]] and [[2]] leave [1] and [2], and the file becomes [[1],[2]].
        file_.write(text.constData() + 1, text.size() - 2);  // without the outer brackets
        any_ = true;
    }
    void finish() {
        file_.write("]");
        file_.close();
    }

private:
    QFile file_;
    bool any_ = false;
};

// Writes the schema and the three sheets into a spreadsheet folder.
inline void writeShapeFolder(const QString& folder, const ShapeGrids& grids) {
    QDir().mkpath(folder);
    // The schema is stored as a sheet of rows like the others.
    writeShapeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(shapeSchema()));
    writeShapeSheet(folder, QStringLiteral("PRODUCT"), grids.products);
    writeShapeSheet(folder, QStringLiteral("CLIENT"), grids.clients);
    writeShapeSheet(folder, QStringLiteral("PURCHASE"), grids.purchases);
}

}  // namespace gridlark::bench
