#include "request_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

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

// One request's reading and writing on a connection. Reading ends when the request has taken
// longer than its allowance: the head's time, plus a second for every `minBytesPerSecond` bytes
// received, so that a large body on a slow line still arrives and a trickle does not hold a worker.
class GuardedStream final : public httplib::Stream {
public:
    // The two ends of a connection, read once for all its requests.
    struct Ends {
        std::string remote, local;
        int remotePort = -1, localPort = -1;
    };

    GuardedStream(int fd, const Ends& ends, const ConnectionLimits& limits, milliseconds idle, milliseconds writeTimeout,
                  const std::atomic<socket_t>& listening)
        : fd_(fd), ends_(ends), limits_(limits), idle_(idle), writeTimeout_(writeTimeout), listening_(listening),
          start_(Clock::now()) {}

    bool is_readable() const override { return head_ < end_ || waitFor(fd_, POLLIN, readWait(), listening_); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeout_, listening_); }

    ssize_t read(char* ptr, size_t size) override {
        if (head_ == end_) {
            // Large reads go straight to the caller; the small ones of the head through the buffer.
            const bool direct = size >= sizeof buffer_;
            // What has already come is taken without a wait, as long as the request is within
            // its time; only a read that finds nothing waits, and never past that time.
            const milliseconds wait = readWait();
            ssize_t n = -1;
            if (wait.count() > 0) {
                do n = ::recv(fd_, direct ? ptr : buffer_, direct ? size : sizeof buffer_, MSG_DONTWAIT);
                while (n < 0 && errno == EINTR);
            }
            if (n < 0 && (wait.count() <= 0 || errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitFor(fd_, POLLIN, wait, listening_)) {
                    cutShort_ = true;
                    return -1;
                }
                do n = ::recv(fd_, direct ? ptr : buffer_, direct ? size : sizeof buffer_, 0);
                while (n < 0 && errno == EINTR);
            }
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
            const ssize_t n = sendWaiting([&](int flags) { return ::send(fd_, held_.data(), held_.size(), flags); });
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
        const auto allowed = limits_.headTime + std::chrono::seconds(received_ / std::max<std::size_t>(limits_.minBytesPerSecond, 1));
        const auto left = std::chrono::duration_cast<milliseconds>(start_ + allowed - Clock::now());
        return std::min(left, idle_);
    }

    int fd_;
    const Ends& ends_;
    const ConnectionLimits& limits_;
    milliseconds idle_, writeTimeout_;
    const std::atomic<socket_t>& listening_;
    Clock::time_point start_;
    std::size_t received_ = 0;
    char buffer_[16384];
    std::size_t head_ = 0, end_ = 0;
    bool cutShort_ = false;
    std::string held_;
};

// Reads away what the client still sends for a moment before the connection closes: closed
// with unread bytes, the connection would be reset and the client could lose the answer.
void drainBeforeClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(2);
    char sink[65536];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

void sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += std::size_t(n);
    }
}

std::optional<std::string> trimmedDigits(std::string text) {
    const auto first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, last - first + 1);
    // Nineteen digits hold every length a request can have; more cannot be one.
    if (text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return text;
}

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return checkHead(req, res); });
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
        if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") return refuse(411, "a body needs a Content-Length");
        return HandlerResponse::Unhandled;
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
    return HandlerResponse::Unhandled;
}

void closeConnectionAfterAnswer(httplib::Response& res) {
    res.set_header("Connection", "close");
    closeAfterAnswer = true;
}

bool clientHasGoneAway() {
    if (handledConnection < 0) return false;
    // Only the end of the stream counts: bytes of a next request may wait without being read.
    pollfd p{handledConnection, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    GuardedStream::Ends ends;
    ends.remote = addressOf(sock, true, ends.remotePort);
    const std::string& address = ends.remote;
    bool admitted = false;
    {
        std::lock_guard guard(mutex_);
        admitted = ++open_[address] <= limits_.perAddress;
        if (!admitted && --open_[address] == 0) open_.erase(address);
    }
    if (!admitted) {
        const std::string body = R"({"message":"too many connections from one address"})";
        sendAll(sock, "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\nRetry-After: 1\r\n\r\n" + body);
        drainBeforeClose(sock);
        ::close(sock);
        return false;
    }
    auto span = [](time_t seconds, time_t micros) {
        return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
    };
    const milliseconds idle = span(read_timeout_sec_, read_timeout_usec_), writeTimeout = span(write_timeout_sec_, write_timeout_usec_);
    ends.local = addressOf(sock, false, ends.localPort);
    bool ret = false;
    bool refused = false;
    auto left = keep_alive_max_count_;
    handledConnection = sock;
    for (bool first = true; left > 0; first = false, --left) {
        // A new connection gets the head's time to start its request; a kept one its keep-alive time.
        const milliseconds wait = first ? limits_.headTime : milliseconds(std::chrono::seconds(keep_alive_timeout_sec_));
        if (!waitFor(sock, POLLIN, wait, svr_sock_)) break;
        GuardedStream stream(sock, ends, limits_, idle, writeTimeout, svr_sock_);
        closeAfterAnswer = false;
        bodyFollowsHead = false;
        bool closed = false;
        try {
            ret = process_request(stream, left == 1, closed, nullptr);
        } catch (...) {
            ret = false;
        }
        bodyFollowsHead = false;
        if (!stream.flushHeld()) ret = false;
        refused = closeAfterAnswer;
        closeAfterAnswer = false;
        if (!ret || closed || refused || stream.cutShort()) break;
    }
    handledConnection = -1;
    if (refused) drainBeforeClose(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    {
        std::lock_guard guard(mutex_);
        if (--open_[address] == 0) open_.erase(address);
    }
    return ret;
}

}  // namespace gridlark::server
