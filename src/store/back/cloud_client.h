#pragma once
// What the screens use of the cloud client: the signed-in account and the sign-in dialog's host,
// the account and user services with their call frame, the open spreadsheet's client (versions,
// permissions, sheet jobs) and the records the service describes. Screens include this header,
// never one under impl/: the rest of the client (requests, sync, caches) is the store's own.
#include "store/back/impl/cloud/auth_dialog_host.h"
#include "store/back/impl/cloud/auth_service.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_back_store_manager.h"
#include "store/back/impl/cloud/cloud_stub.h"
#include "store/back/impl/cloud/cloud_user_service.h"
#include "store/back/impl/cloud/deep_link_handler.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/back/impl/cloud/sheet_data_service.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"
#include "store/back/impl/cloud/spreadsheet_permission_dto.h"
#include "store/back/impl/cloud/spreadsheet_version_dto.h"
#include "store/back/impl/cloud/user.h"
#include "store/back/impl/cloud/user_service.h"
