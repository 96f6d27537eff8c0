// The catalogue operations of the cloud back store: whole spreadsheets listed, read, created,
// changed, deleted, copied, imported and exported through the spreadsheets area, each inside the
// call frame, and the service's description turned into the client's summary.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "platform/locale_format.h"
#include "store/back/owning_store.h"
#include "model/file_item.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/cloud_back_store_ids.h"
#include "store/back/impl/cloud/user_spreadsheets_service.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Each helper keeps its service in its own frame for as long as the request runs; arguments are
// never made inside a co_await expression (GCC 12 may destroy such temporaries twice).

Task<QList<SpreadsheetDTO>> catalogueListing(std::shared_ptr<CloudAccount> account, std::optional<QString> filter,
                                             bool publicOnes) {
    UserSpreadsheetsService service(std::move(account));
    // Only the chosen operand of ?: is evaluated, so the filter is moved out once, into the
    // listing that really runs.
    auto reading =
        publicOnes ? service.getPublicSpreadsheets(std::move(filter)) : service.getUserSpreadsheets(std::move(filter));
    co_return co_await std::move(reading);
}

// Parses the id inside the operation, so a text that is not a whole number surfaces where
// callService awaits the task and is reported to the home screen before the rethrow. The parse
// comes before the service call, so nothing is sent for such an id.
Task<SpreadsheetDTO> readById(std::shared_ptr<CloudAccount> account, QString spreadsheetId) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    UserSpreadsheetsService service(std::move(account));
    auto reading = service.getSpreadsheetById(id);
    co_return co_await std::move(reading);
}

// Takes an id that is already a number, parsed by getSpreadsheetInfosById or read from the owning
// store by getSpreadsheetInfos.
Task<SpreadsheetDTO> readByNumber(std::shared_ptr<CloudAccount> account, qint64 id) {
    UserSpreadsheetsService service(std::move(account));
    auto reading = service.getSpreadsheetById(id);
    co_return co_await std::move(reading);
}

Task<SpreadsheetDTO> creating(std::shared_ptr<CloudAccount> account, QString name, QString description,
                              QString language) {
    UserSpreadsheetsService service(std::move(account));
    auto sending = service.createSpreadsheet(std::move(name), std::move(description), std::move(language));
    co_return co_await std::move(sending);
}

Task<SpreadsheetDTO> updating(const CloudBackStore* store, std::shared_ptr<CloudAccount> account, QString name,
                              QString description, QString language, std::optional<QString> newOwnerMail) {
    // The store pointer is used only here, ahead of the first co_await, so the request does not
    // depend on it while waiting. Keep it that way: a read after the await would need the store to
    // be still alive.
    const qint64 id = store->spreadsheetId();
    UserSpreadsheetsService service(std::move(account));
    auto sending = service.updateSpreadsheet(id, std::move(name), std::move(description), std::move(language),
                                             std::move(newOwnerMail));
    co_return co_await std::move(sending);
}

// There is no value to return, so ending without an exception is the only sign of success.
Task<void> deleting(std::shared_ptr<CloudAccount> account, QString spreadsheetId) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    UserSpreadsheetsService service(std::move(account));
    auto sending = service.deleteSpreadsheet(id);
    co_await std::move(sending);
}

// The id comes first here and the new name last, the reverse of copySpreadsheet. Both are QString,
// so swapping them would still compile.
Task<SpreadsheetDTO> copying(std::shared_ptr<CloudAccount> account, QString spreadsheetId, bool copyPermissions,
                             QString newName) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    UserSpreadsheetsService service(std::move(account));
    auto sending = service.copySpreadsheet(id, copyPermissions, std::move(newName));
    co_return co_await std::move(sending);
}

Task<SpreadsheetDTO> importing(std::shared_ptr<CloudAccount> account, QByteArray archive, QString fileName) {
    UserSpreadsheetsService service(std::move(account));
    auto sending = service.importFromZip(std::move(archive), std::move(fileName));
    co_return co_await std::move(sending);
}

Task<QByteArray> exporting(const CloudBackStore* store, std::shared_ptr<CloudAccount> account) {
    const qint64 id = store->spreadsheetId();
    UserSpreadsheetsService service(std::move(account));
    auto receiving = service.exportToZip(id);
    co_return co_await std::move(receiving);
}

// Keeps the service's order. One description without any revision time makes the conversion throw,
// so the whole listing fails instead of leaving that entry out.
QList<SpreadsheetInfos> infosOf(const QList<SpreadsheetDTO>& dtos) {
    QList<SpreadsheetInfos> result;
    result.reserve(dtos.size());
    for (const auto& dto : dtos) result.append(CloudBackStore::_getSpreadsheetInfoFromDTO(dto));
    return result;
}

}  // namespace

// The extra microseconds are the three digits after the milliseconds, padded to keep their place:
// .123 with 45 extra gives ".123045Z", where unpadded digits would read ".12345Z". With 0 extra
// the text stays ".123Z".
QString CloudBackStore::revisionText(const ServiceTime& time) {
    QString text = time.time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (time.extraMicroseconds != 0) text += QStringLiteral("%1").arg(time.extraMicroseconds, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

// Both revision fields come from one chosen time, the update before the creation, but revisionTime
// leaves out the extra microseconds that the text keeps. A sheet without an update time gets the
// text "null" as its revision; the creation time is not used for it.
SpreadsheetInfos CloudBackStore::_getSpreadsheetInfoFromDTO(const SpreadsheetDTO& dto) {
    const std::optional<ServiceTime> time = dto.updatedAt ? dto.updatedAt : dto.createdAt;
    if (!time)
        throw AppException(QStringLiteral("Spreadsheet ") + QString::number(dto.id) +
                           QStringLiteral(" has no revision time"));
    SpreadsheetInfos infos;
    infos.id = QString::number(dto.id);
    infos.name = dto.name;
    infos.description = dto.description.value_or(QString());
    // An absent language becomes "en", while an absent description or permission becomes an empty
    // text.
    infos.language = dto.language.value_or(QStringLiteral("en"));
    infos.ownerUserMail = dto.ownerUserMail;
    infos.userPermission = dto.userPermission.value_or(QString());
    infos.revision = revisionText(*time);
    infos.revisionTime = time->time.toUTC();
    // A repeated name keeps its first place and takes the later sheet's values.
    for (const auto& sheet : dto.sheets)
        infos.sheets[sheet.name] =
            SheetSummaryInfos{sheet.id, sheet.updatedAt ? revisionText(*sheet.updatedAt) : QStringLiteral("null")};
    return infos;
}

Task<QList<SpreadsheetInfos>> CloudBackStore::allFileList(std::optional<QString> filter) {
    // account() runs before callService, here and in the other operations, so a missing sign-in
    // throws to the caller without passing through the frame's logging and notices.
    auto operation = catalogueListing(account(), std::move(filter), false);
    auto framed = callService(std::move(operation));
    const QList<SpreadsheetDTO> dtos = co_await std::move(framed);
    // Converted after the frame has ended: a failure in infosOf reaches the caller but is not
    // reported by callService.
    co_return infosOf(dtos);
}

Task<QList<SpreadsheetInfos>> CloudBackStore::getPublicSpreadsheets(std::optional<QString> filter) {
    // An absent filter is logged as "null", which keeps it apart from an empty one.
    Logger::debug(QStringLiteral("getPublicSpreadsheets: filter=") + filter.value_or(QStringLiteral("null")));
    auto operation = catalogueListing(account(), std::move(filter), true);
    auto framed = callService(std::move(operation));
    const QList<SpreadsheetDTO> dtos = co_await std::move(framed);
    co_return infosOf(dtos);
}

// Returns the description as received, so a spreadsheet with neither time, which the summary
// variants refuse, still comes through.
Task<SpreadsheetDTO> CloudBackStore::getSpreadsheetById(QString spreadsheetId) {
    Logger::debug(QStringLiteral("getSpreadsheetById: ") + spreadsheetId);
    auto operation = readById(account(), spreadsheetId);
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

Task<SpreadsheetInfos> CloudBackStore::getSpreadsheetInfosById(QString spreadsheetId) {
    Logger::debug(QStringLiteral("Cloud getSpreadsheetInfos: ") + spreadsheetId);
    // Parsed ahead of the call frame, unlike in readById: a bad id fails here without a notice on
    // the home screen.
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    auto reading = _getSpreadsheetInfos(id);
    co_return co_await std::move(reading);
}

Task<SpreadsheetInfos> CloudBackStore::getSpreadsheetInfos() {
    Logger::debug(QStringLiteral("Cloud getSpreadsheetInfos"));
    // Throws before any request is made when no spreadsheet is open or its id is not a number.
    const qint64 id = spreadsheetId();
    auto reading = _getSpreadsheetInfos(id);
    co_return co_await std::move(reading);
}

Task<SpreadsheetInfos> CloudBackStore::_getSpreadsheetInfos(qint64 spreadsheetId) {
    auto operation = readByNumber(account(), spreadsheetId);
    auto framed = callService(std::move(operation));
    const SpreadsheetDTO dto = co_await std::move(framed);
    co_return _getSpreadsheetInfoFromDTO(dto);
}

Task<SpreadsheetInfos> CloudBackStore::createSpreadsheet(QString name, QString description, QString language) {
    Logger::debug(QStringLiteral("Cloud createSpreadsheet: ") + name);
    auto operation = creating(account(), name, std::move(description), std::move(language));
    auto framed = callService(std::move(operation));
    const SpreadsheetDTO dto = co_await std::move(framed);
    // Built from the answer, so the id, owner and revision are those the service reports, not
    // values put together from the arguments.
    co_return _getSpreadsheetInfoFromDTO(dto);
}

Task<SpreadsheetInfos> CloudBackStore::updateSpreadsheet(QString name, QString description, QString language,
                                                         std::optional<QString> newOwnerMail) {
    Logger::debug(QStringLiteral("Cloud updateSpreadsheet: ") + name);
    auto operation =
        updating(this, account(), name, std::move(description), std::move(language), std::move(newOwnerMail));
    auto framed = callService(std::move(operation));
    const SpreadsheetDTO dto = co_await std::move(framed);
    // The new summary is only returned; the description held by the owning store is not replaced
    // here.
    co_return _getSpreadsheetInfoFromDTO(dto);
}

// Works on the id it is given, whether or not that spreadsheet is the open one, and leaves this
// store's sheet copies as they are.
Task<void> CloudBackStore::deleteSpreadsheet(QString spreadsheetId) {
    Logger::debug(QStringLiteral("deleteSpreadsheet: ") + spreadsheetId);
    auto operation = deleting(account(), spreadsheetId);
    auto framed = callService(std::move(operation));
    co_await std::move(framed);
}

Task<SpreadsheetInfos> CloudBackStore::copySpreadsheet(QString newName, bool copyPermissions, QString spreadsheetId) {
    Logger::debug(QStringLiteral("Clould copySpreadsheet"));
    auto operation = copying(account(), std::move(spreadsheetId), copyPermissions, std::move(newName));
    auto framed = callService(std::move(operation));
    const SpreadsheetDTO dto = co_await std::move(framed);
    co_return _getSpreadsheetInfoFromDTO(dto);
}

Task<SpreadsheetInfos> CloudBackStore::importFromZip(QByteArray archive, QString fileName) {
    Logger::debug(QStringLiteral("importFromZip: ") + fileName);
    auto operation = importing(account(), std::move(archive), fileName);
    // The limit covers sending the archive and waiting for the answer together. A time-out does
    // not cancel the request, so the import may still complete after the caller has seen the
    // failure.
    auto framed = callService(std::move(operation));
    const SpreadsheetDTO dto = co_await std::move(framed);
    co_return _getSpreadsheetInfoFromDTO(dto);
}

Task<QByteArray> CloudBackStore::exportToZip() {
    const auto store = owningStore();
    // Checked ahead of the frame so that the caller gets this 400 directly; otherwise
    // spreadsheetId() would throw an AppException inside the operation.
    if (!store) throw BackStoreHttpException(400, QStringLiteral("No spreadsheet loaded"));
    Logger::debug(QStringLiteral("exportToZip: ") + store->fileItem().id);
    auto operation = exporting(this, account());
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

}  // namespace gridlark
