#pragma once
// Strict readers of one member of a JSON object, for the records and answers whose members must
// have their type: an absent or null member reads as nothing, a member of another type is
// refused. Each record words its refusal itself (its own error type, its own name for the
// record): `refuse(key)` must throw.
#include "platform/json_fwd.h"

#include <QString>
#include <functional>
#include <optional>

namespace gridlark {

using JsonRefusal = std::function<void(const char* key)>;

// The member, or null when it is absent or JSON null.
const Json* jsonMember(const Json& object, const char* key);

std::optional<QString> jsonOptionalText(const Json& object, const char* key, const JsonRefusal& refuse);
QString jsonRequiredText(const Json& object, const char* key, const JsonRefusal& refuse);
std::optional<bool> jsonOptionalBool(const Json& object, const char* key, const JsonRefusal& refuse);
// A whole number that a 64-bit signed integer holds: a larger one is refused, never wrapped.
std::optional<qint64> jsonOptionalInt(const Json& object, const char* key, const JsonRefusal& refuse);
qint64 jsonRequiredInt(const Json& object, const char* key, const JsonRefusal& refuse);

}  // namespace gridlark
