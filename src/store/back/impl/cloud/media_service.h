#pragma once
// The media requests of a spreadsheet: upload a file, download it (or its small image), read its
// record. Each carries the account's token and accepts one status only; a refusal throws
// BackStoreHttpException with the status and no body. Ids travel as whole numbers, so nothing
// but digits reaches a path; a negative id is refused before sending.
#include "platform/async.h"
#include "store/back/impl/cloud/media.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class CloudAccount;

class MediaService {
public:
    explicit MediaService(std::shared_ptr<CloudAccount> account);

    // The new media's id in decimal.
    Task<QString> uploadMedia(QByteArray bytes, qint64 spreadsheetId);
    // The body as received; format "thumbnail" asks for the small image.
    Task<QByteArray> downloadMedia(qint64 spreadsheetId, qint64 mediaId, std::optional<QString> format);
    Task<Media> getMedia(qint64 spreadsheetId, qint64 mediaId);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
