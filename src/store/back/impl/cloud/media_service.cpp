/*
 * Builds the upload, download and record requests for the media of a spreadsheet and awaits each
 * through RestCall::expect. The path helpers check the ids before anything is sent, and the
 * account shared by all requests supplies the token inside the call. A status other than the
 * expected one throws there, so the code after each co_await handles successful answers only.
 */
#include "store/back/impl/cloud/media_service.h"

#include "platform/json.h"
#include "store/back/impl/cloud/rest_call.h"
#include "errors/app_exception.h"

namespace gridlark {

namespace {

QString spreadsheetMediaPath(qint64 spreadsheetId) {
    if (spreadsheetId < 0)
        throw AppException(QStringLiteral("Invalid spreadsheet id: ") + QString::number(spreadsheetId));
    return QStringLiteral("/media/spreadsheet/%1").arg(spreadsheetId);
}

QString mediaPath(qint64 spreadsheetId, qint64 mediaId) {
    if (mediaId < 0) throw AppException(QStringLiteral("Invalid media id: ") + QString::number(mediaId));
    // For spreadsheet 7 and media 3 this gives "/media/spreadsheet/7/media/3"; the spreadsheet id
    // is checked by the inner call.
    return spreadsheetMediaPath(spreadsheetId) + QStringLiteral("/media/%1").arg(mediaId);
}

}  // namespace

MediaService::MediaService(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

Task<QString> MediaService::uploadMedia(QByteArray bytes, qint64 spreadsheetId) {
    RestRequest request;
    request.method = "POST";
    request.path = spreadsheetMediaPath(spreadsheetId);
    request.headerSet = HeaderSet::multipartWithToken;
    request.account = account_;
    request.file = MultipartFile{QString(), std::move(bytes), QStringLiteral("application/octet-stream")};
    // 201 is the one status taken as stored. The false drops the refusal's text from the
    // exception, as in the other two requests.
    auto call = RestCall::expect(std::move(request), 201, false);
    const RestAnswer answer = co_await std::move(call);
    // The whole record is read to get the id, so an answer lacking another required member, such
    // as "uploadedAt", throws too.
    co_return QString::number(Media::fromJson(answer.json()).id);
}

Task<QByteArray> MediaService::downloadMedia(qint64 spreadsheetId, qint64 mediaId, std::optional<QString> format) {
    RestRequest request;
    request.path = mediaPath(spreadsheetId, mediaId) + QStringLiteral("/download");
    request.account = account_;
    // Past this size the call closes the connection and throws AnswerTooLargeException instead of
    // returning a partial file.
    request.answerLimit = RestRequest::kMediaAnswerLimit;
    // Encoded like every query value: "thumbnail" comes out unchanged, anything else cannot
    // add pairs or change the path.
    if (format) request.query.append({QStringLiteral("format"), *format});
    auto call = RestCall::expect(std::move(request), 200, false);
    const RestAnswer answer = co_await std::move(call);
    co_return QByteArray(answer.body);
}

Task<Media> MediaService::getMedia(qint64 spreadsheetId, qint64 mediaId) {
    RestRequest request;
    request.path = mediaPath(spreadsheetId, mediaId);
    request.account = account_;
    auto call = RestCall::expect(std::move(request), 200, false);
    const RestAnswer answer = co_await std::move(call);
    co_return Media::fromJson(answer.json());
}

}  // namespace gridlark
