/*
 * Converts the service's media record between JSON and Media, and gives a one-line text of it.
 * Reading goes through RecordReader, whose JsonTypeError passes to the caller, so a Media is
 * returned only once every member has been checked.
 */
#include "store/back/impl/cloud/media.h"

#include "platform/json.h"
#include "store/back/impl/cloud/record_reader.h"

namespace gridlark {

Media Media::fromJson(const Json& json) {
    const RecordReader reader(json, "media");
    Media media;
    media.id = reader.requiredInt("id");
    // requiredInt refuses null, so an absent or null size is sorted out first and leaves fileSize
    // empty.
    if (const Json* size = reader.find("fileSize"); size && !size->is_null())
        media.fileSize = reader.requiredInt("fileSize");
    media.spreadsheetId = reader.requiredInt("spreadsheetId");
    const auto uploadedAt = reader.optionalTime("uploadedAt", false);
    // fail() does not return, which makes the dereference below valid.
    if (!uploadedAt) reader.fail("uploadedAt", "a date-time text");
    media.uploadedAt = *uploadedAt;
    if (const Json* thumbnail = reader.find("thumbnail"); thumbnail && !thumbnail->is_null()) {
        if (!thumbnail->is_boolean()) reader.fail("thumbnail", "a boolean");
        media.thumbnail = thumbnail->get<bool>();
    }
    return media;
}

Json Media::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    // Written as null rather than left out; fromJson reads both as no size.
    json["fileSize"] = fileSize ? Json(*fileSize) : Json(nullptr);
    json["spreadsheetId"] = spreadsheetId;
    json["uploadedAt"] = timeToJson(uploadedAt);
    json["thumbnail"] = thumbnail;
    return json;
}

QString Media::toString() const {
    return QStringLiteral("Media{id: %1, size: %2, thumbnail: %3}")
        .arg(QString::number(id), fileSize ? QString::number(*fileSize) : QStringLiteral("null"),
             thumbnail ? QStringLiteral("true") : QStringLiteral("false"));
}

}  // namespace gridlark
