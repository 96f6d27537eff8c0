#pragma once
// The HTTP server with limits on what one client may hold: how long a request may take to arrive,
// how many connections one address may keep open, and how large a body may be before any of it is
// read. A slow or malformed request costs its own connection, never the workers of everyone else.
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gridlark::server {

// The balancers in front of the service whose X-Forwarded-For header is believed. Nobody's is by
// default: a client may send the header itself, naming whatever address it likes.
class TrustedProxies {
public:
    TrustedProxies() = default;
    // Numeric IPv4 or IPv6 addresses; throws std::invalid_argument for any other text.
    explicit TrustedProxies(const std::vector<std::string>& addresses);
    bool empty() const { return addresses_.empty(); }
    bool trusts(const std::string& address) const;
    // The address of the client of a request that came from `remote` with these X-Forwarded-For
    // values (as received, each a list separated by commas; every proxy appends the address it
    // was reached from). `remote` unless it is trusted; else the chain is read from its nearest
    // end, and the first address no trusted proxy has is the client: what lies beyond it was
    // written by that client, who may have written anything. A chain of trusted proxies only
    // gives its farthest; an entry that is no address, the trusted proxy that passed it on.
    std::string clientOf(const std::string& remote, const std::vector<std::string>& forwardedFor) const;

private:
    std::vector<std::array<unsigned char, 16>> addresses_;  // IPv4 ones as IPv6 maps them
};

struct ConnectionLimits {
    // The head of a request (request line and headers) must have arrived this long after its first
    // byte was awaited; its body gets as long again plus a second for every `minBytesPerSecond`.
    std::chrono::milliseconds headTime{10000};
    std::size_t minBytesPerSecond = 64 * 1024;
    // Connections one host may have open at once. A new one past them closes the host's oldest
    // idle connection, or is answered 429 and closed when every one is in a request.
    int perHost = 24;
    // Requests handled at once. A host that already has one handled may take another only while
    // a quarter of them stay free, so that a host without any is answered at once.
    int workers = 48;
    bool loopbackApart = false;  // tests only: see hostOf()
    // A trusted balancer stands for many clients: each of its connections counts as a host of
    // its own (the client a request comes from is only known once its head is read).
    TrustedProxies proxies;
};

// The host an address belongs to, as every limit counts it: all of loopback is this machine, an
// IPv4 address is one host, and an IPv6 address stands for its /64, the network one subscriber
// is given (its addresses are the subscriber's to pick). With `loopbackApart` (tests only), each
// loopback address counts as a host of its own, so that one machine can play several.
std::string hostOf(const std::string& address, bool loopbackApart = false);

// Whether the client of the request this thread handles has closed its connection: nobody will
// read the answer, and the work done for it can stop.
bool clientHasGoneAway();

// The connection of the request this thread handles closes once it is answered: the rest of its
// body was left unread and would be read as the next request.
void closeConnectionAfterAnswer(httplib::Response& res);

// Keeps `hold` until the request this thread handles has been answered and its body let go (or
// its connection failed): what a head check reserved for the body is given back then.
void holdUntilAnswered(std::shared_ptr<void> hold);

// The HTTP server. Connections are counted per host as they are accepted; between requests (and
// before the first) a connection waits in one poller, not on a worker, and goes to a worker only
// once its request has begun.
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits);
    ~GuardedServer() override;

    // The largest body a request may carry, by its method and path; the payload limit otherwise.
    // A larger one is refused (413) from its Content-Length before any of it is read.
    void setBodyLimit(std::function<std::size_t(const httplib::Request&)> limit) { bodyLimit_ = std::move(limit); }

    // What a request's head and path must pass before any of its body is read (who sends it, and
    // their right on what the path names), given the body's announced length: a refusal, its
    // status and JSON body, is answered at once and the connection closed with the body unread.
    struct HeadRefusal {
        int status = 0;
        std::string body;
        long long retryAfter = 0;  // seconds, sent as Retry-After when not 0
    };
    using HeadCheck = std::function<std::optional<HeadRefusal>(const httplib::Request&, std::size_t bodyLength)>;
    void setHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }

    // Serves HTTPS with this certificate (PEM, the chain after it) and private key (PEM); throws
    // when they cannot be read or do not belong together.
    void useTls(const std::string& certificateFile, const std::string& keyFile);

private:
    class Hub;
    struct Connection;
    enum class After { Keep, Drain, Close };

    bool process_and_close_socket(socket_t sock) override;
    HandlerResponse checkHead(const httplib::Request& req, httplib::Response& res);
    After serve(Connection& connection);

    ConnectionLimits limits_;
    std::function<std::size_t(const httplib::Request&)> bodyLimit_;
    HeadCheck headCheck_;
    void* tls_ = nullptr;  // the SSL_CTX of HTTPS, null for plain HTTP
    std::unique_ptr<Hub> hub_;
};

}  // namespace gridlark::server
