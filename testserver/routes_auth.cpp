// Sign-in, sign-out and the account mails: sign-up, verification, first password, reset.
#include "request_limits.h"
#include "service.h"

#include <httplib.h>

namespace gridlark::server {

namespace {

constexpr std::size_t kMinPasswordLength = 8;
constexpr std::size_t kMaxPasswordLength = 256;

void checkEmail(const std::string& email) {
    const auto at = email.find('@');
    if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= email.size() ||
        email.find_first_of(" \t\r\n<>\"") != std::string::npos)
        fail(400, "not an e-mail address");
}

}  // namespace

void checkNewPassword(const std::string& password) {
    if (password.size() < kMinPasswordLength) fail(400, "the password needs at least 8 characters");
    if (password.size() > kMaxPasswordLength) fail(400, "the password is too long");
}

void checkUsername(const std::string& username) {
    if (username.empty() || username.size() > 100 || username.find_first_of("\r\n\t/") != std::string::npos)
        fail(400, "not a user name");
    // Sign-in reads a text with "@" as an address: a user name of that shape could pass for
    // another account's address.
    if (username.find('@') != std::string::npos)
        throw HttpError{
            400,
            ojson{{"errorCode", "USERNAME_IS_EMAIL"}, {"message", "a user name cannot be an e-mail address"}}.dump()};
}

void Service::addAuthRoutes() {
    // Unlocked: the password check costs a good part of a second by design, and every other call
    // would wait for it. The lock is taken for the reads and writes around it.
    route(
        "POST", "auth/login", Auth::None,
        [this](Call& c) {
            const json body = c.body();
            const std::string name = textOf(body, "username"), password = textOf(body, "password");
            const bool byEmail = name.find('@') != std::string::npos;
            std::optional<std::int64_t> userId;
            std::string hash;
            {
                std::lock_guard guard(lock());
                // An identifier with "@" is an address, any other a user name.
                if (const auto record = storage().direct()->signInRecord(name, byEmail)) {
                    userId = record->userId;
                    hash = record->passwordHash;
                }
            }
            // Wrong sign-ins hold the host they come from for the account they try (its name and
            // its address are one account), and the host for every account once it has tried
            // many: a guesser shuts out its own hosts, never the account's owner signing in from
            // elsewhere. A name without an account is counted the same way, so that holds tell
            // nothing.
            const std::string host = clientHost(c.req);
            const std::string account =
                userId ? "#" + std::to_string(*userId) : (byEmail ? "@" + toLower(name) : "=" + name);
            const std::string pairKey = account + " " + host;
            auto refuseWhileHeld = [&] {
                if (const auto wait = std::max(storage().heldFor(Limit::SignInOfAccount, pairKey),
                                               storage().heldFor(Limit::SignInOfAddress, host)))
                    throw HttpError{429, ojson{{"message", "too many failed sign-ins, try again later"}}.dump(), wait};
            };
            refuseWhileHeld();
            // The hashes' turns go by account, and by host for names without one: made-up names
            // from one host wait behind each other, as one account's flood does.
            const bool passed = checkPassword(hash, password, userId ? account : "?" + host) && userId;
            std::optional<User> user;
            if (passed) {
                // Guesses sent together all pass the first look before any of them is counted: the
                // right one among them, checked once the others have held the account, is held too.
                refuseWhileHeld();
                std::lock_guard guard(lock());
                // Removed while its password was checked.
                user = userById(*storage().direct(), *userId);
            }
            if (!user) {
                const auto held = std::max(storage().countEvent(Limit::SignInOfAccount, pairKey),
                                           storage().countEvent(Limit::SignInOfAddress, host));
                if (held)
                    throw HttpError{429, ojson{{"message", "too many failed sign-ins, try again later"}}.dump(), held};
                fail(401, "wrong user name or password");
            }
            // The host's own count stays: an account of the guesser's own would otherwise wipe it.
            storage().clearEvents(Limit::SignInOfAccount, pairKey);
            std::lock_guard guard(lock());
            const std::string token = newSession(*storage().direct(), user->id);
            logLine("signed in: " + user->username);
            c.send(200,
                   ojson{{"token", token}, {"username", user->username}, {"email", user->email}, {"role", user->role}});
        },
        Locking::Handler);

    route("POST", "auth/logout", Auth::Optional, [this](Call& c) {
        if (!c.tokenHash.empty()) storage().direct()->deleteSession(c.tokenHash);
        c.send(200, ojson{{"message", "Logged out"}});
    });

    // Every account mail costs a file in the mail folder: an address asks for a few an hour.
    auto limitMails = [this](Call& c) {
        const std::string host = clientHost(c.req);
        if (const auto wait = storage().heldFor(Limit::AccountMails, host))
            throw HttpError{429, ojson{{"message", "too many requests, try again later"}}.dump(), wait};
        storage().countEvent(Limit::AccountMails, host);
    };

    auto signup = [this, limitMails](Call& c) {
        const json body = c.body();
        const std::string email = textOf(body, "email");
        checkEmail(email);
        limitMails(c);
        const auto tx = storage().direct();
        if (tx->accountIdByEmail(email)) failCode("EMAIL_ALREADY_REGISTERED");
        const std::string token = newAccountToken(*tx, "verify", email, std::nullopt);
        writeMail(email, "Confirm your e-mail address",
                  "Open this link to confirm your address and choose a password:\ngridlark://verify?token=" + token +
                      "\n\nToken: " + token);
        c.send(200, ojson{{"message", "Verification email sent"}, {"email", email}, {"verificationEmailSent", true}});
    };
    route("POST", "auth/signup", Auth::None, signup);
    route("POST", "auth/resend-verification", Auth::None, signup);

    // A single-use token of the given kind; marks it used and returns its e-mail.
    auto consume = [](StorageTx& tx, const std::string& token, const std::string& kind, bool markUsed) {
        const auto found = tx.accountToken(sha256Hex(token), kind);
        if (!found) failCode("INVALID_TOKEN");
        if (found->used) failCode("TOKEN_ALREADY_USED");
        if (found->expiresAt <= nowMicros()) failCode("TOKEN_EXPIRED");
        if (markUsed) tx.markAccountTokenUsed(sha256Hex(token));
        return found->email;
    };

    route("POST", "auth/verify-email", Auth::None, [this, consume](Call& c) {
        const json body = c.body();
        const auto tx = storage().direct();
        const std::string email = consume(*tx, textOf(body, "token"), "verify", true);
        if (tx->accountIdByEmail(email)) failCode("EMAIL_ALREADY_REGISTERED");
        const std::string next = newAccountToken(*tx, "password", email, std::nullopt);
        c.send(200,
               ojson{{"message", "Email verified"}, {"email", email}, {"token", next}, {"requiresPassword", true}});
    });

    route("POST", "auth/set-password", Auth::None, [this, consume](Call& c) {
        const json body = c.body();
        const std::string token = textOf(body, "token"), password = textOf(body, "password");
        auto username = optTextOf(body, "username");
        // The application sends the link's own token, which verify-email spent; the token that
        // verify-email hands back is taken too.
        std::string email;
        {
            const auto reads = storage().direct();
            const auto verified = reads->accountToken(sha256Hex(token), "verify");
            if (verified && verified->used && verified->expiresAt > nowMicros())
                email = verified->email;
            else
                email = consume(*reads, token, "password", false);
            checkNewPassword(password);
            if (reads->accountIdByEmail(email)) failCode("EMAIL_ALREADY_REGISTERED");
            if (username && !username->empty()) {
                checkUsername(*username);
                if (reads->accountIdByUsername(*username)) failCode("USERNAME_ALREADY_IN_USE");
            } else {
                // The address's local part, numbered when taken.
                const std::string base = email.substr(0, email.find('@'));
                username = base;
                for (int n = 2; reads->accountIdByUsername(*username); ++n) username = base + std::to_string(n);
            }
        }
        // Hashed before the write begins: a hash (and its wait for a turn) never holds the writers up.
        const std::string hash = hashPassword(password, "@" + toLower(email));
        const auto tx = storage().write();
        tx->markAccountTokenUsed(sha256Hex(token));
        tx->addAccount(NewAccount{*username, email, hash, "ROLE_USER", nowMicros()});
        tx->commit();
        c.send(200, ojson{{"message", "Password set"}, {"username", *username}, {"email", email}});
    });

    route("POST", "auth/forgot-password", Auth::None, [this, limitMails](Call& c) {
        const json body = c.body();
        const std::string email = textOf(body, "email");
        checkEmail(email);
        limitMails(c);
        // The answer is the same whether or not the address has an account: it tells nobody who is registered.
        const auto tx = storage().direct();
        if (tx->accountIdByEmail(email)) {
            const std::string token = newAccountToken(*tx, "reset", email, std::nullopt);
            writeMail(email, "Reset your password",
                      "Open this link to choose a new password:\ngridlark://reset-password?token=" + token +
                          "\n\nToken: " + token);
        }
        c.send(200, ojson{{"message", "If the address has an account, a reset link was sent"}, {"email", email}});
    });

    route("POST", "auth/reset-password", Auth::None, [this, consume](Call& c) {
        const json body = c.body();
        const std::string token = textOf(body, "token"), password = textOf(body, "password");
        std::optional<std::int64_t> userId;
        std::string email;
        {
            const auto reads = storage().direct();
            email = consume(*reads, token, "reset", false);
            checkNewPassword(password);
            userId = reads->accountIdByEmail(email);
            if (!userId) failCode("USER_NOT_FOUND");
        }
        AccountChanges changes;
        changes.passwordHash = hashPassword(password, "#" + std::to_string(*userId));
        const auto tx = storage().write();
        tx->markAccountTokenUsed(sha256Hex(token));
        tx->changeAccount(*userId, changes);
        tx->deleteSessionsOf(*userId);
        tx->commit();
        c.send(200, ojson{{"message", "Password reset"}, {"email", email}});
    });
}

}  // namespace gridlark::server
