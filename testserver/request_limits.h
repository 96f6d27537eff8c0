#pragma once
// The HTTP server with limits on what one client may hold: how long a request may take to arrive,
// how many connections one address may keep open, and how large a body may be before any of it is
// read. A slow or malformed request costs its own connection, never the workers of everyone else.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace gridlark::server {

struct ConnectionLimits {
    // The head of a request (request line and headers) must have arrived this long after its first
    // byte was awaited; its body gets as long again plus a second for every `minBytesPerSecond`.
    std::chrono::milliseconds headTime{10000};
    std::size_t minBytesPerSecond = 64 * 1024;
    // Connections one address may have open at once; more are answered 429 and closed.
    int perAddress = 24;
};

// Whether the client of the request this thread handles has closed its connection: nobody will
// read the answer, and the work done for it can stop.
bool clientHasGoneAway();

// The connection of the request this thread handles closes once it is answered: the rest of its
// body was left unread and would be read as the next request.
void closeConnectionAfterAnswer(httplib::Response& res);

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits);

    // The largest body a request may carry, by its method and path; the payload limit otherwise.
    // A larger one is refused (413) from its Content-Length before any of it is read.
    void setBodyLimit(std::function<std::size_t(const httplib::Request&)> limit) { bodyLimit_ = std::move(limit); }

private:
    bool process_and_close_socket(socket_t sock) override;
    HandlerResponse checkHead(const httplib::Request& req, httplib::Response& res);

    ConnectionLimits limits_;
    std::function<std::size_t(const httplib::Request&)> bodyLimit_;
    std::mutex mutex_;
    std::map<std::string, int> open_;
};

}  // namespace gridlark::server
