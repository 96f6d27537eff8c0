#pragma once
// A sign-in dialog host for tests: it records what each opening asked for, lets the test play
// the user's part through the callbacks, and counts closings.
#include "store/back/impl/cloud/auth_dialog_host.h"

#include <vector>

namespace gridlark::test {

class ScriptedAuthDialog : public AuthDialogHost {
public:
    struct Opening {
        QPointer<QObject> context;
        AuthDialogParams params;
        std::shared_ptr<int> closings = std::make_shared<int>(0);
    };

    std::shared_ptr<AuthDialogHandle> open(QPointer<QObject> context, AuthDialogParams params) override {
        openings.push_back(Opening{context, std::move(params)});
        auto handle = std::make_shared<Handle>();
        handle->closings = openings.back().closings;
        handles_.push_back(handle);
        return handle;
    }

    std::vector<Opening> openings;

private:
    struct Handle : AuthDialogHandle {
        void close() override { ++*closings; }
        std::shared_ptr<int> closings;
    };
    // A shown dialog lives until the test ends.
    std::vector<std::shared_ptr<Handle>> handles_;
};

}  // namespace gridlark::test
