#include "request_limits.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace gridlark::server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set while a request is handled when its connection must close once answered: a refused body
// is still on its way and would be read as the next request.
thread_local bool closeAfterAnswer = false;
// The connection whose request this thread handles, -1 between requests.
thread_local int handledConnection = -1;
// Set once an answer is ready when a body will follow its head: the head is then held and goes
// out with the body's first bytes, one send for both.
thread_local bool bodyFollowsHead = false;
// What the request this thread handles keeps until it is done (holdUntilAnswered).
thread_local std::vector<std::shared_ptr<void>> requestHolds;

// The client has closed its end of the connection (or the connection failed). Only the end of the
// stream counts: bytes it sent before, a request or the next one, may wait unread.
bool limitsClientGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string addressOf(int fd, bool peer, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = -1;
    if (got != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        port = ntohs(in.sin6_port);
    }
    return text;
}

// Waits until the socket is ready for `events`, at most `wait`; gives up early when the server
// stops, so that a stop never waits for an idle or slow client.
bool waitFor(int fd, short events, milliseconds wait, const std::atomic<socket_t>& listening) {
    const auto until = Clock::now() + wait;
    while (listening != INVALID_SOCKET) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, int(std::min<long long>(left, 200)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// Waits, within `wait`, for what an OpenSSL call that returned `result` is missing: true when
// the call is worth making again.
bool waitForTls(SSL* ssl, int fd, int result, milliseconds wait, const std::atomic<socket_t>& listening) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return waitFor(fd, POLLIN, wait, listening);
    case SSL_ERROR_WANT_WRITE: return waitFor(fd, POLLOUT, wait, listening);
    default: return false;
    }
}

// One request's reading and writing on a connection, in clear or through its TLS session.
// Reading ends when the request has taken longer than its allowance: the head's time, plus a
// second for every `minBytesPerSecond` bytes received, so that a large body on a slow line still
// arrives and a trickle does not hold a worker.
class GuardedStream final : public httplib::Stream {
public:
    // The two ends of a connection, read once for all its requests.
    struct Ends {
        std::string remote, local;
        int remotePort = -1, localPort = -1;
    };

    // `early`: bytes of this request read with the one before it; what this request leaves unread
    // goes back there.
    GuardedStream(int fd, SSL* ssl, const Ends& ends, const ConnectionLimits& limits, milliseconds idle,
                  milliseconds writeTimeout, const std::atomic<socket_t>& listening, std::string& early)
        : fd_(fd),
          ssl_(ssl),
          ends_(ends),
          limits_(limits),
          idle_(idle),
          writeTimeout_(writeTimeout),
          listening_(listening),
          early_(early),
          start_(Clock::now()) {
        end_ = std::min(early.size(), sizeof buffer_);
        std::memcpy(buffer_, early.data(), end_);
        early.erase(0, end_);
    }
    ~GuardedStream() override { early_.insert(0, buffer_ + head_, end_ - head_); }

    bool is_readable() const override {
        return head_ < end_ || (ssl_ && SSL_pending(ssl_) > 0) || waitFor(fd_, POLLIN, readWait(), listening_);
    }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeout_, listening_); }

    ssize_t read(char* ptr, size_t size) override {
        if (head_ == end_) {
            // Large reads go straight to the caller; the small ones of the head through the buffer.
            const bool direct = size >= sizeof buffer_;
            const ssize_t n = ssl_ ? receiveTls(direct ? ptr : buffer_, direct ? size : sizeof buffer_)
                                   : receive(direct ? ptr : buffer_, direct ? size : sizeof buffer_);
            if (n <= 0) return n;
            received_ += std::size_t(n);
            if (direct) return n;
            head_ = 0;
            end_ = std::size_t(n);
        }
        const std::size_t taken = std::min(size, end_ - head_);
        std::memcpy(ptr, buffer_ + head_, taken);
        head_ += taken;
        return ssize_t(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (bodyFollowsHead) {
            bodyFollowsHead = false;
            held_.assign(ptr, size);
            return ssize_t(size);
        }
        if (ssl_) {
            // Records of their own: the head, then the body.
            if (!flushHeld()) return -1;
            return sendTls(ptr, size);
        }
        if (!held_.empty()) {
            // The held head, then as much of this as the socket takes at once.
            iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<char*>(ptr), size}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            const ssize_t n = sendWaiting([&](int flags) { return ::sendmsg(fd_, &message, flags); });
            if (n < 0) return n;
            const std::size_t sent = std::size_t(n);
            if (sent > held_.size()) {
                const std::size_t head = held_.size();
                held_.clear();
                return ssize_t(sent - head);
            }
            held_.erase(0, sent);
            if (!flushHeld()) return -1;
            return write(ptr, size);
        }
        return sendWaiting([&](int flags) { return ::send(fd_, ptr, size, flags); });
    }

    // Sends a head still held (its body never came); false when the connection failed.
    bool flushHeld() {
        while (!held_.empty()) {
            const ssize_t n =
                ssl_ ? sendTls(held_.data(), held_.size())
                     : sendWaiting([&](int flags) { return ::send(fd_, held_.data(), held_.size(), flags); });
            if (n <= 0) return false;
            held_.erase(0, std::size_t(n));
        }
        return true;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = ends_.remote;
        port = ends_.remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = ends_.local;
        port = ends_.localPort;
    }
    socket_t socket() const override { return fd_; }

    // A read ran out of time: whatever was answered, the rest of the connection is not to be read.
    bool cutShort() const { return cutShort_; }

private:
    ssize_t receive(char* into, std::size_t size) {
        // What has already come is taken without a wait, as long as the request is within its
        // time; only a read that finds nothing waits, and never past that time.
        const milliseconds wait = readWait();
        ssize_t n = -1;
        if (wait.count() > 0) {
            do n = ::recv(fd_, into, size, MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
        }
        if (n < 0 && (wait.count() <= 0 || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd_, POLLIN, wait, listening_)) {
                cutShort_ = true;
                return -1;
            }
            do n = ::recv(fd_, into, size, 0);
            while (n < 0 && errno == EINTR);
        }
        return n;
    }

    // The socket of a TLS connection does not block: each call that finds nothing waits for its
    // socket within the request's time.
    ssize_t receiveTls(char* into, std::size_t size) {
        for (;;) {
            const milliseconds wait = readWait();
            if (wait.count() <= 0) {
                cutShort_ = true;
                return -1;
            }
            ERR_clear_error();
            const int n = SSL_read(ssl_, into, int(std::min<std::size_t>(size, INT_MAX)));
            if (n > 0) return n;
            if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
            if (!waitForTls(ssl_, fd_, n, wait, listening_)) {
                cutShort_ = true;
                return -1;
            }
        }
    }

    ssize_t sendTls(const char* from, std::size_t size) {
        for (;;) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, from, int(std::min<std::size_t>(size, INT_MAX)));
            if (n > 0) return n;
            if (!waitForTls(ssl_, fd_, n, writeTimeout_, listening_)) return -1;
        }
    }

    // A send that the socket takes at once costs no wait; one it cannot take yet waits for room
    // within the write time-out (and gives up when the server stops).
    template <typename Send>
    ssize_t sendWaiting(Send&& send) {
        for (;;) {
            const ssize_t n = send(MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
            if (!is_writable()) return -1;
        }
    }

    milliseconds readWait() const {
        const auto allowed =
            limits_.headTime + std::chrono::seconds(received_ / std::max<std::size_t>(limits_.minBytesPerSecond, 1));
        const auto left = std::chrono::duration_cast<milliseconds>(start_ + allowed - Clock::now());
        return std::min(left, idle_);
    }

    int fd_;
    SSL* ssl_;
    const Ends& ends_;
    const ConnectionLimits& limits_;
    milliseconds idle_, writeTimeout_;
    const std::atomic<socket_t>& listening_;
    std::string& early_;
    Clock::time_point start_;
    std::size_t received_ = 0;
    char buffer_[16384];
    std::size_t head_ = 0, end_ = 0;
    bool cutShort_ = false;
    std::string held_;
};

std::optional<std::string> trimmedDigits(std::string text) {
    const auto first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, last - first + 1);
    // Nineteen digits hold every length a request can have; more cannot be one.
    if (text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return text;
}

// The library's accepting loop hands each connection to its task queue: this one admits it there
// and then (hub), and the library's shutdown of the queue stops the hub.
class AdmittingQueue final : public httplib::TaskQueue {
public:
    explicit AdmittingQueue(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}
    void enqueue(std::function<void()> admit) override { admit(); }
    void shutdown() override { onShutdown_(); }

private:
    std::function<void()> onShutdown_;
};

}  // namespace

// ---- connections, the poller and the workers ------------------------------------------------

struct GuardedServer::Connection {
    enum class State { Idle, Ready, Busy, Closing };
    std::uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    bool secured = false;  // its TLS handshake is done
    std::string host;      // empty for a connection being closed, which no host counts
    std::string remote, local;
    int remotePort = -1, localPort = -1;
    State state = State::Idle;
    Clock::time_point idleSince, deadline;
    std::size_t requestsLeft = 1;
    std::string early;  // bytes of the next request, read with the last one
};

// Every open connection, by host. An idle connection (between requests, or before its first)
// waits in one poller on which the free workers wait; once its request begins, the worker that
// finds it takes it for that request, or leaves it ready for the next free one when its host
// already has its share of the workers.
class GuardedServer::Hub {
public:
    explicit Hub(GuardedServer& server) : server_(server) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        // The database, media files, renderers and the listening socket keep some descriptors.
        const long long usable =
            files.rlim_cur == RLIM_INFINITY ? (1 << 20) : std::max<long long>(256, (long long)files.rlim_cur - 256);
        maxOpen_ = int(std::min<long long>(4096, usable * 3 / 4));
        maxClosing_ = int(std::min<long long>(1024, usable / 4));
    }
    ~Hub() { stop(); }

    void start() {
        std::lock_guard guard(mutex_);
        if (running_) return;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot watch connections");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
        running_ = true;
        stopping_ = false;
        for (int i = 0; i < std::max(2, server_.limits_.workers); ++i) workers_.emplace_back([this] { work(); });
    }

    void stop() {
        {
            std::lock_guard guard(mutex_);
            if (!running_) return;
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        for (auto& worker : workers_) worker.join();
        workers_.clear();
        std::lock_guard guard(mutex_);
        std::vector<Connection*> all;
        for (auto& [id, connection] : connections_) all.push_back(connection.get());
        for (Connection* connection : all) close(*connection);
        ready_.clear();
        ::close(epoll_);
        ::close(wake_);
        epoll_ = wake_ = -1;
        running_ = false;
    }

    // On the accepting thread: counts the connection to its host before any worker sees it.
    void admit(int fd) {
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->remote = addressOf(fd, true, connection->remotePort);
        connection->local = addressOf(fd, false, connection->localPort);
        connection->host = server_.limits_.proxies.trusts(connection->remote)
                               ? "proxy " + connection->remote + " " + std::to_string(connection->remotePort)
                               : hostOf(connection->remote, server_.limits_.loopbackApart);
        std::lock_guard guard(mutex_);
        if (!running_ || stopping_) {
            ::close(fd);
            return;
        }
        // A host at its share makes room by closing its oldest idle connection (its client opens
        // another when it needs one); with every one in a request, the new one is refused.
        if (auto host = hosts_.find(connection->host);
            host != hosts_.end() && host->second.open >= server_.limits_.perHost) {
            Connection* victim = oldestIdle(&host->second);
            if (!victim) return refuse(fd);
            close(*victim);
        }
        if (open_ >= maxOpen_) {
            Connection* victim = oldestIdle(nullptr);
            if (!victim) return refuse(fd);
            close(*victim);
        }
        if (server_.tls_) {
            connection->ssl = SSL_new(static_cast<SSL_CTX*>(server_.tls_));
            if (!connection->ssl) {
                ::close(fd);
                return;
            }
            SSL_set_fd(connection->ssl, fd);
            SSL_set_accept_state(connection->ssl);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        const auto now = Clock::now();
        connection->id = nextId_++;
        connection->idleSince = now;
        // A new connection gets the head's time to start its request.
        connection->deadline = now + server_.limits_.headTime;
        connection->requestsLeft = std::max<std::size_t>(1, server_.keep_alive_max_count_);
        Host& host = hosts_[connection->host];
        ++host.open;
        host.members.push_back(connection.get());
        ++open_;
        Connection& added = *connection;
        connections_.emplace(added.id, std::move(connection));
        arm(added, EPOLL_CTL_ADD);
    }

private:
    struct Host {
        int open = 0;
        int busy = 0;
        std::vector<Connection*> members;
    };

    // Each worker waits on the poller itself and serves the request whose connection it finds
    // ready: one wake per request, as a worker waiting on its own connection would have.
    void work() {
        for (;;) {
            Connection* connection = nullptr;
            {
                std::lock_guard guard(mutex_);
                if (stopping_) return;
                // A request left to others while this host had its share may take a worker now.
                connection = takeReady();
                if (connection) markBusy(*connection);
            }
            if (!connection) {
                epoll_event event{};
                const int n = ::epoll_wait(epoll_, &event, 1, 500);
                std::lock_guard guard(mutex_);
                if (stopping_) return;
                sweep();
                if (n <= 0 || event.data.u64 == 0) continue;
                const auto found = connections_.find(event.data.u64);
                if (found == connections_.end()) continue;
                Connection& ready = *found->second;
                if (ready.state == Connection::State::Closing) {
                    drain(ready);
                    continue;
                }
                if (ready.state != Connection::State::Idle) continue;
                // Its request has begun (or its client has gone, which serving finds at once).
                if (!mayTake(ready)) {
                    ready.state = Connection::State::Ready;
                    ready_.push_back(&ready);
                    continue;
                }
                connection = &ready;
                // Taken in the same hold of the lock: nothing closes a busy connection but its worker.
                markBusy(*connection);
            }
            After after = After::Close;
            try {
                after = server_.serve(*connection);
            } catch (...) {
                after = After::Close;
            }
            std::lock_guard guard(mutex_);
            --busy_;
            --hosts_[connection->host].busy;
            finish(*connection, after);
        }
    }

    void markBusy(Connection& connection) {
        ++hosts_[connection.host].busy;
        ++busy_;
        connection.state = Connection::State::Busy;
    }

    // Closes the connections idle or closing past their time, every quarter of a second. An idle
    // one whose request has begun to arrive is no longer idle, however late its first byte came:
    // the worker woken for it (perhaps this one, which sweeps before serving) takes it, under the
    // request's own limits. Closed here, the request would be lost unread and the connection
    // reset under a client that had every reason to think it open.
    void sweep() {
        const auto now = Clock::now();
        if (now < sweepAt_) return;
        sweepAt_ = now + milliseconds(250);
        std::vector<Connection*> expired;
        for (auto& [id, connection] : connections_)
            if ((connection->state == Connection::State::Idle || connection->state == Connection::State::Closing) &&
                connection->deadline <= now)
                expired.push_back(connection.get());
        for (Connection* connection : expired) {
            // Looked at just before closing, so that a request has the least time to slip in between.
            if (connection->state == Connection::State::Idle && requestBegun(*connection)) continue;
            close(*connection);
        }
    }

    static bool requestBegun(const Connection& connection) {
        char byte = 0;
        return ::recv(connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    // Whether a free worker may take a request of this connection's host: always when the host
    // has none being handled, else as long as a quarter of the workers stay free.
    bool mayTake(const Connection& connection) {
        const int workers = std::max(2, server_.limits_.workers);
        const int reserve = std::max(1, workers / 4);
        return hosts_[connection.host].busy == 0 || workers - busy_ - 1 >= reserve;
    }

    // The first connection left ready that a free worker may now take.
    Connection* takeReady() {
        for (auto it = ready_.begin(); it != ready_.end(); ++it) {
            if (!mayTake(**it)) continue;
            Connection* connection = *it;
            ready_.erase(it);
            return connection;
        }
        return nullptr;
    }

    void finish(Connection& connection, After after) {
        if (stopping_ || after == After::Close) return close(connection);
        if (after == After::Drain) return closeLater(connection);
        const auto now = Clock::now();
        connection.state = Connection::State::Idle;
        connection.idleSince = now;
        connection.deadline = now + std::chrono::seconds(server_.keep_alive_timeout_sec_);
        if (!connection.early.empty() || (connection.ssl && SSL_pending(connection.ssl) > 0)) {
            // The next request is already here.
            connection.state = Connection::State::Ready;
            ready_.push_back(&connection);
            return;
        }
        arm(connection, EPOLL_CTL_MOD);
    }

    // The connection to close to make room, of the host (or of any host): one its client has
    // closed, else the one idle the longest. One with a byte of a request waiting is not idle, but
    // one whose client closed after sending its request (left ready for a worker, or its next
    // request read already) has nobody to answer: it goes first.
    Connection* oldestIdle(const Host* host) {
        Connection* oldest = nullptr;
        auto consider = [&](Connection* connection) {
            if (connection->state == Connection::State::Busy || connection->state == Connection::State::Closing)
                return false;
            if (limitsClientGone(connection->fd)) {
                oldest = connection;
                return true;
            }
            if (!connection->early.empty()) return false;
            char byte = 0;
            const ssize_t waiting = ::recv(connection->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (waiting == 0) {
                oldest = connection;
                return true;
            }
            if (waiting > 0 || connection->state != Connection::State::Idle) return false;
            if (!oldest || connection->idleSince < oldest->idleSince) oldest = connection;
            return false;
        };
        if (host) {
            for (Connection* connection : host->members)
                if (consider(connection)) break;
        } else {
            for (auto& [id, connection] : connections_)
                if (consider(connection.get())) break;
        }
        return oldest;
    }

    void arm(Connection& connection, int operation) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.u64 = connection.id;
        ::epoll_ctl(epoll_, operation, connection.fd, &event);
    }

    // Stops counting the connection to its host.
    void release(Connection& connection) {
        if (connection.state == Connection::State::Closing) {
            --closing_;
            return;
        }
        const auto host = hosts_.find(connection.host);
        if (host != hosts_.end()) {
            auto& members = host->second.members;
            members.erase(std::remove(members.begin(), members.end(), &connection), members.end());
            if (--host->second.open <= 0 && host->second.busy <= 0) hosts_.erase(host);
        }
        --open_;
    }

    void close(Connection& connection) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
        if (connection.ssl) {
            if (connection.secured && connection.state != Connection::State::Closing) {
                ERR_clear_error();
                SSL_shutdown(connection.ssl);
            }
            SSL_free(connection.ssl);
        }
        ::close(connection.fd);
        if (connection.state == Connection::State::Ready)
            ready_.erase(std::remove(ready_.begin(), ready_.end(), &connection), ready_.end());
        release(connection);
        connections_.erase(connection.id);
    }

    // A connection whose client may still be sending what was refused: its answer is out, and
    // what comes is read away for a moment before it closes, so that the closing does not reset
    // the connection under the answer.
    void closeLater(Connection& connection) {
        if (closing_ >= maxClosing_) return close(connection);
        release(connection);
        connection.state = Connection::State::Closing;
        connection.host.clear();
        if (connection.ssl) {
            SSL_free(connection.ssl);
            connection.ssl = nullptr;
        }
        ::shutdown(connection.fd, SHUT_WR);
        connection.deadline = Clock::now() + std::chrono::seconds(2);
        ++closing_;
        arm(connection, EPOLL_CTL_MOD);
    }

    void refuse(int fd) {
        static const std::string body = R"({"message":"too many connections from one host"})";
        static const std::string answer =
            "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\nRetry-After: 1\r\n\r\n" + body;
        // A fresh connection's send buffer takes the whole answer at once; nothing here waits.
        [[maybe_unused]] const auto sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (closing_ >= maxClosing_) {
            ::close(fd);
            return;
        }
        ::shutdown(fd, SHUT_WR);
        auto connection = std::make_unique<Connection>();
        connection->id = nextId_++;
        connection->fd = fd;
        connection->state = Connection::State::Closing;
        connection->deadline = Clock::now() + std::chrono::seconds(2);
        ++closing_;
        Connection& added = *connection;
        connections_.emplace(added.id, std::move(connection));
        arm(added, EPOLL_CTL_ADD);
    }

    void drain(Connection& connection) {
        char sink[16384];
        for (int round = 0; round < 64; ++round) {
            const ssize_t n = ::recv(connection.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return close(connection);
        }
        arm(connection, EPOLL_CTL_MOD);
    }

    GuardedServer& server_;
    int maxOpen_ = 1024, maxClosing_ = 256;
    int epoll_ = -1, wake_ = -1;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<std::string, Host> hosts_;
    std::deque<Connection*> ready_;
    int open_ = 0, closing_ = 0, busy_ = 0;
    std::uint64_t nextId_ = 1;
    bool running_ = false, stopping_ = false;
    Clock::time_point sweepAt_;
    std::vector<std::thread> workers_;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits), hub_(std::make_unique<Hub>(*this)) {
    new_task_queue = [this] {
        hub_->start();
        return new AdmittingQueue([this] { hub_->stop(); });
    };
    set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return checkHead(req, res); });
    // Called as the answer's head is about to be written: every byte of a head is read by the
    // client, so it carries only what HTTP/1.1 and the client use. A kept connection is the rule
    // of HTTP/1.1 and needs no header; "Connection: close" still says when it ends. A client of
    // HTTP/1.0 keeps the library's headers.
    set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.version == "HTTP/1.1") res.headers.erase("Keep-Alive");
        // An answer without content has no length to tell.
        if (res.status == 204) res.headers.erase("Content-Length");
        bodyFollowsHead = req.method != "HEAD" && !res.body.empty();
    });
}

httplib::Server::HandlerResponse GuardedServer::checkHead(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int status, const char* message) {
        res.status = status;
        res.set_content(std::string(R"({"message":")") + message + "\"}", "application/json");
        res.set_header("Connection", "close");
        closeAfterAnswer = true;
        return HandlerResponse::Handled;
    };
    // A body whose size is not told up front could grow without end: every body states its length.
    if (req.has_header("Transfer-Encoding")) return refuse(411, "a body needs a Content-Length");
    const auto count = req.get_header_value_count("Content-Length");
    if (count == 0) {
        if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
            return refuse(411, "a body needs a Content-Length");
        return HandlerResponse::Unhandled;
    }
    // The library unpacks a compressed body as it reads it, past every limit, which counts only
    // what is sent: a few kilobytes could become gigabytes. Our client never compresses what it
    // sends, so a body comes as it is.
    for (std::size_t i = 0, n = req.get_header_value_count("Content-Encoding"); i < n; ++i) {
        const std::string coding = req.get_header_value("Content-Encoding", i);
        if (!(coding.size() == 8 && std::equal(coding.begin(), coding.end(), "identity", [](char a, char b) {
                  return std::tolower(static_cast<unsigned char>(a)) == b;
              })))
            return refuse(415, "a compressed body is not accepted");
    }
    std::optional<unsigned long long> length;
    for (std::size_t i = 0; i < count; ++i) {
        const auto digits = trimmedDigits(req.get_header_value("Content-Length", i));
        if (!digits) return refuse(400, "Content-Length is not a length");
        const auto value = std::stoull(*digits);
        if (length && *length != value) return refuse(400, "Content-Length is given twice with different values");
        length = value;
    }
    const std::size_t limit = bodyLimit_ ? std::min(bodyLimit_(req), payload_max_length_) : payload_max_length_;
    if (*length > limit) return refuse(413, "the body is too large");
    if (headCheck_)
        if (const auto refusal = headCheck_(req, std::size_t(*length))) {
            res.status = refusal->status;
            res.set_content(refusal->body, "application/json; charset=utf-8");
            if (refusal->retryAfter > 0) res.set_header("Retry-After", std::to_string(refusal->retryAfter));
            res.set_header("Connection", "close");
            closeAfterAnswer = true;
            return HandlerResponse::Handled;
        }
    return HandlerResponse::Unhandled;
}

namespace {

// An address as IPv6 bytes, IPv4 ones mapped; nullopt for a text that is no numeric address.
std::optional<std::array<unsigned char, 16>> proxyAddressBytes(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    std::memcpy(bytes.data(), v6.s6_addr, 16);
    return bytes;
}

std::string proxyTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
        const auto bytes = proxyAddressBytes(address);
        if (!bytes) throw std::invalid_argument("not a numeric IP address: " + address);
        addresses_.push_back(*bytes);
    }
}

bool TrustedProxies::trusts(const std::string& address) const {
    if (addresses_.empty()) return false;
    const auto bytes = proxyAddressBytes(address);
    return bytes && std::find(addresses_.begin(), addresses_.end(), *bytes) != addresses_.end();
}

std::string TrustedProxies::clientOf(const std::string& remote, const std::vector<std::string>& forwardedFor) const {
    if (!trusts(remote)) return remote;
    std::vector<std::string> chain;
    for (const auto& value : forwardedFor)
        for (std::size_t start = 0; start <= value.size();) {
            const auto comma = std::min(value.find(',', start), value.size());
            chain.push_back(proxyTrimmed(std::string_view(value).substr(start, comma - start)));
            start = comma + 1;
        }
    std::string client = remote;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!proxyAddressBytes(*it)) break;
        client = *it;
        if (!trusts(client)) break;
    }
    return client;
}

std::string hostOf(const std::string& address, bool loopbackApart) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) == 127 && !loopbackApart) return "loopback";
        return address;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return loopbackApart ? address : "loopback";
    // An IPv4 client of a socket that takes both families.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        return hostOf(text, loopbackApart);
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

void closeConnectionAfterAnswer(httplib::Response& res) {
    res.set_header("Connection", "close");
    closeAfterAnswer = true;
}

void holdUntilAnswered(std::shared_ptr<void> hold) { requestHolds.push_back(std::move(hold)); }

bool clientHasGoneAway() {
    if (handledConnection < 0) return false;
    return limitsClientGone(handledConnection);
}

GuardedServer::~GuardedServer() {
    hub_.reset();
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void GuardedServer::useTls(const std::string& certificateFile, const std::string& keyFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) throw std::runtime_error("TLS is not available");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        SSL_CTX_free(context);
        ERR_clear_error();
        throw std::runtime_error("cannot serve HTTPS with the certificate " + certificateFile + " and the key " +
                                 keyFile);
    }
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
    tls_ = context;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    hub_->admit(sock);
    return true;
}

// One request of the connection, on a worker.
GuardedServer::After GuardedServer::serve(Connection& connection) {
    auto span = [](time_t seconds, time_t micros) {
        return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(seconds) +
                                                        std::chrono::microseconds(micros));
    };
    const milliseconds idle = span(read_timeout_sec_, read_timeout_usec_),
                       writeTimeout = span(write_timeout_sec_, write_timeout_usec_);
    if (connection.ssl && !connection.secured) {
        // The handshake has the head's time, as a request does.
        const auto until = Clock::now() + limits_.headTime;
        for (;;) {
            ERR_clear_error();
            const int result = SSL_do_handshake(connection.ssl);
            if (result == 1) break;
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() <= 0 || !waitForTls(connection.ssl, connection.fd, result, left, svr_sock_))
                return After::Close;
        }
        connection.secured = true;
    }
    const GuardedStream::Ends ends{connection.remote, connection.local, connection.remotePort, connection.localPort};
    bool ret = false, closed = false, refused = false, cut = false;
    handledConnection = connection.fd;
    {
        GuardedStream stream(connection.fd, connection.ssl, ends, limits_, idle, writeTimeout, svr_sock_,
                             connection.early);
        closeAfterAnswer = false;
        bodyFollowsHead = false;
        try {
            ret = process_request(stream, connection.requestsLeft <= 1, closed, nullptr);
        } catch (...) {
            ret = false;
        }
        bodyFollowsHead = false;
        if (!stream.flushHeld()) ret = false;
        requestHolds.clear();
        refused = closeAfterAnswer;
        closeAfterAnswer = false;
        cut = stream.cutShort();
    }
    handledConnection = -1;
    if (connection.requestsLeft > 0) --connection.requestsLeft;
    if (refused) return After::Drain;
    if (!ret || closed || cut || connection.requestsLeft == 0) return After::Close;
    return After::Keep;
}

}  // namespace gridlark::server
