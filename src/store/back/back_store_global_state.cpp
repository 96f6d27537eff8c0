/*
 * Joins connectivity and the account's authorization into one yes or no.
 */
#include "store/back/back_store_global_state.h"

#include "store/back/impl/cloud/cloud_account.h"

namespace gridlark {

bool BackStoreGlobalState::available() const { return online && account && account->isAuthorized(); }

}  // namespace gridlark
