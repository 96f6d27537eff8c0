#pragma once
// What a picture or document field holds while a form or grid cell is edited.
#include <QByteArray>
#include <QString>
#include <optional>

namespace gridlark {

class CustomFileState {
public:
    CustomFileState() = default;
    CustomFileState(bool modified, std::optional<QString> value, std::optional<QByteArray> bytes = std::nullopt)
        : modified(modified), value(std::move(value)), bytes(std::move(bytes)) {}

    bool modified = false;            // the user changed the file
    std::optional<QString> value;     // the cell text: a media reference or a "_LOCAL_" name
    std::optional<QByteArray> bytes;  // the new content

    // Modified with bytes: a new file. Modified without bytes: the file was removed.
    bool isNewFile() const { return modified && bytes.has_value(); }
    bool isRemoved() const { return modified && !bytes.has_value(); }

    friend bool operator==(const CustomFileState&, const CustomFileState&) = default;
};

}  // namespace gridlark
