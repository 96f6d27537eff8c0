// The secret store against the real system keyring. scripts/test runs the tests inside a session
// bus with an unlocked keyring; a run without any session bus gets a private bus and keyring
// here, so the user's own keyring is never touched.
#include "platform/secret_store.h"
#include "support/test_support.h"
#include "utils/app_exception.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>

using namespace gridlark;

namespace {

class PrivateKeyring {
public:
    // Empty when the process already has a session bus.
    QString startIfNoSessionBus() {
        if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return {};
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.path());
        bus_.setProcessEnvironment(env);
        bus_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--print-address=1")});
        if (!bus_.waitForStarted() || !bus_.waitForReadyRead()) return QStringLiteral("no dbus-daemon");
        const QString address = QString::fromUtf8(bus_.readLine()).trimmed();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        // The daemon forks; its first process ends once the keyring answers on the bus.
        QProcess keyring;
        keyring.setProcessEnvironment(env);
        keyring.start(QStringLiteral("gnome-keyring-daemon"),
                      {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!keyring.waitForStarted()) return QStringLiteral("no gnome-keyring-daemon");
        // A new keyring made with this password is unlocked (an empty one would ask for a prompt).
        keyring.write("gridlark-test");
        keyring.closeWriteChannel();
        keyring.waitForFinished();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        return {};
    }

    ~PrivateKeyring() {
        // The keyring leaves with its bus.
        if (bus_.state() != QProcess::NotRunning) {
            bus_.terminate();
            bus_.waitForFinished();
        }
    }

private:
    QTemporaryDir home_;
    QProcess bus_;
};

}  // namespace

TEST(SystemKeyring, KeepsReplacesAndForgetsASecret) {
    PrivateKeyring privateKeyring;
    const QString problem = privateKeyring.startIfNoSessionBus();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();

    auto store = systemSecretStore();
    const QString key = QStringLiteral("test_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    try {
        EXPECT_EQ(waitTask(store->read(key)), std::nullopt);
        waitTask(store->write(key, QStringLiteral("first")));
        EXPECT_EQ(waitTask(store->read(key)), QStringLiteral("first"));
        waitTask(store->write(key, QStringLiteral("{\"username\":\"Zoé\"}")));
        EXPECT_EQ(waitTask(store->read(key)), QStringLiteral("{\"username\":\"Zoé\"}"));
        waitTask(store->remove(key));
        EXPECT_EQ(waitTask(store->read(key)), std::nullopt);
        waitTask(store->remove(key));
    } catch (const AppException& e) {
        FAIL() << "The system keyring is needed by this test (scripts/test provides one): "
               << e.toString().toStdString();
    }
}
