#pragma once
// A real HTTP server on a free loopback port, run on its own thread for one test. Each test
// installs the answers it needs; every request received is recorded.
#include <httplib.h>

#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gridlark::test {

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::multimap<std::string, std::string> params;
    std::string body;
    std::string fileName;  // the part named "file" of a multipart body
    std::string fileContent;

    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class LocalService {
public:
    LocalService() {
        // One request per connection: a client's idle kept-alive connection would hold stop() back.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop has started would be lost and join() would never return.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalService() {
        release();
        server_.stop();
        thread_.join();
    }

    httplib::Server& server() { return server_; }

    // Handlers call this first, once the request (body and file parts included) is read.
    void record(const httplib::Request& req) {
        ReceivedRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        r.body = req.body;
        if (req.has_file("file")) {
            const auto file = req.get_file_value("file");
            r.fileName = file.filename;
            r.fileContent = file.content;
        }
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(r));
    }
    int port() const { return port_; }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

    // Every request, whatever its method and path, goes to the handler.
    void handleAll(const httplib::Server::Handler& handler) {
        const char* any = R"(/.*)";
        server_.Get(any, handler);
        server_.Post(any, handler);
        server_.Put(any, handler);
        server_.Delete(any, handler);
    }
    // Every path answers with this status, body and content type.
    void answerAll(int status, std::string body = {}, std::string contentType = "application/json") {
        handleAll([this, status, body, contentType](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = status;
            res.set_content(body, contentType);
        });
    }
    // Every request waits, unanswered, until release() (called at the end of the test at last).
    void holdAll() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return isReleased_; });
            res.status = 200;
        };
        server_.Get(R"(/.*)", handler);
        server_.Post(R"(/.*)", handler);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            isReleased_ = true;
        }
        released_.notify_all();
    }

    std::vector<ReceivedRequest> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool isReleased_ = false;
    std::vector<ReceivedRequest> received_;
};

// A port on which nothing listens (bound, then released).
inline int closedLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace gridlark::test
