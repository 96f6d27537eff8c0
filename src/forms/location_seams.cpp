/*
 * Holds the one shared set of seams, created on first use.
 */
#include "forms/location_seams.h"

namespace gridlark {

LocationSeams& locationSeams() {
    static LocationSeams seams;
    return seams;
}

}  // namespace gridlark
