#pragma once
// The synchronisation bench's link to the service: HTTPS with a certificate of a test authority
// made for the run, and a relay that delays every byte as a link with a round trip does.
#include <QByteArray>
#include <QTemporaryDir>
#include <QtGlobal>
#include <chrono>

namespace gridlark::syncbench {

// `--tls` among the arguments: the service over HTTPS.
bool tlsArgument();

// The folder of the run's test authority ("authority.pem") and of the service's certificate for
// 127.0.0.1 it signed ("service.pem", key "service.key"); made once, removed when the process ends.
const QTemporaryDir& syncBenchAuthority();

// The relay's threads carry this name, so that their CPU is told apart from the client's.
extern const QByteArray kRelayThreadName;

// The port of a relay on loopback to `target` that delays what either side sends by `delay`;
// never freed: its threads run until the process ends.
quint16 delayRelayTo(quint16 target, std::chrono::milliseconds delay);

}  // namespace gridlark::syncbench
