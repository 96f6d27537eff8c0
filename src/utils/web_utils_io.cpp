/*
 * Returns an empty helper object, as the class has no operations.
 */
#include "utils/web_utils_io.h"

namespace gridlark {

WebUtilsIO getWebUtils() { return {}; }

}  // namespace gridlark
