// A renderer of a version the driver does not know, and documents written as they were before, print
// to the pixel as the renderer's shortcuts and today's documents print.
#include "testserver/render_test_support.h"

namespace gridlark::test {
namespace service_render_versions_test {

using namespace render_test_support;

// The same service twice: one whose renderer takes the driver's shortcuts through its internals as
// one version of it has them, one whose renderer says it is a version the driver does not know and
// so runs as installed (an interpreter that sets the version before running the driver it is
// given as "-I -c DRIVER", named by a program found first).
struct RendererVersions {
    static bool installed() {
        for (const char* tool : {"weasyprint", "pdftotext", "pdftoppm"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return false;
        return true;
    }
    static QStringList whole() { return {QStringLiteral("--pdf-workers"), QStringLiteral("1")}; }
    // Writes the other version's programs and puts them first on the path.
    static bool putFirst(const QTemporaryDir& other, const QByteArray& path) {
        QFile installed(QStandardPaths::findExecutable(QStringLiteral("weasyprint")));
        EXPECT_TRUE(installed.open(QIODevice::ReadOnly));
        QStringList shebang = QString::fromUtf8(installed.readLine()).mid(2).trimmed().split(QLatin1Char(' '));
        const QString python = shebang.first().endsWith(QLatin1String("/env")) && shebang.size() > 1
                                   ? QStandardPaths::findExecutable(shebang[1])
                                   : shebang.first();
        const QString interpreter = other.filePath(QStringLiteral("python"));
        writeFile(interpreter, "#!/bin/sh\nexec " + python.toStdString() +
                                   " -I -c 'import sys, weasyprint; weasyprint.__version__ = \"0.0.test\"; "
                                   "exec(sys.argv[1], {\"__name__\": \"__main__\"})' \"$3\"\n");
        writeFile(other.filePath(QStringLiteral("weasyprint")), "#!" + interpreter.toStdString() + "\n");
        for (const QString& name : {QStringLiteral("python"), QStringLiteral("weasyprint")})
            QFile::setPermissions(other.filePath(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", other.path().toUtf8() + ":" + path);
        return true;
    }

    RendererVersions() { qputenv("PATH", path); }

    QTemporaryDir other;
    ReportingService known{whole()};
    QByteArray path = qgetenv("PATH");
    bool otherFirst = putFirst(other, path);
    ReportingService unknown{whole()};
};

// The driver takes shortcuts through the renderer's internals as one version of it has them (styles
// of anonymous boxes, lines of repeated texts, the texts of the numbers written into the PDF): under
// a version it does not know, the renderer runs as installed. Both print every page alike, to the
// pixel: the application's report, and texts repeated where a shortcut would go wrong (the same
// text in cells of other widths, in a list whose markers' styles the renderer writes to, unwrapped,
// cut short, hyphenated, spaced, underlined).
TEST(ServiceRenderVersions, AnUnknownRendererVersionRunsAsInstalledAndPrintsAlike) {
    if (!RendererVersions::installed()) GTEST_SKIP() << "the renderer or poppler's tools are not installed";
    RendererVersions versions;
    ReportingService& known = versions.known;
    ReportingService& unknown = versions.unknown;

    // The same texts in cells alike but for their columns' widths: they wrap in the narrow one.
    std::string texts =
        "<html><head><style>"
        "table { width: 100%; table-layout: fixed } td { border: 0.5pt solid #999 }"
        "td.pre { white-space: pre } td.nowrap { white-space: nowrap }"
        "td.cut { max-width: 40pt; overflow: hidden; text-overflow: ellipsis; white-space: nowrap }"
        "td.spaced { letter-spacing: 1pt; word-spacing: 3pt } td.hyphens { hyphens: auto }"
        "a { text-decoration: underline } li::marker { color: #c62828 }"
        "</style></head><body><ol>";
    for (int i = 0; i < 30; ++i) texts += "<li>Salle de réunion du premier étage</li>";
    texts += "</ol><table><colgroup><col style=\"width: 9%\"/><col style=\"width: 30%\"/><col/><col/></colgroup>";
    for (int i = 0; i < 80; ++i) {
        const std::string text = i % 3 ? "Salle de réunion du premier étage" : "Bureau 12";
        texts += "<tr><td>" + text + "</td><td>" + text + "</td><td class=\"" +
                 std::vector<std::string>{"pre", "nowrap", "cut", "spaced", "hyphens"}[i % 5] + "\" lang=\"fr\">" +
                 text + "  " + text + "</td><td><a href=\"https://example.invalid/\">" + text + "</a></td></tr>";
    }
    texts += "</table></body></html>";

    // Style sheets and metadata wherever a document may hold them, in an order that decides the
    // colours: sheets of other media and types, a linked one, a late one in the body, one in a
    // picture's own markup, a second title.
    const std::string sheets =
        "<html lang=\"fr\"><head><title>Inventaire d&#39;été</title><meta name=\"author\" content=\"Zoë\"/>"
        "<meta name=\"keywords\" content=\"salles, objets\"/><meta name=\"description\" content=\"Tout\"/>"
        "<style>p { color: #c62828 } h2 { color: #6a1b9a }</style><style media=\"screen\">p { font-size: 30pt }</style>"
        "<style type=\"text/plain\">p { font-size: 40pt }</style>"
        "<link rel=\"stylesheet\" href=\"data:text/css,h2%20%7B%20color%3A%20%232e7d32%20%7D\"/></head>"
        "<body><style>p { color: #1565c0 }</style><h2>Titre</h2><title>Second</title>"
        "<svg width=\"40\" height=\"40\"><style>rect { fill: #f9a825 }</style><rect width=\"30\" height=\"30\"/></svg>"
        "<p>Un deux trois</p></body></html>";
    auto described = [](const std::string& pdf) {
        QStringList lines;
        for (const QString& line : PdfFile(pdf).run(QStringLiteral("pdfinfo"), {QStringLiteral("{}")}).split('\n'))
            if (line.startsWith(QLatin1String("Title:")) || line.startsWith(QLatin1String("Author:")) ||
                line.startsWith(QLatin1String("Subject:")) || line.startsWith(QLatin1String("Keywords:")))
                lines << line;
        return lines;
    };

    for (const std::string& html : {inventoryReport(300, {}, true), texts, sheets}) {
        const auto shortcuts = known.render({{"html", html}});
        const auto asInstalled = unknown.render({{"html", html}});
        ASSERT_EQ(shortcuts.status, 200) << shortcuts.body;
        ASSERT_EQ(asInstalled.status, 200) << asInstalled.body;
        const auto pages = pagePictures(shortcuts.body);
        EXPECT_FALSE(pages.empty());
        EXPECT_TRUE(pages == pagePictures(asInstalled.body));
        EXPECT_EQ(placedWords(shortcuts.body), placedWords(asInstalled.body));
        EXPECT_EQ(described(shortcuts.body), described(asInstalled.body));
    }
    EXPECT_EQ(described(known.render({{"html", sheets}}).body).size(), 4);
    EXPECT_TRUE(unknown.server.log().contains(QStringLiteral("renderer 0.0.test as installed")))
        << unknown.server.log().toStdString();
    static const QRegularExpression version(QStringLiteral("renderer (\\S+) (with shortcuts|as installed)"));
    const auto used = version.match(known.server.log());
    ASSERT_TRUE(used.hasMatch()) << known.server.log().toStdString();
    EXPECT_NE(used.captured(1), QStringLiteral("0.0.test"));
    if (used.captured(1) == QLatin1String("57.2")) {
        EXPECT_EQ(used.captured(2), QStringLiteral("with shortcuts"));
    }
}

// The application's documents are read by a shorter way than a stranger's markup, to the same
// tree: each document here, written as the application writes its documents, prints as the
// renderer as installed prints it. Most hold what the shorter way must leave to the HTML
// parser, which reads it otherwise (an element closed in its start tag, a reference to a
// character of the old Windows set, a line end in a value, text among a table's rows, an end
// tag of an empty element, a block in a paragraph); one holds only what it reads itself.
TEST(ServiceRenderVersions, WrittenDocumentsReadAsTheRendererAsInstalledReadsThem) {
    if (!RendererVersions::installed()) GTEST_SKIP() << "the renderer or poppler's tools are not installed";
    RendererVersions versions;
    const std::string rules =
        "<style>.x { color: #c62828 } p { color: #1565c0 } td.t::after { content: attr(title); "
        "white-space: pre }</style>";
    const struct {
        const char* what;
        const char* body;
    } cases[] = {
        {"written",
         "<h1>Salles</h1><div class=\"record\" style=\"margin-left:0pt;\"><table class=\"level\"><thead>"
         "<tr><th style=\"width:60.00%;\">Nom</th><th style=\"width:40.00%;\">Prix</th></tr></thead>"
         "<tbody><tr><td class=\"plan\"><span class=\"dot\" style=\"background-color:#2E7D32;\"></span>"
         "Salle &amp; hall &lt;1&gt; l&#39;aile &#47; nord</td><td class=\"num\">1<br/>2</td></tr>"
         "<tr class=\"odd\"><td><div class=\"inline\"><span class=\"note\">vu</span></div></td><td></td>"
         "</tr></tbody></table></div><p class=\"note\">Fin</p>"},
        {"closed in its start tag", "<div class=\"x\"/>Rouge ou noir"},
        {"a Windows character", "<div>Prix &#128; &#150; fin</div>"},
        {"a line end in a value", "<table><tbody><tr><td class=\"t\" title=\"un\ndeux\">x</td></tr></tbody></table>"},
        {"text among rows", "<table><tbody><tr>Hors<td>Dans</td></tr></tbody></table>"},
        {"an empty element's end tag", "<div>un<br></br>deux</div>"},
        {"a block in a paragraph", "<p>Bleu<div>Noir</div></p>"},
    };
    for (const auto& c : cases) {
        std::string html = report::HtmlWriter::htmlDocument(QString::fromUtf8(c.body), 595.28).toStdString();
        html.replace(html.find("</head>"), 7, rules + "</head>");
        const auto shortcuts = versions.known.render({{"html", html}});
        const auto asInstalled = versions.unknown.render({{"html", html}});
        ASSERT_EQ(shortcuts.status, 200) << c.what << ": " << shortcuts.body;
        ASSERT_EQ(asInstalled.status, 200) << c.what << ": " << asInstalled.body;
        EXPECT_TRUE(pagePictures(shortcuts.body, 100) == pagePictures(asInstalled.body, 100)) << c.what;
        EXPECT_EQ(placedWords(shortcuts.body), placedWords(asInstalled.body)) << c.what;
    }
}

// A PNG written by hand in any of its shapes, its rows stored without compression (an encoder
// would compress them, so its data shows whether a PDF took them as they are). `colour` is the
// PNG's colour type (0 grey, 2 RGB, 3 palette, 6 RGBA), `depth` its bits a channel (8 or 16);
// `cut` leaves out the second half of its data.
struct PngShape {
    const char* what;
    int colour, depth;
    bool interlaced = false, cut = false;
};
std::string handmadePng(int width, int height, const PngShape& shape, QByteArray* data = nullptr) {
    const int channels = shape.colour == 2 ? 3 : shape.colour == 6 ? 4 : 1;
    const int bytes = channels * shape.depth / 8;
    QByteArray rows;
    auto pass = [&](int x0, int y0, int dx, int dy) {
        for (int y = y0; y < height && x0 < width; y += dy) {
            rows.append(char(0));
            for (int x = x0; x < width; x += dx)
                for (int at = 0; at < bytes; ++at)
                    rows.append(char(shape.colour == 3 ? (x + y) % 4 : (x * 37 + y * 91 + at * 53) % 256));
        }
    };
    if (shape.interlaced) {
        for (const auto& [x0, y0, dx, dy] : std::vector<std::array<int, 4>>{
                 {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}})
            pass(x0, y0, dx, dy);
    } else {
        pass(0, 0, 1, 1);
    }
    QByteArray packed = qCompress(rows, 0).mid(4);  // a zlib stream of stored blocks
    if (shape.cut) packed.truncate(packed.size() / 2);
    if (data) *data = packed;
    auto number = [](quint32 value) {
        QByteArray out;
        for (const int shift : {24, 16, 8, 0}) out.append(char(value >> shift & 0xFF));
        return out;
    };
    auto chunk = [&](const char* kind, const QByteArray& body) {
        const QByteArray named = QByteArray(kind) + body;
        quint32 crc = 0xFFFFFFFFu;
        for (const char c : named) {
            crc ^= quint8(c);
            for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return number(quint32(body.size())) + named + number(~crc);
    };
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header = number(quint32(width)) + number(quint32(height));
    for (const int field : {shape.depth, shape.colour, 0, 0, shape.interlaced ? 1 : 0}) header.append(char(field));
    png += chunk("IHDR", header);
    if (shape.colour == 3) png += chunk("PLTE", QByteArray::fromHex("c628282e7d321565c0fbc02d"));
    png += chunk("IDAT", packed) + chunk("IEND", {});
    return png.toStdString();
}

// Opaque pictures of 8 bits a channel go into the PDF as they were sent, their compressed rows
// untouched; every other picture is decoded and written again. Either way each prints exactly as
// the renderer as installed prints it, to the pixel: pictures of every shape a PNG has, one whose
// data ends too soon, and marker layers drawn over an opaque and over a transparent picture.
TEST(ServiceRenderVersions, PicturesPrintAsTheRendererAsInstalledPrintsThem) {
    if (!RendererVersions::installed()) GTEST_SKIP() << "the renderer or poppler's tools are not installed";
    RendererVersions versions;
    const std::vector<PngShape> shapes = {
        {"rgb", 2, 8},
        {"grey", 0, 8},
        {"rgba", 6, 8},
        {"palette", 3, 8},
        {"deep", 2, 16},
        {"interlaced", 2, 8, true},
        {"cut", 2, 8, false, true},
    };
    std::string html = "<html><head><style>img { width: 120pt; margin: 4pt }</style></head><body>";
    json pictures = json::object();
    std::map<std::string, QByteArray> sentRows;
    for (const PngShape& shape : shapes) {
        const std::string png = handmadePng(23, 17, shape, &sentRows[shape.what]);
        pictures[shape.what] = QByteArray::fromStdString(png).toBase64().toStdString();
        html += std::string("<img src=\"local:") + shape.what + "\"/>";
    }
    html += "<img src=\"local:overOpaque\"/><img src=\"local:overClear\"/></body></html>";
    auto overlays = [](ReportingService& service) {
        auto stored = [&](const QByteArray& png) {
            const auto upload = service.server.upload("media/spreadsheet/" + std::to_string(service.spreadsheet),
                                                      service.owner.token, png.toStdString());
            EXPECT_EQ(upload.status, 201) << upload.body;
            return "_media_" + std::to_string(parsed(upload).at("id").get<long long>());
        };
        const std::string layer =
            pngOf(30, 20, QColor(198, 40, 40, 120), QImage::Format_ARGB32).toBase64().toStdString();
        return json{
            {"overOpaque", {{"media", stored(pngOf(41, 29))}, {"png", layer}}},
            {"overClear",
             {{"media", stored(pngOf(41, 29, QColor(21, 101, 192, 90), QImage::Format_ARGB32))}, {"png", layer}}}};
    };
    const auto shortcuts =
        versions.known.render({{"html", html}, {"images", pictures}, {"overlays", overlays(versions.known)}});
    const auto asInstalled =
        versions.unknown.render({{"html", html}, {"images", pictures}, {"overlays", overlays(versions.unknown)}});
    ASSERT_EQ(shortcuts.status, 200) << shortcuts.body;
    ASSERT_EQ(asInstalled.status, 200) << asInstalled.body;
    const auto pages = pagePictures(shortcuts.body);
    EXPECT_FALSE(pages.empty());
    EXPECT_TRUE(pages == pagePictures(asInstalled.body));
    EXPECT_EQ(readPdf(shortcuts.body).images, readPdf(asInstalled.body).images);
    for (const char* taken : {"rgb", "grey"}) {
        EXPECT_NE(shortcuts.body.find(sentRows[taken].toStdString()), std::string::npos) << taken;
        EXPECT_EQ(asInstalled.body.find(sentRows[taken].toStdString()), std::string::npos) << taken;
    }
}

// A located place's cell prints as it did when its place was a span of its own holding its dot as
// an inline block: every page to the pixel, every word where it stood. The places are short and
// long, wrapped in a narrow column, cut within a word, without a name, in French and English, in
// rows plain and shaded, over several pages; a place in an inlined record keeps its span.
TEST(ServiceRenderDocuments, LocatedPlacesPrintAsTheyDidAsSpansWithInlineBlockDots) {
    for (const char* tool : {"weasyprint", "pdftotext", "pdftoppm"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    using namespace report;
    RelationNode level;
    level.sheet = QStringLiteral("OBJ");
    level.label = QStringLiteral("Objets");
    level.selected = true;
    SortableColumn price(QStringLiteral("PRICE"), QStringLiteral("Prix"), std::nullopt, 60);
    price.isNumeric = true;
    level.columns = {SortableColumn(QStringLiteral("NAME"), QStringLiteral("Désignation"), std::nullopt, 150),
                     SortableColumn(QStringLiteral("ROOM"), QStringLiteral("Pièce"), std::nullopt, 70), price,
                     SortableColumn(QStringLiteral("WHERE"), QStringLiteral("Room"), std::nullopt, 170)};
    const QStringList places = {QStringLiteral("Accueil 3"),
                                QStringLiteral("Salle de réunion du premier étage, aile nord"),
                                QStringLiteral("Réfrigérateur-congélateur-industriel"),
                                QString(),
                                QStringLiteral("Meeting room on the second floor"),
                                QStringLiteral("Hall")};
    const quint32 colours[] = {0xFF455A64u, 0xFFC62828u, 0xFF2E7D32u, 0xFF1565C0u};
    QList<Node> records;
    for (int i = 0; i < 150; ++i) {
        Node record;
        Field room{QStringLiteral("ROOM"), QStringLiteral("Pièce"), places[i % places.size()]};
        room.spot = Spot{colours[i % 4]};
        Field where{QStringLiteral("WHERE"), QStringLiteral("Room"), places[(i + 1) % places.size()]};
        where.spot = Spot{i % 3 ? std::optional<quint32>(colours[(i + 1) % 4]) : std::nullopt};
        if (i % 25 == 7) {
            Node inlined;
            Field inner{QStringLiteral("ROOM"), QStringLiteral("Pièce"), QStringLiteral("Bureau 12")};
            inner.spot = Spot{colours[i % 4]};
            inlined.fields = {inner};
            where.children = {inlined};
        }
        record.fields = {
            Field{QStringLiteral("NAME"), QStringLiteral("Désignation"),
                  (i % 2 ? QStringLiteral("Armoire n°") : QStringLiteral("Cabinet no. ")) + QString::number(i)},
            room, Field{QStringLiteral("PRICE"), QStringLiteral("Prix"), QString::number(i * 37 % 900)}, where};
        records.append(record);
    }
    const HtmlWriter writer(595.28, QStringLiteral("(vide)"));
    const std::string now =
        HtmlWriter::htmlDocument(reportBody(QStringLiteral("Inventaire"), records, level, writer, QString()), 595.28)
            .toStdString();

    // The same report as it was written before: each place a span in its cell, its dot an inline block.
    std::string before = now;
    auto replaced = [&before](const std::string& from, const std::string& to) {
        const auto at = before.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) before.replace(at, from.size(), to);
    };
    replaced(".dot { padding: 3.5pt; font-size: 0; border-radius: 3.5pt; margin-right: 3pt; vertical-align: middle; }",
             ".dot { display: inline-block; width: 7pt; height: 7pt; border-radius: 3.5pt; margin-right: 3pt; "
             "vertical-align: middle; }");
    static const QRegularExpression placeCell(QStringLiteral("<td class=\"plan\">(.*?)</td>"));
    const std::string spans = QString::fromStdString(before)
                                  .replace(placeCell, QStringLiteral("<td><span class=\"plan\">\\1</span></td>"))
                                  .toStdString();
    ASSERT_NE(spans, before);

    // Whole, in one process: where a report is cut into parts depends on its count of elements.
    ReportingService service{{QStringLiteral("--pdf-workers"), QStringLiteral("1")}};
    const auto printed = service.render({{"html", now}});
    const auto reference = service.render({{"html", spans}});
    ASSERT_EQ(printed.status, 200) << printed.body;
    ASSERT_EQ(reference.status, 200) << reference.body;
    const auto pages = pagePictures(printed.body, 100);
    EXPECT_GT(pages.size(), 2u);
    EXPECT_TRUE(pages == pagePictures(reference.body, 100));
    EXPECT_EQ(wordsByPage(printed.body), wordsByPage(reference.body));
}

}  // namespace
}  // namespace gridlark::test
