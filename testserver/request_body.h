#pragma once
// Request bodies that carry many rows, read without a tree of them: a tree of a large body's
// cells took tens of times the memory of its text, for as long as the request was handled.
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

namespace gridlark::server {

// An object whose "rows" member, when it is a list of rows of texts, is read straight into cells
// (null cells read as the empty text); every other member, and "rows" of another shape (so that
// its check says what is wrong), stays a tree in `rest`.
struct RowsObject {
    json rest = json::object();
    std::optional<std::vector<Cells>> rows;
};

// A body that is one such object. 400 when it is not a JSON object or its rows hold other values.
RowsObject readRowsBody(const std::string& body);

// A batch: {"operations": [objects]}, each operation read as a RowsObject. 400 when the body is
// not a JSON object, "operations" is missing or not a list of objects, or rows hold other values.
std::vector<RowsObject> readBatchBody(const std::string& body);

// Frees a request's body once it has been read: a large one is the most memory a write holds, and
// nothing needs it while the rows are stored. The request is the server's own object, handed to
// the handler as constant only.
void releaseBody(const httplib::Request& req);

}  // namespace gridlark::server
