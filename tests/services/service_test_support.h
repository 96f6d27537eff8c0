#pragma once
// A live local service that answers each request with the answer the test set last, and keeps
// the raw request target (path and query as sent, before any decoding).
#include "cloud/cloud_test_support.h"

#include "errors/back_store_exceptions.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_back_store.h"

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace gridlark::test {

// Awaits a task and drops its result, so that operations of any result fit one table.
template <typename T>
Task<void> discard(Task<T> task) {
    co_await std::move(task);
}

class ServiceTest : public CloudTest {
protected:
    struct Script {
        std::mutex mutex;
        int status = 200;
        std::string body;
        std::vector<std::string> targets;
        std::string answerType = "application/json";
        size_t fileParts = 0;
        std::string fileContentType;
    };

    void SetUp() override {
        CloudTest::SetUp();
        global->online = true;
        global->account = account;
        // The handler holds the script itself: it may run while the fixture is being taken down.
        auto script = script_;
        LocalService* local = &service;
        auto handler = [script, local](const httplib::Request& req, httplib::Response& res) {
            local->record(req);
            std::lock_guard lock(script->mutex);
            script->targets.push_back(req.target);
            script->fileParts = req.files.size();
            script->fileContentType = req.has_file("file") ? req.get_file_value("file").content_type : std::string();
            res.status = script->status;
            if (!script->body.empty()) res.set_content(script->body, script->answerType);
        };
        service.handleAll(handler);
    }

    // The answer of every following request.
    void answer(int status, std::string body = {}) {
        std::lock_guard lock(script_->mutex);
        script_->status = status;
        script_->body = std::move(body);
    }

    // The one request received since the last call; fails the test when there is not exactly one.
    ReceivedRequest onlyRequest() {
        const auto all = service.received();
        EXPECT_EQ(all.size(), seen_ + 1);
        if (all.size() <= seen_) return {};
        seen_ = all.size();
        return all.back();
    }
    std::string lastTarget() {
        std::lock_guard lock(script_->mutex);
        return script_->targets.empty() ? std::string() : script_->targets.back();
    }
    size_t requestCount() { return service.received().size(); }
    // The number of file parts of the last request, and the type of its "file" part.
    std::pair<size_t, std::string> lastFileParts() {
        std::lock_guard lock(script_->mutex);
        return {script_->fileParts, script_->fileContentType};
    }
    // The content type of every following answer.
    void answerWithType(std::string type) {
        std::lock_guard lock(script_->mutex);
        script_->answerType = std::move(type);
    }

    // Runs the task and answers the HTTP status it was refused with (0 when it succeeded, -1 for
    // a failure of another kind); a refusal must keep the answer's body.
    template <typename T>
    int refusedStatus(Task<T> task, const std::string& expectedBody) {
        try {
            waitTask(std::move(task));
            return 0;
        } catch (const BackStoreHttpException& e) {
            EXPECT_EQ(e.body, QString::fromStdString(expectedBody));
            return e.statusCode;
        } catch (...) {
            return -1;
        }
    }

    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    CloudBackStore store{global};

private:
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    size_t seen_ = 0;
};

}  // namespace gridlark::test
