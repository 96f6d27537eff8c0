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
        throw HttpError{400, ojson{{"errorCode", "USERNAME_IS_EMAIL"}, {"message", "a user name cannot be an e-mail address"}}.dump()};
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
                Stmt s = db().prepare(byEmail ? "SELECT id, password_hash FROM users WHERE email = ?"
                                              : "SELECT id, password_hash FROM users WHERE username = ?");
                s.bindAll(name);
                if (s.step()) {
                    userId = s.integer(0);
                    hash = s.optText(1).value_or("");
                }
            }
            // Wrong sign-ins hold the host they come from for the account they try (its name and
            // its address are one account), and the host for every account once it has tried
            // many: a guesser shuts out its own hosts, never the account's owner signing in from
            // elsewhere. A name without an account is counted the same way, so that holds tell
            // nothing.
            const std::string host = hostOf(c.req.remote_addr, options().loopbackAddressesApart);
            const std::string account = userId ? "#" + std::to_string(*userId) : (byEmail ? "@" + toLower(name) : "=" + name);
            const std::string pairKey = account + " " + host;
            if (const auto wait = std::max(signInFailuresOfAccount().heldFor(pairKey), signInFailuresOfAddress().heldFor(host)))
                throw HttpError{429, ojson{{"message", "too many failed sign-ins, try again later"}}.dump(), wait};
            const bool passed = checkPassword(hash, password) && userId;
            std::optional<User> user;
            if (passed) {
                std::lock_guard guard(lock());
                // Removed while its password was checked.
                user = userById(*userId);
            }
            if (!user) {
                const auto held = std::max(signInFailuresOfAccount().count(pairKey), signInFailuresOfAddress().count(host));
                if (held) throw HttpError{429, ojson{{"message", "too many failed sign-ins, try again later"}}.dump(), held};
                fail(401, "wrong user name or password");
            }
            // The host's own count stays: an account of the guesser's own would otherwise wipe it.
            signInFailuresOfAccount().clear(pairKey);
            std::lock_guard guard(lock());
            const std::string token = newSession(user->id);
            logLine("signed in: " + user->username);
            c.send(200, ojson{{"token", token}, {"username", user->username}, {"email", user->email}, {"role", user->role}});
        },
        false);

    route("POST", "auth/logout", Auth::Optional, [this](Call& c) {
        if (!c.tokenHash.empty()) db().run("DELETE FROM sessions WHERE token_hash = ?", c.tokenHash);
        c.send(200, ojson{{"message", "Logged out"}});
    });

    // Every account mail costs a file in the mail folder: an address asks for a few an hour.
    auto limitMails = [this](Call& c) {
        const std::string host = hostOf(c.req.remote_addr, options().loopbackAddressesApart);
        if (const auto wait = accountMails().heldFor(host))
            throw HttpError{429, ojson{{"message", "too many requests, try again later"}}.dump(), wait};
        accountMails().count(host);
    };

    auto signup = [this, limitMails](Call& c) {
        const json body = c.body();
        const std::string email = textOf(body, "email");
        checkEmail(email);
        limitMails(c);
        if (db().queryInt("SELECT id FROM users WHERE email = ?", email)) failCode("EMAIL_ALREADY_REGISTERED");
        const std::string token = newAccountToken("verify", email, std::nullopt);
        writeMail(email, "Confirm your e-mail address",
                  "Open this link to confirm your address and choose a password:\ngridlark://verify?token=" + token +
                      "\n\nToken: " + token);
        c.send(200, ojson{{"message", "Verification email sent"}, {"email", email}, {"verificationEmailSent", true}});
    };
    route("POST", "auth/signup", Auth::None, signup);
    route("POST", "auth/resend-verification", Auth::None, signup);

    // A single-use token of the given kind; marks it used and returns its e-mail.
    auto consume = [this](const std::string& token, const std::string& kind, bool markUsed) {
        Stmt s = db().prepare("SELECT email, expires_at, used FROM account_tokens WHERE token_hash = ? AND kind = ?");
        s.bindAll(sha256Hex(token), kind);
        if (!s.step()) failCode("INVALID_TOKEN");
        if (s.integer(2)) failCode("TOKEN_ALREADY_USED");
        if (s.integer(1) <= nowMicros()) failCode("TOKEN_EXPIRED");
        const std::string email = s.text(0);
        if (markUsed) db().run("UPDATE account_tokens SET used = 1 WHERE token_hash = ?", sha256Hex(token));
        return email;
    };

    route("POST", "auth/verify-email", Auth::None, [this, consume](Call& c) {
        const json body = c.body();
        const std::string email = consume(textOf(body, "token"), "verify", true);
        if (db().queryInt("SELECT id FROM users WHERE email = ?", email)) failCode("EMAIL_ALREADY_REGISTERED");
        const std::string next = newAccountToken("password", email, std::nullopt);
        c.send(200, ojson{{"message", "Email verified"}, {"email", email}, {"token", next}, {"requiresPassword", true}});
    });

    route("POST", "auth/set-password", Auth::None, [this, consume](Call& c) {
        const json body = c.body();
        const std::string token = textOf(body, "token"), password = textOf(body, "password");
        auto username = optTextOf(body, "username");
        // The application sends the link's own token, which verify-email spent; the token that
        // verify-email hands back is taken too.
        std::string email;
        Stmt verified = db().prepare("SELECT email, expires_at FROM account_tokens WHERE token_hash = ? AND kind = 'verify' AND used = 1");
        verified.bindAll(sha256Hex(token));
        if (verified.step() && verified.integer(1) > nowMicros())
            email = verified.text(0);
        else
            email = consume(token, "password", false);
        checkNewPassword(password);
        if (db().queryInt("SELECT id FROM users WHERE email = ?", email)) failCode("EMAIL_ALREADY_REGISTERED");
        if (username && !username->empty()) {
            checkUsername(*username);
            if (db().queryInt("SELECT id FROM users WHERE username = ?", *username)) failCode("USERNAME_ALREADY_IN_USE");
        } else {
            // The address's local part, numbered when taken.
            const std::string base = email.substr(0, email.find('@'));
            username = base;
            for (int n = 2; db().queryInt("SELECT id FROM users WHERE username = ?", *username); ++n)
                username = base + std::to_string(n);
        }
        Transaction tx(db());
        db().run("UPDATE account_tokens SET used = 1 WHERE token_hash = ?", sha256Hex(token));
        db().run("INSERT INTO users(username, email, password_hash, role, verified, created_at) VALUES (?, ?, ?, 'ROLE_USER', 1, ?)",
                 *username, email, hashPassword(password), nowMicros());
        tx.commit();
        c.send(200, ojson{{"message", "Password set"}, {"username", *username}, {"email", email}});
    });

    route("POST", "auth/forgot-password", Auth::None, [this, limitMails](Call& c) {
        const json body = c.body();
        const std::string email = textOf(body, "email");
        checkEmail(email);
        limitMails(c);
        // The answer is the same whether or not the address has an account: it tells nobody who is registered.
        if (db().queryInt("SELECT id FROM users WHERE email = ?", email)) {
            const std::string token = newAccountToken("reset", email, std::nullopt);
            writeMail(email, "Reset your password",
                      "Open this link to choose a new password:\ngridlark://reset-password?token=" + token + "\n\nToken: " + token);
        }
        c.send(200, ojson{{"message", "If the address has an account, a reset link was sent"}, {"email", email}});
    });

    route("POST", "auth/reset-password", Auth::None, [this, consume](Call& c) {
        const json body = c.body();
        const std::string token = textOf(body, "token"), password = textOf(body, "password");
        const std::string email = consume(token, "reset", false);
        checkNewPassword(password);
        const auto userId = db().queryInt("SELECT id FROM users WHERE email = ?", email);
        if (!userId) failCode("USER_NOT_FOUND");
        Transaction tx(db());
        db().run("UPDATE account_tokens SET used = 1 WHERE token_hash = ?", sha256Hex(token));
        db().run("UPDATE users SET password_hash = ? WHERE id = ?", hashPassword(password), *userId);
        db().run("DELETE FROM sessions WHERE user_id = ?", *userId);
        tx.commit();
        c.send(200, ojson{{"message", "Password reset"}, {"email", email}});
    });
}

}  // namespace gridlark::server
