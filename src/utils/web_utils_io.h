#pragma once

namespace gridlark {

// Helpers that exist only for a browser build. The desktop variant has no operations; it is
// kept so that shared code can name one type on every platform.
class WebUtilsIO {};

WebUtilsIO getWebUtils();

}  // namespace gridlark
