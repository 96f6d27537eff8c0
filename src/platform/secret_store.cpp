/*
 * Keeps secrets in the system keyring through QtKeychain jobs, or in a map in memory for tests.
 * SecretStore::current() looks first for an installed store, then for a default, then takes the
 * keyring. A keyring operation makes a job, awaits its finished signal and turns the job's error
 * into a result or a PlatformException. The memory store passes its hang gate first, then checks
 * the failures it was told to give, and then touches its entries.
 */
#include "platform/secret_store.h"

#include "errors/app_exception.h"

#include <QPointer>
#include <utility>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace gridlark {

namespace {

// Entries are grouped under the application's name in the keyring.
const QString kService = QStringLiteral("Gridlark");

// OtherError leaves the switch, so it shares the last return with a value that has no case here.
QString errorCode(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError: return QStringLiteral("NoError");
    case QKeychain::EntryNotFound: return QStringLiteral("EntryNotFound");
    case QKeychain::CouldNotDeleteEntry: return QStringLiteral("CouldNotDeleteEntry");
    case QKeychain::AccessDeniedByUser: return QStringLiteral("AccessDeniedByUser");
    case QKeychain::AccessDenied: return QStringLiteral("AccessDenied");
    case QKeychain::NoBackendAvailable: return QStringLiteral("NoBackendAvailable");
    case QKeychain::NotImplemented: return QStringLiteral("NotImplemented");
    case QKeychain::OtherError: break;
    }
    return QStringLiteral("OtherError");
}

// The keyring's own text says what failed; ours says what it means for the user.
[[noreturn]] void throwKeyringError(const QKeychain::Job& job, const QString& key) {
    // Both texts go in with one arg() call, so a "%2" inside a key is not taken for a marker.
    QString message = QStringLiteral("The system keyring could not be used for \"%1\": %2").arg(key, job.errorString());
    if (job.error() == QKeychain::NoBackendAvailable || job.error() == QKeychain::OtherError) {
        message += QStringLiteral(
            ". No unlocked keyring is available (on Linux a secret service such as "
            "gnome-keyring must run in the session); nothing is kept outside it");
    }
    throw PlatformException(errorCode(job.error()), message);
}

// Starts the job and waits for its end. The job is deleted afterwards, never by itself.
Task<void> runJob(QKeychain::Job* job) {
    // The caller owns the job and reads its error and text after the wait, so the job must not
    // delete itself on finishing.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    // Set up before start(), so that the finished signal is listened for however soon it comes.
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
}

// Keys and values are taken by value and the job is held in the coroutine's frame, so they are
// still there after the wait, when the error is read.
class KeyringSecretStore : public SecretStore {
public:
    Task<std::optional<QString>> read(QString key) override {
        std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(kService));
        job->setKey(key);
        co_await runJob(job.get());
        // Checked before the general error, so that an absent key gives none and an empty text
        // stays distinct from it.
        if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
        if (job->error() != QKeychain::NoError) throwKeyringError(*job, key);
        co_return std::optional<QString>(job->textData());
    }

    Task<void> write(QString key, QString value) override {
        std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(kService));
        job->setKey(key);
        job->setTextData(value);
        co_await runJob(job.get());
        if (job->error() != QKeychain::NoError) throwKeyringError(*job, key);
    }

    Task<void> remove(QString key) override {
        std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(kService));
        job->setKey(key);
        co_await runJob(job.get());
        if (job->error() == QKeychain::EntryNotFound) co_return;
        if (job->error() != QKeychain::NoError) throwKeyringError(*job, key);
    }
};

// Null until setCurrent(); returned by reference so that the setter can assign through it.
std::shared_ptr<SecretStore>& installedStore() {
    static std::shared_ptr<SecretStore> store;
    return store;
}

std::shared_ptr<SecretStore>& defaultStore() {
    static std::shared_ptr<SecretStore> store;
    return store;
}

}  // namespace

std::shared_ptr<SecretStore> systemSecretStore() {
    static const auto store = std::make_shared<KeyringSecretStore>();
    return store;
}

// The caller shares ownership, so a store replaced during an operation lives as long as the caller
// holds it.
std::shared_ptr<SecretStore> SecretStore::current() {
    if (auto store = installedStore()) return store;
    if (auto store = defaultStore()) return store;
    return systemSecretStore();
}

void SecretStore::setCurrent(std::shared_ptr<SecretStore> store) { installedStore() = std::move(store); }

void SecretStore::setDefault(std::shared_ptr<SecretStore> store) { defaultStore() = std::move(store); }

// The flag is cleared and the list emptied before anything resumes: a resumed operation that
// starts another does not wait, and one that hangs again joins a new list, not the one being
// walked.
void MemorySecretStore::release() {
    hung = false;
    const auto held = std::exchange(held_, {});
    for (const auto& h : held) h.resume();
}

Task<std::optional<QString>> MemorySecretStore::read(QString key) {
    co_await Hang{this};
    // Read after the wait, so a failure set during a hang also strikes the operations already
    // waiting.
    if (failure) throw PlatformException(QStringLiteral("OtherError"), *failure);
    const auto it = entries.constFind(key);
    if (it == entries.cend()) co_return std::nullopt;
    co_return std::optional<QString>(*it);
}

Task<void> MemorySecretStore::write(QString key, QString value) {
    co_await Hang{this};
    if (failure) throw PlatformException(QStringLiteral("OtherError"), *failure);
    if (writeFailure) throw PlatformException(QStringLiteral("OtherError"), *writeFailure);
    entries.insert(key, value);
}

Task<void> MemorySecretStore::remove(QString key) {
    co_await Hang{this};
    if (failure) throw PlatformException(QStringLiteral("OtherError"), *failure);
    if (writeFailure) throw PlatformException(QStringLiteral("OtherError"), *writeFailure);
    entries.remove(key);
}

}  // namespace gridlark
