#pragma once
// A connection to the service written byte for byte, for requests no HTTP client would send:
// a head alone, a body that never ends, lengths that are not lengths. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace gridlark::test {

class RawConnection {
public:
    // `from` is the loopback address the connection comes from (any of 127.0.0.0/8).
    explicit RawConnection(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += std::size_t(n);
        }
        return fd_ >= 0;
    }

    // The status of the answer; 0 when the connection ends, or `patience` passes, without one.
    int status(std::chrono::seconds patience = std::chrono::seconds(120)) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (received_.find("\r\n") == std::string::npos) {
            if (!readSome(until)) return 0;
        }
        // "HTTP/1.1 413 Payload Too Large"
        const auto space = received_.find(' ');
        if (received_.rfind("HTTP/", 0) != 0 || space == std::string::npos) return 0;
        return std::atoi(received_.c_str() + space + 1);
    }

    // True once the service has answered or closed the connection, waiting at most `patience`.
    bool endedByService(std::chrono::seconds patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (received_.empty() && !ended_)
            if (!readSome(until) && !ended_) return false;
        return true;
    }

    // True when the service has neither answered nor closed the connection so far.
    bool untouched() {
        if (!received_.empty() || ended_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        readSome(std::chrono::steady_clock::now());
        return received_.empty() && !ended_;
    }

    // One whole answer, read off the connection: its status (0 when none came whole within
    // `patience`), its header fields in order and its body, by its Content-Length.
    struct Reply {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string header(const std::string& name) const {
            for (const auto& [key, value] : headers)
                if (lowered(key) == lowered(name)) return value;
            return {};
        }
    };
    Reply reply(std::chrono::seconds patience = std::chrono::seconds(120)) {
        const auto until = std::chrono::steady_clock::now() + patience;
        Reply answer;
        std::size_t end;
        while ((end = received_.find("\r\n\r\n")) == std::string::npos)
            if (!readSome(until)) return answer;
        const std::string head = received_.substr(0, end);
        std::size_t at = head.find("\r\n");
        const int status = std::atoi(head.c_str() + head.find(' ') + 1);
        while (at != std::string::npos) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            const std::size_t colon = line.find(':');
            answer.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
            at = next;
        }
        const std::size_t length = std::size_t(std::atoll(answer.header("Content-Length").c_str()));
        while (received_.size() < end + 4 + length)
            if (!readSome(until)) return answer;
        answer.body = received_.substr(end + 4, length);
        received_.erase(0, end + 4 + length);
        answer.status = status;
        return answer;
    }

    // True once the service has closed the connection with nothing more to read, waiting at most `patience`.
    bool closedByService(std::chrono::seconds patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!ended_)
            if (!readSome(until) && !ended_) return false;
        return received_.empty();
    }

private:
    static std::string lowered(std::string text) {
        for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // Reads what has come, waiting until `until`; false when nothing more will come.
    bool readSome(std::chrono::steady_clock::time_point until) {
        if (fd_ < 0 || ended_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(std::max<long long>(left, 0))) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        received_.append(buffer, std::size_t(n));
        return true;
    }

    int fd_ = -1;
    bool ended_ = false;
    std::string received_;
};

}  // namespace gridlark::test
