#pragma once
// A list asked from the service and shown on a page: the page shows progress while the call
// runs, then the list, or the failure's message (logged). A page that went meanwhile, or whose
// later request now owns the list, is not touched again. An action asked from the service by a
// page goes the same way (callService).
#include "platform/async.h"
#include "utils/user_error.h"

#include <QString>
#include <exception>
#include <functional>
#include <utility>

namespace gridlark {

template <typename List>
struct ServiceListLoad {
    // The call to the service.
    std::function<Task<List>()> fetch;
    // False once the page went or a later request owns the list.
    std::function<bool()> wanted;
    // The page shows (true) or stops showing (false) that the call runs.
    std::function<void(bool running)> progress;
    std::function<void(List list)> apply;
    std::function<void(QString message)> fail;
};

template <typename List>
Task<void> loadServiceList(ServiceListLoad<List> load) {
    load.progress(true);
    try {
        List list = co_await load.fetch();
        if (!load.wanted()) co_return;
        load.apply(std::move(list));
    } catch (...) {
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (!load.wanted()) co_return;
        load.fail(text);
    }
    load.progress(false);
}

// A page that asks the service for an action.
struct ServiceCallPage {
    // False once the page went.
    std::function<bool()> wanted;
    // The page shows (true) or stops showing (false) that the call runs, with the failure's
    // message (empty while the call runs) in place of its last one.
    std::function<void(bool running, QString failure)> show;
};

// The page shows that the call runs; when the call fails, the failure's message (logged) is shown
// and the page stops showing the call, unless it went meanwhile. True when the call succeeded,
// whether the page is still there or not: the caller shows the success.
template <typename Call>
Task<bool> callService(ServiceCallPage page, Call call) {
    page.show(true, QString());
    try {
        co_await call();
    } catch (...) {
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (page.wanted()) page.show(false, text);
        co_return false;
    }
    co_return true;
}

}  // namespace gridlark
