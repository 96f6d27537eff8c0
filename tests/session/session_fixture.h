#pragma once
// A memory secret store in place of the keyring, and the log lines written during one test.
#include "platform/secret_store.h"
#include "support/test_support.h"
#include "platform/logger.h"

#include <QStringList>
#include <memory>

namespace gridlark::test {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        SecretStore::setCurrent(secrets);
        Logger::clearForTests();
    }
    void TearDown() override { SecretStore::setCurrent(nullptr); }

    QString log() const {
        QStringList lines;
        for (const QString& line : Logger::debugMessages()) lines << line;
        return lines.join(QLatin1Char('\n'));
    }

    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
};

}  // namespace gridlark::test
