// The secret store against the real system keyring. scripts/test runs the tests inside a session
// bus with an unlocked keyring; a run without any session bus gets a private bus and keyring
// here, so the user's own keyring is never touched.
#include "platform/secret_store.h"
#include "support/test_support.h"
#include "errors/app_exception.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>
#include <functional>

namespace keyring_test {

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
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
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

Task<void> readOnly(std::shared_ptr<SecretStore> store, QString key) {
    auto reading = store->read(key);
    co_await std::move(reading);
}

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

// Run in a child process on a bus where no keyring can start (below): nothing is kept anywhere
// and the failure says why.
TEST(SystemKeyringAbsent, EveryOperationFailsClearly) {
    if (qEnvironmentVariableIsEmpty("GRIDLARK_KEYRING_ABSENT")) GTEST_SKIP() << "run by WithoutAKeyringNothingIsKept";
    auto store = systemSecretStore();
    const std::function<Task<void>()> operations[] = {
        [store] { return store->write(QStringLiteral("cloud_user_detail"), QStringLiteral("secret-value")); },
        [store] { return readOnly(store, QStringLiteral("cloud_user_detail")); },
        [store] { return store->remove(QStringLiteral("cloud_user_detail")); },
    };
    for (const auto& operation : operations) {
        try {
            waitTask(operation());
            ADD_FAILURE() << "an operation succeeded without a keyring";
        } catch (const PlatformException& e) {
            EXPECT_TRUE(e.message.contains(QStringLiteral("No unlocked keyring is available")))
                << e.toString().toStdString();
        }
    }
}

TEST(SystemKeyring, WithoutAKeyringNothingIsKept) {
    QTemporaryDir home;
    // A session bus that knows no service, so no keyring can be started on demand.
    QFile config(home.filePath(QStringLiteral("bus.conf")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                     .arg(home.path())
                     .toUtf8());
    config.close();
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                              QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForStarted() && bus.waitForReadyRead()) << "dbus-daemon is needed by this test";
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();

    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.insert(QStringLiteral("GRIDLARK_KEYRING_ABSENT"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.remove(QStringLiteral("DISPLAY"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SystemKeyringAbsent.*")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    bus.terminate();
    bus.waitForFinished();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();

    // No file anywhere under the child's home holds the secret.
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(file.readAll().contains("secret-value")) << file.fileName().toStdString();
        }
    }
}

}  // namespace keyring_test
