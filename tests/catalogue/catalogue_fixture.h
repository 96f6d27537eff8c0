#pragma once
// A local service that answers every request of a test with one status and body, recording each
// request with its raw target (path and query as sent) and the type of its file part.
#include "cloud/cloud_test_support.h"

#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_back_store.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gridlark::test {

// A spreadsheet as the service describes it, every member present.
inline const std::string kFullSpreadsheet =
    R"({"id":7,"name":"Budget","description":"Money","language":"fr",)"
    R"("ownerUsername":"ann","ownerUserMail":"ann@example.com",)"
    R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-02T11:12:13.456Z",)"
    R"("sheets":[{"id":70,"name":"_METADATAS","orderIndex":0,"updatedAt":"2024-03-02T11:12:13"},)"
    R"({"id":71,"name":"Costs","orderIndex":1}],)"
    R"("userPermission":"OWNER","isPublic":true,"appVersion":"1.2"})";

struct SentRequest {
    ReceivedRequest request;
    std::string target;
    std::string fileContentType;
};

class CatalogueTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        global->online = true;
        global->account = account;
    }
    void TearDown() override {
        local_.reset();
        CloudTest::TearDown();
    }

    // Replaces the service the client talks to by one that answers everything this way.
    void serve(int status, std::string body, std::string contentType = "application/json") {
        local_.reset();
        sent_ = std::make_shared<Sent>();
        local_ = std::make_unique<LocalService>();
        auto handler = [service = local_.get(), sent = sent_, status, body, contentType](const httplib::Request& req,
                                                                                         httplib::Response& res) {
            service->record(req);
            {
                std::lock_guard lock(sent->mutex);
                sent->targets.push_back(req.target);
                sent->fileTypes.push_back(req.has_file("file") ? req.get_file_value("file").content_type
                                                               : std::string());
            }
            res.status = status;
            res.set_content(body, contentType);
        };
        local_->handleAll(handler);
        Preferences::setString(UrlService::kAddressSetting, local_->origin());
        UrlService::_instance().resetForTests();
        Logger::clearForTests();
        home.exceptions.clear();
        home.signinRequired.clear();
    }

    std::vector<SentRequest> sent() {
        std::vector<SentRequest> result;
        const auto received = local_->received();
        std::lock_guard lock(sent_->mutex);
        for (size_t i = 0; i < received.size(); ++i)
            result.push_back({received[i], sent_->targets[i], sent_->fileTypes[i]});
        return result;
    }

    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    CloudBackStore store{global};

private:
    struct Sent {
        std::mutex mutex;
        std::vector<std::string> targets;
        std::vector<std::string> fileTypes;
    };
    std::shared_ptr<Sent> sent_;
    std::unique_ptr<LocalService> local_;
};

}  // namespace gridlark::test
