#pragma once
// One REST request to the service and its answer: the address from UrlService, one of the four
// header sets, one accepted success status. A request sets no time-out, makes no retry (but the
// one of an upload cut before its body was all out) and catches nothing: the call frames
// (CloudBackStore::callService, CloudStub::callService) add what is needed.
#include "platform/async.h"
#include "platform/json_fwd.h"
#include "errors/app_exception.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class CloudAccount;

enum class HeaderSet {
    jsonWithToken,       // Authorization and Content-Type application/json
    tokenOnly,           // Authorization alone (deletions, downloads)
    multipartWithToken,  // Authorization; the multipart type with its boundary comes with the body
    jsonWithoutToken,    // Content-Type application/json alone (health check, sign-in calls)
};

// The one file part, named "file", of a multipart upload.
struct MultipartFile {
    QString fileName;
    QByteArray bytes;
    QString contentType = QStringLiteral("application/octet-stream");
};

// Lets a caller give up a request before its answer: the connection is closed at once (so the
// service stops what it does for it) and the call fails with RequestAborted. Aborting before the
// request is sent keeps it from being sent.
class RequestAbort {
public:
    void abort();
    bool aborted() const { return aborted_; }

private:
    friend class RestCall;
    bool aborted_ = false;
    std::function<void()> closeConnection_;
};

// The failure of a request given up through its RequestAbort; not a failure of the service.
class RequestAborted : public AppException {
public:
    RequestAborted();
};

struct RestRequest {
    QByteArray method = "GET";
    // A path of the interface; a leading "/" is dropped when composed.
    QString path;
    // Pairs appended as the query, percent-encoded.
    QList<QPair<QString, QString>> query;
    HeaderSet headerSet = HeaderSet::jsonWithToken;
    // Whose token goes into "Authorization"; unused without token.
    std::shared_ptr<CloudAccount> account;
    // Sent as is (a JSON body is UTF-8 JSON text: see setJsonBody).
    QByteArray body;
    std::optional<MultipartFile> file;
    // Headers beyond the set (checksums, version markers), in order.
    QList<QPair<QByteArray, QByteArray>> extraHeaders;
    // When set, the caller may give the request up.
    std::shared_ptr<RequestAbort> abort;
    // The most of the answer's body that is read (as delivered, after any decompression), refusals
    // included: past it the connection is closed and the call fails with AnswerTooLargeException,
    // so that a broken or hostile service cannot make the application hold any amount. Calls
    // answering a sheet's rows, a file or an archive raise it to their bound below.
    qint64 answerLimit = kJsonAnswerLimit;
    // Names, settings and lists of spreadsheets, versions, rights and users.
    static constexpr qint64 kJsonAnswerLimit = qint64(64) << 20;
    // A whole sheet's rows as JSON (a full sync, an import's rows, a sheet's media references): a
    // full sync of 1,000,000 rows of ten short columns is about 620 MB. Reading one holds its text
    // and the rows made from it at once, several times the text: past this the application could
    // not hold what it reads.
    static constexpr qint64 kRowsAnswerLimit = qint64(1) << 30;
    // One media file or its small image (a service without one may answer the file itself): the
    // application uploads files of at most 32 MB, and services take a few tens of megabytes.
    static constexpr qint64 kMediaAnswerLimit = qint64(256) << 20;
    // One report (the service makes them of at most 50 MB).
    static constexpr qint64 kReportAnswerLimit = qint64(128) << 20;
    // A sheet's or a whole spreadsheet's archive, which carries its media files too: held whole
    // until it is saved.
    static constexpr qint64 kArchiveAnswerLimit = qint64(2) << 30;

    void setJsonBody(const Json& value);
};

struct RestAnswer {
    int statusCode = 0;
    QByteArray body;
    // The "Content-Type" header as received, empty when absent.
    QByteArray contentType;
    // What the "Retry-After" header asks, when it is present and readable (see readRetryAfter).
    std::optional<std::chrono::seconds> retryAfter;

    // The body decoded with the declared character set; without one ISO-8859-1, except a JSON
    // media type, which is UTF-8.
    QString text() const;
    // The text parsed as JSON; throws JsonParseError, whose text never quotes the body.
    Json json() const;
};

// The wait a "Retry-After" value asks: whole seconds, or an HTTP date measured from the answer's
// own "Date" (so that a clock set wrong on either side does not matter) or else from `now`. A date
// already past asks no wait; a value that is neither is ignored. Capped at kLongestRetryAfter: a
// broken or hostile service must not silence the application for days.
std::optional<std::chrono::seconds> readRetryAfter(const QByteArray& value, const QByteArray& dateHeader,
                                                   const QDateTime& now);
inline constexpr std::chrono::seconds kLongestRetryAfter{3600};

class RestCall {
public:
    // Sends the request and answers whatever status came. Fails before sending when the set
    // needs a token and the account holds none; fails with SocketException when no HTTP answer
    // came (connection refused or reset, TLS handshake or certificate failure). An upload whose
    // connection closed before its whole body went out is sent once more: the service acts on a
    // whole body only. One that went out whole is never sent again, answered or not: it may have
    // created something.
    static Task<RestAnswer> send(RestRequest request);
    // How many requests were started since the process began (for measurements).
    static quint64 sentCount();
    // The same, then any status but the one success status throws BackStoreHttpException (with
    // the body's text when keepBodyOnRefusal, and the wait the service asked for).
    static Task<RestAnswer> expect(RestRequest request, int successStatus, bool keepBodyOnRefusal = true);
    // The full address of a request.
    static QString urlOf(const RestRequest& request);
};

}  // namespace gridlark
