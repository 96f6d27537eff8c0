/*
 * Gives the benchmarks a network path to the local service: TLS certificates from an authority
 * made on the spot with the openssl command, and a loopback relay that makes traffic arrive late.
 * In the relay one thread accepts connections, and each connection gets four more, a reader and a
 * writer for each direction, joined by a queue of chunks stamped with the time they may leave.
 * These threads are detached, so a relay lasts as long as the process.
 */
#include "sync_bench_link.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace gridlark::syncbench {

// Linux limits a thread name to 15 characters, and setting a longer one fails; this one has 11.
const QByteArray kRelayThreadName = "bench-relay";

namespace {

void syncBenchOpenssl(const QString& folder, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // The wait also fails when openssl could not start or ran over two minutes. The exit code
    // means something only after a normal exit, hence the check before it.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("openssl " + arguments.join(QLatin1Char(' ')).toStdString() + ": " +
                                 process.readAll().toStdString());
}

}  // namespace

bool tlsArgument() { return QCoreApplication::arguments().contains(QStringLiteral("--tls")); }

// Made on the first call and shared by later ones. If a step throws, the static stays unset and
// the next call starts again in a new folder.
const QTemporaryDir& syncBenchAuthority() {
    static const QTemporaryDir* folder = [] {
        auto* made = new QTemporaryDir;
        if (!made->isValid()) throw std::runtime_error("no temporary folder for the test authority");
        QFile extensions(made->filePath(QStringLiteral("service.ext")));
        if (!extensions.open(QIODevice::WriteOnly))
            throw std::runtime_error("the certificate extensions cannot be written");
        extensions.write(
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        // Closing flushes the text to the file, which the signing step below reads from another
        // process.
        extensions.close();
        const QStringList curve = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                   QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};
        // The order matters: the authority signs itself, then the service gets a key and a
        // request, then the authority signs that request with the extensions written above.
        syncBenchOpenssl(
            made->path(),
            QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + curve +
                QStringList{QStringLiteral("-keyout"), QStringLiteral("authority.key"), QStringLiteral("-out"),
                            QStringLiteral("authority.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=Gridlark bench authority")});
        syncBenchOpenssl(made->path(), QStringList{QStringLiteral("req")} + curve +
                                           QStringList{QStringLiteral("-keyout"), QStringLiteral("service.key"),
                                                       QStringLiteral("-out"), QStringLiteral("service.csr"),
                                                       QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
        syncBenchOpenssl(made->path(),
                         {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                          QStringLiteral("service.csr"), QStringLiteral("-CA"), QStringLiteral("authority.pem"),
                          QStringLiteral("-CAkey"), QStringLiteral("authority.key"), QStringLiteral("-CAcreateserial"),
                          QStringLiteral("-out"), QStringLiteral("service.pem"), QStringLiteral("-days"),
                          QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("service.ext")});
        return made;
    }();
    return *folder;
}

namespace {

// A TCP relay on loopback to the service: every connection accepted is paired with one to the
// service, and what either side sends reaches the other `delay` later (no bandwidth limit).
class DelayRelay {
public:
    DelayRelay(quint16 target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one, which getsockname() reads back below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("the relay cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, once the listener and port are set; a client that connects before the
        // first accept waits in the listen queue. The thread uses this object, which must
        // therefore not be destroyed.
        std::thread([this] { acceptLoop(); }).detach();
    }
    quint16 port() const { return port_; }

private:
    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::string bytes;  // empty: the sender closed its side
    };
    // One direction of one connection: a reader stamps what arrives, a writer sends it once due.
    struct Direction {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Chunk> chunks;
    };

    static void named() { pthread_setname_np(pthread_self(), kRelayThreadName.constData()); }

    void acceptLoop() {
        named();
        while (true) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(target_);
            if (::connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(service);
                continue;
            }
            // Without this, small writes could be held back until earlier ones are acknowledged,
            // which would add to the chosen delay.
            const int yes = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ::setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // Both sockets close once both directions have ended.
            auto pair = std::shared_ptr<int[]>(new int[2]{client, service}, [](int* fds) {
                ::close(fds[0]);
                ::close(fds[1]);
                delete[] fds;
            });
            carry(pair, 0, 1);
            carry(pair, 1, 0);
        }
    }

    void carry(std::shared_ptr<int[]> pair, int from, int to) {
        auto direction = std::make_shared<Direction>();
        const auto delay = delay_;
        std::thread([pair, direction, from, delay] {
            named();
            std::string buffer(64 * 1024, '\0');
            while (true) {
                const ssize_t got = ::read(pair[from], buffer.data(), buffer.size());
                // The delay counts from arrival, so chunks overlap in flight: with 20 ms, bytes
                // read at 0 and 5 ms leave at 20 and 25 ms, and a request with its answer takes 40
                // ms more. End of stream and read errors both give the empty chunk.
                Chunk chunk{std::chrono::steady_clock::now() + delay,
                            got > 0 ? buffer.substr(0, size_t(got)) : std::string()};
                {
                    std::lock_guard lock(direction->mutex);
                    direction->chunks.push_back(std::move(chunk));
                }
                direction->ready.notify_one();
                if (got <= 0) return;
            }
        }).detach();
        std::thread([pair, direction, from, to] {
            named();
            while (true) {
                Chunk chunk;
                {
                    std::unique_lock lock(direction->mutex);
                    direction->ready.wait(lock, [&] { return !direction->chunks.empty(); });
                    chunk = std::move(direction->chunks.front());
                    direction->chunks.pop_front();
                }
                // Sleeps without the lock, so the reader can go on queueing. The delay is the same
                // for each chunk, so the front one is due first.
                std::this_thread::sleep_until(chunk.due);
                // Closes only the sending half, after the bytes queued earlier, so the other
                // direction can still finish.
                if (chunk.bytes.empty()) {
                    ::shutdown(pair[to], SHUT_WR);
                    return;
                }
                // send() may take only part of the bytes. MSG_NOSIGNAL makes a closed receiver an
                // error here instead of a signal that would end the process.
                size_t sent = 0;
                while (sent < chunk.bytes.size()) {
                    const ssize_t put =
                        ::send(pair[to], chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
                    // Ending reads on the source wakes a reader blocked in read(), which then
                    // stops and lets go of the sockets.
                    if (put <= 0) {
                        ::shutdown(pair[from], SHUT_RD);
                        return;
                    }
                    sent += size_t(put);
                }
            }
        }).detach();
    }

    quint16 target_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    quint16 port_ = 0;
};

}  // namespace

// Each call starts a relay of its own, kept for the rest of the process because its accept thread
// goes on using it.
quint16 delayRelayTo(quint16 target, std::chrono::milliseconds delay) {
    return (new DelayRelay(target, delay))->port();
}

}  // namespace gridlark::syncbench
