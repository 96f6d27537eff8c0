#pragma once
// Helpers that the form's files share (form.cpp, form_fields.cpp, form_references.cpp).
#include "forms/location_seams.h"
#include "model/sheet.h"

#include <QString>

namespace gridlark {

// The label of a column, or its code when it has none.
QString columnLabel(const PersistentColumnMap& columns, const QString& code);

// What a location field was built with: when any of it changes, the field is built anew (it
// then reloads its map), as the map reference, the row or the return counter changed.
QString signatureOf(const AnnotationFieldArgs& args);
QString signatureOf(const AnnotationReferenceFieldArgs& args);

}  // namespace gridlark
