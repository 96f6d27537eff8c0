/*
 * Checks the way from a stored file to what the user sees. Bytes are typed by their content and
 * text is decoded; the viewer then shows the file itself or writes it to a file of its own and
 * passes that to the url launcher. Further tests cover the link that leads to a document and cell
 * texts whose addresses become links. The launcher, the file loader and the localizations are
 * shared state, so the tests that replace them set them again at their end.
 */
#include "forms_fixture.h"

#include "forms/custom_file_widget.h"
#include "forms/file_kind.h"
#include "forms/linkified_text.h"
#include "l10n/app_localizations.h"
#include "platform/url_launcher.h"
#include "store/front/front_store.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTextDocument>

namespace file_viewer_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Qt's own writer makes the picture, so the leading bytes are those of a real file. The buffer
// writes straight into out, which is declared first and therefore outlives it.
QByteArray encoded(const char* format) {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::gray);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

}  // namespace

TEST(FileKindTest, ContentIsTypedFromItsLeadingBytes) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<QString> mime;  // nothing: no type
        // Empty where the exact extension is left open; the loop then asks merely that there is
        // one. For a case without a type it is not looked at.
        QString extension;
    };
    // Bytes that are not valid UTF-8 pass as Latin-1 text while fewer than one in ten lies above
    // 127. Here E9 and EF make 2 of 10, which is too many.
    QByteArray latin1Heavy = QByteArray("caf") + char(0xE9) + QByteArray(" na") + char(0xEF) + "ve";  // 2 of 10 high
    // One high byte, F9, among 39, so well under a tenth.
    QByteArray latin1Light = QByteArray("Une phrase assez longue o") + char(0xF9) + " il fait beau";
    // The length of 4 is needed because the size field begins with NUL bytes, at which a plain
    // string would end. An MP4 file opens with a box size, then ftyp and a four-letter brand: 0x20
    // is 32, made of 4 bytes of size, 8 of ftyp and brand, and 20 zeros.
    QByteArray mp4Audio = QByteArray("\x00\x00\x00\x20", 4) + "ftypM4A " + QByteArray(20, '\0');
    QByteArray mp4Video = QByteArray("\x00\x00\x00\x18", 4) + "ftypqt  " + QByteArray(20, '\0');
    // The NUL case gives its length, 7, or the array would end after abc. In the control byte case
    // the blank after the escape is needed: without it the letters d, e and f would be read as
    // further hex digits.
    const std::vector<Case> cases = {
        {"PDF", QByteArray("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n"), QStringLiteral("application/pdf"), "pdf"},
        {"PNG", encoded("PNG"), QStringLiteral("image/png"), "png"},
        {"JPEG", encoded("JPG"), QStringLiteral("image/jpeg"), ""},
        {"UTF-8 text with accents", QStringLiteral("Élan, crème brûlée — ça va ?\nOui.").toUtf8(),
         QStringLiteral("text"), "txt"},
        {"Latin-1 text under one byte in ten above 127", latin1Light, QStringLiteral("text"), "txt"},
        {"Latin-1 bytes at one in ten or more", latin1Heavy, std::nullopt, ""},
        {"binary with NUL", QByteArray("abc\0def", 7), std::nullopt, ""},
        {"control byte other than tab, CR, LF, FF", QByteArray("abc\x01 def"), std::nullopt, ""},
        {"tabs, CR, LF and FF are text", QByteArray("a\tb\r\nc\fd"), QStringLiteral("text"), "txt"},
        {"empty", QByteArray(), std::nullopt, ""},
        {"ftyp M4A is audio whatever the table says", mp4Audio, QStringLiteral("audio/mp4"), ""},
        {"ftyp qt is video", mp4Video, QStringLiteral("video/mp4"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto type = detectFileType(c.bytes);
        // Ends the test on a mismatch, so the dereferences below are reached only when both the
        // type and the expected value exist.
        ASSERT_EQ(type.has_value(), c.mime.has_value());
        if (!type) continue;
        EXPECT_EQ(type->mimeType, *c.mime);
        if (!c.extension.isEmpty())
            EXPECT_EQ(type->extension, c.extension);
        else
            EXPECT_FALSE(type->extension.isEmpty());
    }
}

TEST(FileKindTest, TextIsDecodedAsUtf8WhenValidElseLatin1) {
    EXPECT_EQ(decodeTextContent(QStringLiteral("Crème").toUtf8()), QStringLiteral("Crème"));
    // E8 would have to be followed by continuation bytes in UTF-8, and m is none, so the text is
    // read as Latin-1, where E8 is è.
    EXPECT_EQ(decodeTextContent(QByteArray("Cr\xE8me")), QStringLiteral("Crème"));
}

class FileViewerTest : public FormsFixture {};

// The "View document" link shows its whole text wherever its row has room for it (the form in
// read mode, the drop zone in edit mode, in both languages), and is shortened with "…" only in a
// row too narrow for it (it used to be cut to 40 pixels everywhere).
TEST_F(FileViewerTest, TheLinkShowsItsWholeTextWhereItHasRoom) {
    const CustomFileState stored(false, QStringLiteral("manual.pdf"));
    // English comes first because the window starts with it and nothing is installed for that
    // pass. The French texts stay on the window after the loop until they are replaced below.
    for (const bool french : {false, true}) {
        SCOPED_TRACE(french ? "fr" : "en");
        if (french) AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsFr>());
        const QString whole = french ? QStringLiteral("Voir le document") : QStringLiteral("View document");
        struct Case {
            const char* name;
            CustomFileFormField::Options options;
            std::optional<int> width;  // of the field; none: the window's
            bool shortened;
        };
        // Read mode differs from the defaults only in hiding the icons; the drop zone case keeps
        // the defaults.
        CustomFileFormField::Options reading;
        reading.showIcons = false;
        CustomFileFormField::Options editing;
        CustomFileFormField::Options narrow = reading;
        const std::vector<Case> cases = {{"read mode", reading, std::nullopt, false},
                                         {"drop zone", editing, std::nullopt, false},
                                         {"narrow", narrow, 80, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto* field = new CustomFileFormField({}, front, stored, QStringLiteral("Manual"), c.options, window.get());
            field->resize(c.width.value_or(window->width()), 120);
            field->show();
            // Layout needs the event loop, and the text the link shows depends on the width it is
            // given there.
            processEventsFor(std::chrono::milliseconds(20));
            auto* link = field->findChild<QLabel*>(QStringLiteral("viewDocumentText"));
            ASSERT_TRUE(link);
            // Pictures are saved only when the variable names a folder. The read mode case in
            // English gives document_link_en_read_mode.png.
            if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty())
                field->grab().save(dir + QStringLiteral("/document_link_%1_%2.png")
                                             .arg(french ? "fr" : "en", QString::fromLatin1(c.name).replace(' ', '_')));
            EXPECT_EQ(link->text() != whole, c.shortened) << link->text().toStdString();
            if (c.shortened) {
                EXPECT_TRUE(link->text().endsWith(QChar(0x2026))) << link->text().toStdString();
                EXPECT_EQ(link->toolTip(), whole);
            } else {
                // An equal text is not enough: a label narrower than its text would still cut it
                // off on screen.
                EXPECT_GE(link->width(), link->fontMetrics().horizontalAdvance(whole));
            }
            // The window is the parent and would keep the field, so without this the fields of
            // earlier cases would pile up in it.
            delete field;
        }
    }
    AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsEn>());
}

TEST_F(FileViewerTest, ViewerShowsTextAndHandsOtherKindsToTheSystem) {
    auto launcher = std::make_shared<RecordingUrlLauncher>();
    setUrlLauncher(launcher);
    struct Case {
        const char* name;
        // Nothing here means that the state names a stored file instead of carrying bytes, which
        // sends the viewer through the loader.
        std::optional<QByteArray> bytes;
        const char* kind;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"text", QStringLiteral("Déjà vu").toUtf8(), "text", "Déjà vu"},
        {"nothing to load", std::nullopt, "failure", "The document can not be loaded"},
        {"empty", QByteArray(), "failure", "Can not get mime type of document"},
        {"PDF", QByteArray("%PDF-1.7\n"), "pdf", ""},
        {"picture without map", encoded("PNG"), "image", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers each request with no bytes. Only the case without bytes of its own depends on
        // it; the others carry theirs in the state.
        setStoredFileLoader([](std::shared_ptr<FrontStore>, QString, bool, bool) -> Task<std::optional<QByteArray>> {
            co_return std::nullopt;
        });
        const CustomFileState state = c.bytes ? CustomFileState(false, std::nullopt, *c.bytes)
                                              : CustomFileState(false, QStringLiteral("_LOCAL_absent"), std::nullopt);
        waitTask(CustomFileViewerState::loadPage(QPointer<QWidget>(window.get()), state, front));
        // lastShown is static and tells of the latest page, so it has to be read before the next
        // case loads another.
        EXPECT_EQ(CustomFileViewerState::lastShown().kind, QString::fromUtf8(c.kind));
        EXPECT_EQ(CustomFileViewerState::lastShown().text, QString::fromUtf8(c.shown));
    }
    // The PDF went to the system's handler as a file of its own, without any shell.
    ASSERT_EQ(launcher->opened.size(), 1);
    const QString path = launcher->opened.first().toLocalFile();
    // The file name starts with the kind and ends with the extension of the type found; what
    // stands between them is left open here.
    EXPECT_TRUE(path.startsWith(CustomFileViewerState::systemAppFolder() + QStringLiteral("/pdf_")));
    EXPECT_TRUE(path.endsWith(QStringLiteral(".pdf")));
    setUrlLauncher(std::make_shared<RecordingUrlLauncher>());
    setStoredFileLoader({});
}

TEST_F(FileViewerTest, FilesForTheSystemGetUniqueNamesAndOldOnesAreCleaned) {
    auto launcher = std::make_shared<RecordingUrlLauncher>();
    setUrlLauncher(launcher);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(waitTask(CustomFileViewerState::openWithSystemApp(QByteArray::number(i), "audio", "mp3")));
    ASSERT_EQ(launcher->opened.size(), 3);
    QSet<QString> names;
    // Equal names would fall together in the set, so three entries show that calls in quick
    // succession with the same kind and extension do not share a file.
    for (const QUrl& url : launcher->opened) names.insert(url.toLocalFile());
    EXPECT_EQ(names.size(), 3);
    QFile old(*names.begin());
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    // Cleanup goes by the modification time, so the file is dated two days back instead of
    // waiting. Qt can set the time only while the file is open.
    old.setFileTime(QDateTime::currentDateTime().addDays(-2), QFileDevice::FileModificationTime);
    old.close();
    waitTask(CustomFileViewerState::cleanupOldSystemAppTempFiles());
    int left = 0;
    for (const QString& name : names) left += QFile::exists(name) ? 1 : 0;
    // The two files written a moment ago must survive; a cleanup that emptied the whole folder
    // would give 0.
    EXPECT_EQ(left, 2);
    EXPECT_FALSE(QFile::exists(*names.begin()));
    // A launcher that refuses has to come back as false and not as an exception.
    launcher->nextAnswer = false;
    EXPECT_FALSE(waitTask(CustomFileViewerState::openWithSystemApp("x", "video", "mp4")));
    for (const QString& name : names) QFile::remove(name);
    setUrlLauncher(std::make_shared<RecordingUrlLauncher>());
}

TEST(LinkifiedTextTest, AddressesBecomeLinksWithoutTrailingPunctuation) {
    using Span = LinkifiedText::Span;
    struct Case {
        const char* name;
        QString text;
        // The spans in reading order, each with its text and whether it is a link. Joined together
        // they give the whole text again, so no character is lost around an address.
        QList<Span> spans;
    };
    const std::vector<Case> cases = {
        {"www at the end of a sentence",
         QStringLiteral("See www.example.org."),
         {{QStringLiteral("See "), false}, {QStringLiteral("www.example.org"), true}, {QStringLiteral("."), false}}},
        {"between parentheses",
         QStringLiteral("(https://a.b/c)"),
         {{QStringLiteral("("), false}, {QStringLiteral("https://a.b/c"), true}, {QStringLiteral(")"), false}}},
        {"scheme in capitals", QStringLiteral("HTTP://X.ORG"), {{QStringLiteral("HTTP://X.ORG"), true}}},
        {"no address", QStringLiteral("plain words"), {{QStringLiteral("plain words"), false}}},
        {"guillemet and quote",
         QStringLiteral("« http://x.fr/é »"),
         {{QStringLiteral("« "), false}, {QStringLiteral("http://x.fr/é"), true}, {QStringLiteral(" »"), false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LinkifiedText::spans(c.text), c.spans);
    }
    // An empty text gives no span at all rather than one empty span.
    EXPECT_TRUE(LinkifiedText::spans(QString()).isEmpty());
}

// A read-only text with a link is shown as rich text, which folds blanks and drops line breaks
// unless told not to: the shown text must read as the cell was written.
TEST(LinkifiedTextTest, ShownTextKeepsItsBlanksAndLineBreaks) {
    for (const QString& written : {QStringLiteral("Item:    see https://a.b/c.\n    indented\tand <b>tagged</b>"),
                                   QStringLiteral("www.example.org\n\nTwo  blanks")}) {
        SCOPED_TRACE(written.toStdString());
        const LinkifiedText label(written);
        QTextDocument shown;
        // The document reads the label's rich text as a widget would and turns it back into plain
        // text. The b tags of the first text must come back as written: if they were not escaped
        // they would be taken as formatting and vanish.
        shown.setHtml(label.text());
        EXPECT_EQ(shown.toPlainText(), written);
    }
}

TEST(LinkifiedTextTest, WwwAddressOpensOverHttps) {
    auto launcher = std::make_shared<RecordingUrlLauncher>();
    setUrlLauncher(launcher);
    LinkifiedText text(QStringLiteral("go to www.example.org."));
    // The address is passed as it stands in the text. Without a scheme QUrl would take it for a
    // relative path, so https has to be put in front before the launcher gets it.
    text.open(QStringLiteral("www.example.org"));
    ASSERT_EQ(launcher->opened.size(), 1);
    EXPECT_EQ(launcher->opened.first(), QUrl(QStringLiteral("https://www.example.org")));
    setUrlLauncher(std::make_shared<RecordingUrlLauncher>());
}

}  // namespace file_viewer_test
