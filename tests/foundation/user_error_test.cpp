/*
 * Checks how an error becomes the text a user reads and, for some errors, an entry in the log.
 * UserError::getAndLogErrorMsg picks the message by the type of the exception, the HTTP status or
 * the errorCode in the answer's JSON, words it with the catalogue of the installed home screen, or
 * in English when there is none, and puts the text of the phase, if one is given, in front.
 * UserError, Logger and HomeScreenNotices keep their state between calls, so the fixture and the
 * loops reset it before anything is counted. The last test covers the raw mode, which skips the
 * translation.
 */
#include "l10n/app_localizations.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "utils/home_screen_notices.h"
#include "fake_home_screen.h"
#include "support/test_support.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <functional>

namespace user_error_test {

using namespace gridlark;
using gridlark::test::FakeHomeScreen;

namespace {

class UserErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In raw mode a 404 reads "status code : 404" instead of "Resource not found", so the
        // tests of translated messages need it off.
        UserError::setRawMessages(false);
        Logger::clearForTests();
    }
    void TearDown() override {
        // Raw mode is left on for whatever runs next in the same process, whichever way the test
        // itself set it.
        UserError::setRawMessages(true);
        // A FakeHomeScreen local to the test is destroyed before this runs. Installing null makes
        // the next test start in English, even if a loop stopped half-way.
        HomeScreenNotices::install(nullptr);
    }
    static std::exception_ptr http(int status, std::optional<QString> body = std::nullopt) {
        return std::make_exception_ptr(BackStoreHttpException(status, std::move(body)));
    }
    // Builds the answer of a refused request: code("PRIMARY_KEY_VIOLATION", "row 4") gives status
    // 400 with the body {"errorCode":"PRIMARY_KEY_VIOLATION","message":"row 4"}. The texts go in
    // without JSON escaping, so they must not contain quotes or backslashes.
    static std::exception_ptr code(const QString& errorCode, const QString& message = {}) {
        QString body = QStringLiteral("{\"errorCode\":\"%1\"").arg(errorCode);
        // The default argument is a null string, which leaves the field out altogether. A message
        // that is empty but not null would still be written, as an empty text.
        if (!message.isNull()) body += QStringLiteral(",\"message\":\"%1\"").arg(message);
        return http(400, body + QLatin1Char('}'));
    }
    // The size is made signed so that comparing it with plain integers in the checks mixes no
    // signed and unsigned values.
    static qsizetype logged() { return qsizetype(Logger::debugMessages().size()); }
};

// One error with its text in both languages. The flag logs is checked in the English run only,
// where the log has just been cleared.
struct Case {
    const char* what;
    std::exception_ptr error;
    QString english;
    QString french;
    bool logs;
    QString logLine = {};  // what is logged when it is not the English message
};

}  // namespace

// Status 400 is explained by its errorCode; when the body is absent, is not JSON, or has no known
// textual code, the general message is given. INVALID_TOKEN_X shows that a code which merely
// starts like a known one does not match. For 401, 403, 404 and 500 the status is enough: the 404
// case has the body "gone", which is not JSON, and still gets its message.
TEST_F(UserErrorTest, ServiceAnswers) {
    // A size limit is read after the colon of the code: "MEDIA_MAX_SIZE:16" gives 16, and
    // "IMPORT_ZIP_MAX_SIZE:250:x" gives 250, since what follows a second colon is ignored. If no
    // number can be read, the media limit falls back to 32 and the upload limit to 100. 5000000000
    // does not fit in 32 bits, so the number needs a wider type. The missing files come as a list
    // split at commas: "a.jpg, , b.png" gives two names because the empty one is dropped, and five
    // names are cut to three followed by "...".
    const Case cases[] = {
        {"no body", http(400), "An error occurred", "Une erreur s'est produite", false},
        {"no code", http(400, "{\"message\":\"x\"}"), "An error occurred", "Une erreur s'est produite", false},
        {"not JSON", http(400, "<html>"), "An error occurred", "Une erreur s'est produite", false},
        {"code not text", http(400, "{\"errorCode\":3}"), "An error occurred", "Une erreur s'est produite", false},
        {"unknown code", code("SOMETHING"), "An error occurred", "Une erreur s'est produite", false},
        {"media limit", code("MEDIA_MAX_SIZE:16"), "File size is limited to 16 megabytes",
         "La taille des fichiers est limitée à 16 Mo", true},
        {"media limit not a number", code("MEDIA_MAX_SIZE:abc"), "File size is limited to 32 megabytes",
         "La taille des fichiers est limitée à 32 Mo", true},
        {"media limit empty", code("MEDIA_MAX_SIZE:"), "File size is limited to 32 megabytes",
         "La taille des fichiers est limitée à 32 Mo", true},
        {"media limit past 32 bits", code("MEDIA_MAX_SIZE:5000000000"), "File size is limited to 5000000000 megabytes",
         "La taille des fichiers est limitée à 5000000000 Mo", true},
        {"upload limit empty", code("MAX_UPLOAD_SIZE:"), "File size is limited to 100 megabytes",
         "La taille des fichiers est limitée à 100 Mo", true},
        {"zip limit", code("IMPORT_ZIP_MAX_SIZE:250:x"), "File size is limited to 250 megabytes",
         "La taille des fichiers est limitée à 250 Mo", true},
        {"pdf media", code("PDF_MAX_MEDIA_SIZE_EXCEEDED"), "Too much data. Please refine the criteria",
         "Trop de données. Veuillez affiner les critères", true},
        {"missing files", code("IMPORT_FILES_NOT_FOUND", "a.jpg, , b.png"),
         "Import failed: these media files are missing from the ZIP: a.jpg, b.png",
         "Échec de l'import : ces fichiers média sont absents du ZIP : a.jpg, b.png", true},
        {"many missing files", code("IMPORT_FILES_NOT_FOUND", "1.jpg, 2.jpg, 3.jpg, 4.jpg, 5.jpg"),
         "Import failed: these media files are missing from the ZIP: 1.jpg, 2.jpg, 3.jpg, ...",
         "Échec de l'import : ces fichiers média sont absents du ZIP : 1.jpg, 2.jpg, 3.jpg, ...", true},
        {"missing files, no message", code("IMPORT_FILES_NOT_FOUND"),
         "Import failed: these media files are missing from the ZIP: ",
         "Échec de l'import : ces fichiers média sont absents du ZIP : ", true},
        {"key violation", code("PRIMARY_KEY_VIOLATION", "row 4"),
         "This change could not be saved: the row no longer matches the server — it may have been modified or "
         "removed. Please refresh and try again.",
         "Cette modification n'a pas pu être enregistrée : la ligne ne correspond plus au serveur — elle a peut-être "
         "été modifiée ou supprimée. Veuillez actualiser et réessayer.",
         true, "PRIMARY_KEY_VIOLATION: row 4"},
        {"exact code only", code("INVALID_TOKEN_X"), "An error occurred", "Une erreur s'est produite", false},
        {"invalid token", code("INVALID_TOKEN"), "Invalid token", "Jeton invalide", false},
        {"registered", code("EMAIL_ALREADY_REGISTERED"), "User already exists with email",
         "Un utilisateur existe déjà avec cet email", false},
        {"user name shaped as an address", code("USERNAME_IS_EMAIL", "a user name cannot be an e-mail address"),
         "A user name cannot be an e-mail address", "Un nom d'utilisateur ne peut pas être une adresse e-mail", false},
        {"old version", code("VERSION_TOO_OLD"), "The application version is too old. Please update your application.",
         "La version de l'application est trop ancienne. Veuillez actualiser votre application.", false},
        {"401", http(401), "Your identification token is not valid anymore",
         "Votre jeton d'identification n'est plus valide", false},
        {"403", http(403), "You don't have access to the requested resource",
         "Vous n'avez pas accès à la ressource demandée", false},
        {"404", http(404, "gone"), "Resource not found", "Ressource non trouvée", false},
        {"500", http(500), "Server error code: 500", "Code d'erreur du serveur : 500", false},
        {"socket", std::make_exception_ptr(SocketException("connection refused")), "Network is off",
         "Le réseau est hors ligne", false},
        {"handshake", std::make_exception_ptr(SocketException("bad certificate", SocketException::Kind::handshake)),
         "Network is off", "Le réseau est hors ligne", false},
        {"time-out", std::make_exception_ptr(TimeoutException("Service request timed out after 10 seconds")),
         "Delay expired", "Délai expiré", false},
        // Why the answer could not be read is logged, never shown.
        {"unreadable answer", std::make_exception_ptr(UnreadableAnswerException("versions: not a JSON array")),
         "The service's answer cannot be read. Please try again later.",
         "La réponse du service est illisible. Veuillez réessayer plus tard.", true,
         "Unreadable answer of the service: versions: not a JSON array"},
    };
    const auto french = std::make_shared<AppLocalizationsFr>();
    // The object installs itself here, but each turn of the loop takes it out for the English run
    // and puts it back for the French one.
    FakeHomeScreen home(french);
    for (const Case& c : cases) {
        // Without a home screen the messages are English.
        HomeScreenNotices::install(nullptr);
        // Clearing for each case makes the count below that of a single call.
        Logger::clearForTests();
        EXPECT_EQ(UserError::getAndLogErrorMsg(c.error), c.english) << c.what;
        EXPECT_EQ(logged(), c.logs ? 1 : 0) << c.what;
        // A failed EXPECT does not stop the test, so the size is tested again: back() on an empty
        // list would be undefined behaviour.
        if (c.logs && logged() > 0) {
            // For the key violation, the user reads a long explanation while the log gets
            // "PRIMARY_KEY_VIOLATION: row 4", the code and the detail from the service.
            const QString line = c.logLine.isEmpty() ? c.english : c.logLine;
            EXPECT_TRUE(Logger::debugMessages().back().endsWith(QStringLiteral(" - ") + line)) << c.what;
        }

        HomeScreenNotices::install(&home);
        // The same error object now gives the French text, which shows that the catalogue is
        // looked up at each call and not kept from the previous one.
        EXPECT_EQ(UserError::getAndLogErrorMsg(c.error), c.french) << c.what;
    }
}

TEST_F(UserErrorTest, StoreFailures) {
    // Where an exception carries both the code and the label of a sheet, the user reads the label:
    // StoreRecordException("CLI", "42", "Clients") gives [Clients,42], and the code CLI appears
    // only when there is no label. Errors with no message of their own in the catalogue come last:
    // their own text is returned in both languages and logged. An UpdateException belongs there
    // too; its cause is not taken out and translated, so "Error during update : x." stays English
    // in the French run.
    const Case cases[] = {
        {"csv", std::make_exception_ptr(CsvParseException(7, "bad quote")),
         "Invalid CSV file: malformed data near line 7.",
         "Fichier CSV invalide : données incorrectes près de la ligne 7.", true},
        {"stale", std::make_exception_ptr(StaleDataException()),
         "Stale data detected. Please stop and restart the application.",
         "Données obsolètes détectées. Veuillez arrêter et redémarrer l'application.", false},
        {"login", std::make_exception_ptr(LoginFailedException()), "Login failed", "Échec de l'authentification",
         false},
        {"media id", std::make_exception_ptr(StoreBadMediaId("http://x/y")),
         "Can't extract media id from url: http://x/y",
         "Impossible d'extraire l'identifiant média de l'url : http://x/y", false},
        {"reference",
         std::make_exception_ptr(StoreReferenceNotFoundException("Orders", "Client", "CLI", "Clients", "X9")),
         "Import failed: reference \"X9\" of column Client does not exist in sheet \"Clients\".",
         "Échec de l'import : la référence « X9 » de la colonne Client n'existe pas dans la feuille « Clients ».",
         false},
        {"unique",
         std::make_exception_ptr(
             StoreUniqueConflictException("ORD", "Orders", {"A", "B"}, {"Name", "Town"}, {"Smith", "Paris"})),
         "Change blocked: Name, Town “Smith, Paris” already exists in “Orders”.",
         "Modification bloquée : Name, Town « Smith, Paris » existe déjà dans « Orders ».", false},
        {"pair",
         std::make_exception_ptr(
             StoreReferencePairConflictException("ORD", "Orders", "C", "P", "Client", "Plan", "Smith", "P2")),
         "Change blocked: Client “Smith” and Plan “P2” in “Orders” would no longer share their common parent.",
         "Modification bloquée : Client « Smith » et Plan « P2 » dans « Orders » ne partageraient plus leur parent "
         "commun.",
         false},
        {"referenced", std::make_exception_ptr(StoreReferencedRecordException("CLI", "7", "ORD", "Orders", "CUST")),
         "The record is referenced by sheet Orders", "L'enregistrement est référencé par la feuille Orders", false},
        {"columns", std::make_exception_ptr(StoreColumnCountException("CLI", 3, 5, 4)),
         "Import failed: row 3 has 4 columns instead of 5.",
         "Échec de l'import : la ligne 3 contient 4 colonnes au lieu de 5.", false},
        {"duplicate", std::make_exception_ptr(StoreDuplicateKeyException("CLI", "K1")),
         "Import failed: duplicate primary key \"K1\".", "Échec de l'import : clé primaire en double « K1 ».", false},
        {"no map", std::make_exception_ptr(LocatedRowWithoutMapException("LOC", "L1", "Locations")),
         "The record [Locations,L1] has no map picture and cannot be opened",
         "L'enregistrement [Locations,L1] n'est rattaché à aucune image et ne peut pas être ouvert", false},
        {"record with label", std::make_exception_ptr(StoreRecordException("CLI", "42", QStringLiteral("Clients"))),
         "The record [Clients,42] cannot be found", "L'enregistrement [Clients,42] est introuvable", false},
        {"record without label", std::make_exception_ptr(StoreRecordException("CLI", "42")),
         "The record [CLI,42] cannot be found", "L'enregistrement [CLI,42] est introuvable", false},
        {"view", std::make_exception_ptr(StoreViewException()), "View not found", "Vue introuvable", false},
        // What the reader found wrong is logged, not shown.
        {"unreadable queue", std::make_exception_ptr(UnreadableQueueException("_UPDATES: parse error at line 1")),
         "The changes of this spreadsheet not yet sent cannot be read on this device: they are kept as they are, and "
         "no change can be made until they are readable.",
         "Les modifications de ce tableur pas encore envoyées ne peuvent pas être lues sur cet appareil : elles sont "
         "conservées telles quelles, et aucune modification n'est possible tant qu'elles ne sont pas lisibles.",
         true},
        {"sheet with label", std::make_exception_ptr(StoreSheetException("CLI", QStringLiteral("Clients"))),
         "The sheet Clients cannot be found", "La feuille Clients est introuvable", false},
        {"sheet without label", std::make_exception_ptr(StoreSheetException("CLI")), "The sheet CLI cannot be found",
         "La feuille CLI est introuvable", false},
        {"unavailable with labels",
         std::make_exception_ptr(UnavailableSheetsException({"A", "B"}, QStringList{"Alpha", "Beta"})),
         "The following sheet(s) cannot be loaded: Alpha, Beta",
         "La ou les feuilles suivantes ne peuvent pas être chargées : Alpha, Beta", false},
        {"unavailable, codes", std::make_exception_ptr(UnavailableSheetsException({"A", "B"})),
         "The following sheet(s) cannot be loaded: A, B",
         "La ou les feuilles suivantes ne peuvent pas être chargées : A, B", false},
        {"unforeseen", std::make_exception_ptr(std::runtime_error("boom")), "boom", "boom", true},
        {"unforeseen of ours",
         std::make_exception_ptr(UpdateException(nullptr, std::make_exception_ptr(std::runtime_error("x")))),
         "Error during update : x.", "Error during update : x.", true},
    };
    const auto french = std::make_shared<AppLocalizationsFr>();
    FakeHomeScreen home(french);
    for (const Case& c : cases) {
        HomeScreenNotices::install(nullptr);
        Logger::clearForTests();
        EXPECT_EQ(UserError::getAndLogErrorMsg(c.error), c.english) << c.what;
        // This asks only whether something was logged, not what. The unreadable queue is logged
        // with a text other than the one shown, and its case does not fill in logLine.
        EXPECT_EQ(logged() > 0, c.logs) << c.what;
        HomeScreenNotices::install(&home);
        EXPECT_EQ(UserError::getAndLogErrorMsg(c.error), c.french) << c.what;
    }
}

TEST_F(UserErrorTest, UnforeseenErrorsAreLoggedWithTheirStack) {
    // Our own exception carries the stack of where it was made: one multi-line entry.
    UserError::getAndLogErrorMsg(std::make_exception_ptr(UpdateException(nullptr, {})));
    // A fatal check, because front() below needs an entry. The count of one also shows that the
    // stack did not become entries of its own.
    ASSERT_EQ(logged(), 1);
    EXPECT_TRUE(Logger::debugMessages().front().contains(QStringLiteral(" - Error during update : ")));
    // The frames depend on the build and the platform, so the test asks only for at least one line
    // after the message.
    EXPECT_GT(Logger::debugMessages().front().count(QLatin1Char('\n')), 0);

    // A given stack trace goes with the log line.
    Logger::clearForTests();
    // An exception may be passed as it is, without an exception_ptr; nullopt stands for no phase.
    // The stack given here replaces any guesswork about frames, so the entry can be compared to
    // its very end, where the last line break of the stack has been dropped.
    EXPECT_EQ(
        UserError::getAndLogErrorMsg(std::runtime_error("boom"), std::nullopt, QStringLiteral("#0 here\n#1 there\n")),
        QStringLiteral("boom"));
    ASSERT_EQ(logged(), 1);
    EXPECT_TRUE(Logger::debugMessages().front().endsWith(QStringLiteral(" - boom\n#0 here\n#1 there")));

    Logger::clearForTests();
    // A plain string is accepted as an error as well. It is treated like an unforeseen one:
    // returned unchanged and logged.
    EXPECT_EQ(UserError::getAndLogErrorMsg(QStringLiteral("plain text")), QStringLiteral("plain text"));
    EXPECT_EQ(logged(), 1);
}

TEST_F(UserErrorTest, PhasePrefixesEveryPath) {
    // The calls take three different ways to a message: by HTTP status, by the text of an
    // unforeseen exception, and by errorCode. No home screen is installed yet, so prefix and
    // message are both in English.
    EXPECT_EQ(UserError::getAndLogErrorMsg(http(404), ErrorPhase::update),
              QStringLiteral("Error while updating data : Resource not found"));
    EXPECT_EQ(UserError::getAndLogErrorMsg(std::runtime_error("boom"), ErrorPhase::fileSynchro),
              QStringLiteral("Error while synchronizing files : boom"));
    // The phase is added to the returned text after logging: the caller gets "Error while updating
    // data : File size is limited to 8 megabytes", while the log entry has the message right after
    // its time prefix. The "boom" of the call before is in the log too, which is why the check
    // looks at the last entry.
    EXPECT_EQ(UserError::getAndLogErrorMsg(code("MEDIA_MAX_SIZE:8"), ErrorPhase::update),
              QStringLiteral("Error while updating data : File size is limited to 8 megabytes"));
    // The unprefixed message is the one logged.
    EXPECT_TRUE(Logger::debugMessages().back().endsWith(QStringLiteral(" - File size is limited to 8 megabytes")));
    // From here on the French home screen is installed, so both the phase and the message must
    // change language. A mixed sentence would mean that one of them did not come from its
    // catalogue.
    FakeHomeScreen home(std::make_shared<AppLocalizationsFr>());
    EXPECT_EQ(UserError::getAndLogErrorMsg(std::make_exception_ptr(StoreViewException()), ErrorPhase::update),
              QStringLiteral("Erreur lors de la mise à jour des données : Vue introuvable"));
    EXPECT_EQ(UserError::getAndLogErrorMsg(std::make_exception_ptr(SocketException("x")), ErrorPhase::fileSynchro),
              QStringLiteral("Erreur lors de la synchronisation des fichiers : Le réseau est hors ligne"));
}

// In raw mode the phase appears as the key of its message, such as errorWhileUpdatingData, and the
// error as its own toString() or what(). Tests elsewhere can then compare texts that do not depend
// on language or wording.
TEST_F(UserErrorTest, TestModeGivesRawTextsWithThePhaseKey) {
    UserError::setRawMessages(true);
    const auto french = std::make_shared<AppLocalizationsFr>();
    // A French catalogue is on offer throughout, so the English texts and bare keys expected below
    // show that raw mode does not use it.
    FakeHomeScreen home(french);
    // The sheet case has the label "Clients", yet the expected text says CLI, because the
    // exception's own sentence uses the code.
    const std::tuple<std::exception_ptr, std::optional<ErrorPhase>, QString> cases[] = {
        {http(404), std::nullopt, "status code : 404"},
        {http(404), ErrorPhase::update, "errorWhileUpdatingData : status code : 404"},
        {std::make_exception_ptr(StoreSheetException("CLI", QStringLiteral("Clients"))), ErrorPhase::fileSynchro,
         "errorWhileSynchronizingFiles : The sheet CLI cannot be found."},
        {std::make_exception_ptr(std::runtime_error("boom")), std::nullopt, "boom"},
    };
    for (const auto& [error, phase, expected] : cases) {
        Logger::clearForTests();
        EXPECT_EQ(UserError::getAndLogErrorMsg(error, phase), expected);
        // Each error is logged in this mode, even the 404, which leaves no entry when messages are
        // translated.
        ASSERT_EQ(logged(), 1);
        // Unlike the translated mode, the logged text includes the phase: for the second case the
        // entry ends with the marker, then "errorWhileUpdatingData : status code : 404".
        EXPECT_TRUE(Logger::debugMessages().front().endsWith(QStringLiteral(" - ** TEST_ERROR ** - ") + expected));
    }
}

}  // namespace user_error_test
