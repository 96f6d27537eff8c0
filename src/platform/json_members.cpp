/*
 * Reads typed members on top of jsonMember, which treats absent and null alike. The required
 * readers call the optional ones and refuse an empty result, so a wrong type is refused in one
 * place.
 */
#include "platform/json_members.h"

#include "platform/json.h"

#include <limits>
#include <stdexcept>

namespace gridlark {

namespace {

// The refusal throws; should it not, the reader still never reads a member of the wrong type.
[[noreturn]] void refused(const JsonRefusal& refuse, const char* key) {
    refuse(key);
    throw std::logic_error(std::string("a JSON refusal returned for \"") + key + "\"");
}

bool isInt64(const Json& value) {
    // Unsigned values also count as integers for the library, so they are tested first:
    // 9223372036854775807 passes and 9223372036854775808 does not. A float is refused, even 3.0.
    if (value.is_number_unsigned()) return value.get<quint64>() <= quint64(std::numeric_limits<qint64>::max());
    return value.is_number_integer();
}

}  // namespace

const Json* jsonMember(const Json& object, const char* key) {
    // On a value that is not an object, find returns the end, so the member reads as absent.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // Points into the object: adding or erasing members can invalidate it, as ordered_json keeps
    // them in a vector.
    return &*it;
}

std::optional<QString> jsonOptionalText(const Json& object, const char* key, const JsonRefusal& refuse) {
    const Json* member = jsonMember(object, key);
    if (!member) return std::nullopt;
    if (!member->is_string()) refused(refuse, key);
    return QString::fromStdString(member->get_ref<const std::string&>());
}

QString jsonRequiredText(const Json& object, const char* key, const JsonRefusal& refuse) {
    std::optional<QString> text = jsonOptionalText(object, key, refuse);
    // Reached only for an absent or null member.
    if (!text) refused(refuse, key);
    return *text;
}

std::optional<bool> jsonOptionalBool(const Json& object, const char* key, const JsonRefusal& refuse) {
    const Json* member = jsonMember(object, key);
    if (!member) return std::nullopt;
    if (!member->is_boolean()) refused(refuse, key);
    return member->get<bool>();
}

std::optional<qint64> jsonOptionalInt(const Json& object, const char* key, const JsonRefusal& refuse) {
    const Json* member = jsonMember(object, key);
    if (!member) return std::nullopt;
    if (!isInt64(*member)) refused(refuse, key);
    return member->get<qint64>();
}

qint64 jsonRequiredInt(const Json& object, const char* key, const JsonRefusal& refuse) {
    std::optional<qint64> value = jsonOptionalInt(object, key, refuse);
    if (!value) refused(refuse, key);
    return *value;
}

}  // namespace gridlark
