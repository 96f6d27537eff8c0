#pragma once
// What the home screen and every back store share: whether the service is reachable and who is
// signed in. The home screen writes both; the stores only ask whether they may call the service.
#include <memory>

namespace gridlark {

class CloudAccount;

class BackStoreGlobalState {
public:
    bool online = false;
    std::shared_ptr<CloudAccount> account;

    // Online, and an account whose session holds a token.
    bool available() const;
};

}  // namespace gridlark
