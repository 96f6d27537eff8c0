#pragma once
// The per-user store of secrets: texts by key, protected by the user's operating-system
// credentials. The real store is the system keyring. It never falls back to a plain file: without
// a keyring every operation fails with a PlatformException that says so.
#include "platform/async.h"

#include <QMap>
#include <QString>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The text kept under the key, or none when there is none.
    virtual Task<std::optional<QString>> read(QString key) = 0;
    // Keeps the text under the key, replacing what was there.
    virtual Task<void> write(QString key, QString value) = 0;
    // Forgets the key; forgetting an absent key succeeds.
    virtual Task<void> remove(QString key) = 0;

    // The store in use: the one installed by setCurrent, else the default.
    static std::shared_ptr<SecretStore> current();
    // Installs a store; null brings the default back.
    static void setCurrent(std::shared_ptr<SecretStore> store);
    // The default: the system keyring unless another is installed (the tests' entry installs a
    // store in memory, so that no test reaches the user's keyring unless it asks for it by name).
    static void setDefault(std::shared_ptr<SecretStore> store);
};

// The system keyring (the secret service on Linux, the credential vault on Windows).
std::shared_ptr<SecretStore> systemSecretStore();

// A store held in memory, for tests. While `failure` is set every operation fails with it, as
// the keyring does when it cannot be reached. While `hung` is set every operation waits, as it
// does when the keyring's daemon hangs, until release() lets the waiting ones go on. While
// `writeFailure` is set, reads succeed and writes and removals fail with it, as a keyring does
// that is locked read-only or has no room left.
class MemorySecretStore : public SecretStore {
public:
    Task<std::optional<QString>> read(QString key) override;
    Task<void> write(QString key, QString value) override;
    Task<void> remove(QString key) override;

    // Ends the hang: the waiting operations go on, in the order they came.
    void release();
    // How many operations wait.
    int waiting() const { return static_cast<int>(held_.size()); }

    QMap<QString, QString> entries;
    std::optional<QString> failure;
    std::optional<QString> writeFailure;
    bool hung = false;

private:
    struct Hang {
        MemorySecretStore* store;
        bool await_ready() const noexcept { return !store->hung; }
        void await_suspend(std::coroutine_handle<> h) { store->held_.push_back(h); }
        void await_resume() const noexcept {}
    };
    std::vector<std::coroutine_handle<>> held_;
};

}  // namespace gridlark
