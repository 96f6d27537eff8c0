#include "store/back/impl/cloud/rest_call.h"

#include "platform/json.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/url_service.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace gridlark {

namespace {

QNetworkAccessManager* manager() {
    static QPointer<QNetworkAccessManager> instance;
    if (!instance) {
        instance = new QNetworkAccessManager(QCoreApplication::instance());
        // A redirect is not the success status, and following one could carry the token elsewhere.
        instance->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return instance;
}

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        if (reply) reply->deleteLater();
    }
};

// The parameter "charset" of a Content-Type value, lower-cased, or empty.
QByteArray charsetOf(const QByteArray& contentType) {
    const auto parts = contentType.split(';');
    for (int i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const int eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset") continue;
        QByteArray value = param.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
        return value.toLower();
    }
    return {};
}

bool isJsonMediaType(const QByteArray& contentType) {
    const QByteArray type = contentType.split(';').value(0).trimmed().toLower();
    return type == "application/json" || type.endsWith("+json");
}

QByteArray quotedFileName(const QString& name) {
    QByteArray utf8 = name.toUtf8();
    // A quote or a line break would end the header field early.
    for (char& c : utf8)
        if (c == '"' || c == '\r' || c == '\n' || c == '\\') c = '_';
    return '"' + utf8 + '"';
}

// The connection failed, even after the status line came: the body is incomplete (a file cut
// short must never pass for the whole file). Refusals by status (407 included, which Qt files
// among the proxy errors) are not among these.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    return (error > QNetworkReply::NoError && error <= QNetworkReply::UnknownNetworkError) ||
           error == QNetworkReply::ProtocolFailure;
}

// Qt leaves some transport failures without a text of their own ("Unknown error"): the log and
// whoever shows the failure get what happened instead.
QString transportFailureText(const QNetworkReply& reply) {
    const QString text = reply.errorString();
    if (!text.isEmpty() && text != QLatin1String("Unknown error")) return text;
    return QStringLiteral("The connection to the service failed (network error %1)").arg(int(reply.error()));
}

// The one multipart part, named "file", of an upload.
QByteArray multipartBody(const MultipartFile& file, const QByteArray& boundary) {
    QByteArray head = "--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=" + quotedFileName(file.fileName) +
                      "\r\nContent-Type: " + file.contentType.toUtf8() + "\r\n\r\n";
    const QByteArray tail = "\r\n--" + boundary + "--\r\n";
    QByteArray body;
    body.reserve(head.size() + file.bytes.size() + tail.size());
    body.append(head).append(file.bytes).append(tail);
    return body;
}

// An upload's body that can be read once only. Given a body it can rewind, Qt sends a request
// again by itself when the connection closes before an answer, even after the whole upload went
// out; for an upload that creates something (a media, a spreadsheet, a staged import) the service
// may then hold it twice. With this body Qt reports the failure instead, and send() decides.
class OneShotBody : public QIODevice {
public:
    explicit OneShotBody(QByteArray bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override { return bytes_.size() - at_ + QIODevice::bytesAvailable(); }
    qint64 size() const override { return bytes_.size(); }
    bool atEnd() const override { return at_ >= bytes_.size() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min<qint64>(maxSize, bytes_.size() - at_);
        if (n <= 0) return at_ >= bytes_.size() ? -1 : 0;
        std::memcpy(data, bytes_.constData() + at_, size_t(n));
        at_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 at_ = 0;
};

// A control character in a header value would end the field early and start another one of
// the sender's choosing.
bool breaksHeaderField(const QByteArray& value) {
    for (const char c : value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

// Above this, an announced length is not trusted for reserving memory up front.
constexpr qint64 kLargestReservation = qint64(1) << 30;
// At most this much is copied per turn of the event loop.
constexpr qint64 kSliceBytes = qint64(1) << 20;

// Moves what the reply holds, one slice at most, into the body. The first chunk reserves room
// for the announced length, so that the body never grows by copying what it already holds.
void appendAvailable(QNetworkReply& reply, QByteArray& body) {
    const qint64 available = std::min(reply.bytesAvailable(), kSliceBytes);
    if (available <= 0) return;
    if (body.isEmpty()) {
        bool known = false;
        const qint64 announced = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        // A short body that is all in is taken as it is.
        if (known && announced <= available && reply.bytesAvailable() <= kSliceBytes) {
            body = reply.readAll();
            return;
        }
        if (known && announced > available && announced <= kLargestReservation) body.reserve(qsizetype(announced));
    }
    const qsizetype at = body.size();
    body.resize(at + qsizetype(available));
    const qint64 read = reply.read(body.data() + at, available);
    body.resize(at + qsizetype(std::max<qint64>(read, 0)));
}

// What a reply has delivered so far; the slice timer is made for a long answer only.
struct Arrival {
    QByteArray body;
    QTimer* nextSlice = nullptr;  // a child of the reply
    bool announcedShort = false;  // announced within one slice: read whole at the end
    qint64 limit = 0;             // RestRequest::answerLimit
    bool tooLarge = false;        // the answer went past it: the reply was closed
};

// Whether the answer announces, or has delivered, more than it may: what the reply holds unread
// counts, so that the check made at every arrival bounds the reply's own buffer too.
bool pastLimit(QNetworkReply& reply, const Arrival& arrival) {
    bool known = false;
    const qint64 announced = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && announced > arrival.limit) return true;
    return arrival.body.size() > arrival.limit - reply.bytesAvailable();
}

// An HTTP date in any of the three forms a service may send (RFC 9110, 5.6.7), in UTC.
std::optional<QDateTime> readHttpDate(const QByteArray& value) {
    const QString text = QString::fromLatin1(value.simplified());
    if (text.isEmpty()) return std::nullopt;
    const QLocale c = QLocale::c();
    for (const char* format :
         {"ddd, dd MMM yyyy HH:mm:ss 'GMT'", "dddd, dd-MMM-yy HH:mm:ss 'GMT'", "ddd MMM d HH:mm:ss yyyy"}) {
        QDateTime at = c.toDateTime(text, QString::fromLatin1(format));
        if (!at.isValid()) continue;
        // Two-digit years of the obsolete form are read within a century of now, as senders meant.
        if (at.date().year() < 1970) at = at.addYears(100);
        at.setTimeSpec(Qt::UTC);
        return at;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> readRetryAfter(const QByteArray& value, const QByteArray& dateHeader,
                                                   const QDateTime& now) {
    const QByteArray trimmed = value.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const bool digits = std::all_of(trimmed.begin(), trimmed.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (digits) {
        // More digits than any sensible wait holds are read as the cap, not as an overflow.
        if (trimmed.size() > 9) return kLongestRetryAfter;
        return std::min(std::chrono::seconds(trimmed.toLongLong()), kLongestRetryAfter);
    }
    const std::optional<QDateTime> at = readHttpDate(trimmed);
    if (!at) return std::nullopt;
    const QDateTime from = readHttpDate(dateHeader).value_or(now.toUTC());
    const qint64 seconds = from.secsTo(*at);
    if (seconds <= 0) return std::chrono::seconds(0);
    return std::min(std::chrono::seconds(seconds), kLongestRetryAfter);
}

void RestRequest::setJsonBody(const Json& value) { body = toJsonBytes(value); }

QString RestAnswer::text() const {
    const QByteArray charset = charsetOf(contentType);
    if (charset.isEmpty()) {
        // JSON is UTF-8 unless it says otherwise; reading it as Latin-1 would garble accents.
        if (isJsonMediaType(contentType)) return QString::fromUtf8(body);
        return QString::fromLatin1(body);
    }
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) return QString::fromLatin1(body);
    return decoder.decode(body);
}

Json RestAnswer::json() const {
    try {
        return parseJson(text());
    } catch (const JsonParseError& e) {
        // The parser quotes what it read last, which may be a token of the answer: keep only
        // where and why it stopped.
        std::string message = e.what();
        const auto quoted = message.find("; last read:");
        if (quoted != std::string::npos) message.erase(quoted);
        throw JsonParseError("the service's answer is not valid JSON: " + message);
    }
}

void RequestAbort::abort() {
    aborted_ = true;
    if (auto close = std::exchange(closeConnection_, nullptr)) close();
}

RequestAborted::RequestAborted() : AppException(QStringLiteral("The request was cancelled")) {}

QString RestCall::urlOf(const RestRequest& request) {
    return UrlService::withQuery(UrlService::_instance().getUrl(request.path), request.query);
}

namespace {
std::atomic<quint64> requestsStarted{0};
}  // namespace

quint64 RestCall::sentCount() { return requestsStarted.load(); }

Task<RestAnswer> RestCall::send(RestRequest request) {
    requestsStarted.fetch_add(1);
    QNetworkRequest req(QUrl(urlOf(request), QUrl::TolerantMode));
    if (request.headerSet != HeaderSet::jsonWithoutToken) {
        if (!request.account) throw AppException(QStringLiteral("Not signed in: no account for the call"));
        const QString token = co_await request.account->token();
        const QByteArray authorization = "Bearer " + token.toUtf8();
        // Said without the token itself: this text may reach the log.
        if (breaksHeaderField(authorization))
            throw AppException(QStringLiteral("The session token holds control characters and is not sent"));
        req.setRawHeader("Authorization", authorization);
    }
    if (request.headerSet == HeaderSet::jsonWithToken || request.headerSet == HeaderSet::jsonWithoutToken)
        req.setRawHeader("Content-Type", "application/json");
    for (const auto& [name, value] : request.extraHeaders) {
        if (breaksHeaderField(name) || breaksHeaderField(value))
            throw AppException(QStringLiteral("A request header holds control characters and is not sent"));
        req.setRawHeader(name, value);
    }

    // An upload goes as one multipart body that only this code sends again (see OneShotBody).
    QByteArray uploadBody;
    if (request.file) {
        const QByteArray boundary = "gridlark-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        req.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
        uploadBody = multipartBody(*request.file, boundary);
        req.setHeader(QNetworkRequest::ContentLengthHeader, qint64(uploadBody.size()));
        req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    }

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    std::shared_ptr<Arrival> arrival;
    QVariant status;
    for (int attempt = 0;; ++attempt) {
        if (request.abort && request.abort->aborted()) throw RequestAborted();
        QNetworkAccessManager* nam = manager();
        QNetworkReply* raw = nullptr;
        if (request.file) {
            auto* body = new OneShotBody(uploadBody);
            raw = nam->sendCustomRequest(req, request.method, body);
            body->setParent(raw);
        } else if (request.method == "GET" && request.body.isEmpty()) {
            raw = nam->get(req);
        } else if (request.method == "DELETE" && request.body.isEmpty()) {
            raw = nam->deleteResource(req);
        } else {
            raw = nam->sendCustomRequest(req, request.method, request.body);
        }
        reply.reset(raw);
        // How much of the upload left: the service acts on a whole body only.
        auto sent = std::make_shared<qint64>(0);
        if (request.file)
            QObject::connect(raw, &QNetworkReply::uploadProgress, raw,
                             [sent](qint64 bytesSent, qint64) { *sent = std::max(*sent, bytesSent); });
        // The body is taken as it arrives, one slice per turn of the event loop, into one buffer
        // sized from the announced length: reading a whole sheet's tens of megabytes at the end
        // would be one long copy on the UI thread, and so would reading at every arrival, since
        // arrivals that pile up are all handled in one turn. An answer announced within one slice
        // is read whole at the end instead: one short copy, and no timer per request.
        arrival = std::make_shared<Arrival>();
        arrival->limit = request.answerLimit;
        QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, arrival = arrival] {
            if (arrival->tooLarge) return;
            if (pastLimit(*raw, *arrival)) {
                arrival->tooLarge = true;
                raw->abort();
                return;
            }
            if (!arrival->nextSlice) {
                if (arrival->announcedShort) return;
                bool known = false;
                const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
                arrival->announcedShort = known && announced <= kSliceBytes;
                if (arrival->announcedShort) return;
                QTimer* nextSlice = new QTimer(raw);
                nextSlice->setSingleShot(true);
                nextSlice->setInterval(0);
                QObject::connect(nextSlice, &QTimer::timeout, raw, [raw, arrival] {
                    appendAvailable(*raw, arrival->body);
                    if (raw->bytesAvailable() > 0) arrival->nextSlice->start();
                });
                arrival->nextSlice = nextSlice;
            }
            if (!arrival->nextSlice->isActive()) arrival->nextSlice->start();
        });
        if (request.abort) {
            // Closed rather than left to finish: the service sees the connection end and stops.
            request.abort->closeConnection_ = [reply = QPointer<QNetworkReply>(raw)] {
                if (reply) reply->abort();
            };
        }
        co_await raw;
        if (arrival->nextSlice) arrival->nextSlice->stop();
        if (request.abort) {
            request.abort->closeConnection_ = nullptr;
            if (request.abort->aborted()) throw RequestAborted();
        }
        if (arrival->tooLarge || pastLimit(*reply, *arrival)) throw AnswerTooLargeException(request.answerLimit);

        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && !isTransportFailure(reply->error())) break;
        const QNetworkReply::NetworkError error = reply->error();
        if (error == QNetworkReply::SslHandshakeFailedError)
            throw SocketException(reply->errorString(), SocketException::Kind::handshake);
        if (request.file) {
            // Cut before the whole body went out, the upload cannot have been taken: it is sent
            // once more. Once it all went out, the service may hold it without having said so,
            // and another upload could store it twice: the failure is the caller's to tell.
            const bool whollySent = *sent >= uploadBody.size();
            if (!whollySent && attempt == 0) {
                Logger::debug(
                    QStringLiteral("Upload cut after %1 of %2 bytes, sent again").arg(*sent).arg(uploadBody.size()));
                continue;
            }
            throw SocketException(whollySent
                                      ? QStringLiteral("The connection to the service closed after the upload, "
                                                       "before the service confirmed it")
                                      : QStringLiteral("The connection to the service closed during the upload"));
        }
        throw SocketException(transportFailureText(*reply));
    }
    RestAnswer answer;
    answer.statusCode = status.toInt();
    while (reply->bytesAvailable() > 0) {
        appendAvailable(*reply, arrival->body);
        if (reply->bytesAvailable() > 0) co_await yieldToEventLoop();
    }
    answer.body = std::move(arrival->body);
    answer.contentType = reply->rawHeader("Content-Type");
    if (reply->hasRawHeader("Retry-After"))
        answer.retryAfter =
            readRetryAfter(reply->rawHeader("Retry-After"), reply->rawHeader("Date"), QDateTime::currentDateTimeUtc());
    co_return answer;
}

Task<RestAnswer> RestCall::expect(RestRequest request, int successStatus, bool keepBodyOnRefusal) {
    RestAnswer answer = co_await send(std::move(request));
    if (answer.statusCode != successStatus) {
        std::optional<QString> body;
        if (keepBodyOnRefusal) body = answer.text();
        throw BackStoreHttpException(answer.statusCode, body, answer.retryAfter);
    }
    co_return answer;
}

}  // namespace gridlark
