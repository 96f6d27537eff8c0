#pragma once
// Posts the usage report with the account's token and reads the answer. Runs inside
// CloudBackStore::callService, so a refused token and network failures are handled there.
#include "platform/async.h"
#include "store/back/impl/cloud/metrics_request.h"

#include <memory>

namespace gridlark {

class CloudAccount;

class MetricsService {
public:
    explicit MetricsService(std::shared_ptr<CloudAccount> account);

    // Fails when the report is refused (BackStoreHttpException) or cannot be sent; every failure
    // is logged before it is rethrown.
    Task<MetricsResponse> sendMetrics(MetricsRequest request);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
