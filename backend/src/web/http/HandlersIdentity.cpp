#include "web/http/Handlers.h"

#include "core/LogSanitizer.h"
#include "web/RequestIdentity.h"
#include "web/UiAuth.h"
#include "web/LogLimiter.h"
#include "web/http/ConnectionLimits.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <exception>
#include <sstream>
#include <string>

// The identity and login route family: "/api/me", "/api/login", "/api/logout" and "/api/password".

namespace vantorel {

namespace {

Poco::Logger& authLogger() { return Poco::Logger::get("vantorel.auth"); }

// The JSON parser's complaint quotes a byte of the body, which a stranger chooses: its line shows at
// most this much, sanitised.
constexpr std::size_t kLoggedFailureBytes = 160;

// Whom a login's password check counts against in the checks' queue: the client's address, for an IPv6
// client its /64 (a host on a LAN has as many addresses in its /64 as it likes, and each would otherwise
// be a new client with places of its own that goes first). The machine itself as it is. The lock-out
// still counts the address itself: counted per /64 it would let one host of a LAN lock out all others.
std::string checksClientOf(const RequestIdentity& identity) {
    return identity.machineItself() ? identity.key : ConnectionLimits::addressOf(identity.key);
}

void answerTooLarge(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    response.setKeepAlive(false);
    sendJson(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
             R"({"ok":false,"error":"request body too large"})");
    // A body only a little too long is read away, so that the connection ends in an orderly close and
    // the client gets to read the reply rather than a reset.
    drainBody(request);
}

bool passwordFromBody(const Poco::JSON::Object::Ptr& body, std::string& password) {
    if (!body || !body->has("password") || body->isNull("password")) return false;
    password = body->get("password").convert<std::string>();
    return true;
}

} // namespace

void MeHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    const bool hasPassword = UiAuth::hasPassword();
    const RequestIdentity identity = identityOf(request);
    const bool local = identity.machineItself();
    Poco::JSON::Object object;
    object.set("loginRequired", hasPassword);
    object.set("authed", identity.authorized());
    object.set("local", local);
    object.set("needsPassword", !local && !hasPassword);
    std::ostringstream out;
    object.stringify(out);
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, out.str());
}

bool LoginHandler::readAttempt(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                               std::string& password, RequestIdentity& identity) {
    Poco::Logger& logger = authLogger();
    // Anybody may post here, before any check: the body is read only while it is small.
    std::string text;
    const BodyRead read = readSmallBody(request, kSmallBodyBytes, text);
    if (read == BodyRead::tooLarge) {
        answerTooLarge(request, response);
        return false;
    }
    // A body that never arrived in full guesses nothing: it is no attempt at all and is not counted
    // towards the lock-out, or strangers who merely cut their requests short would lock the operator out.
    if (read == BodyRead::incomplete) {
        answerIncompleteBody(response);
        return false;
    }

    // Both warnings are a stranger's to provoke at will: rate-limited per client address, so that
    // repeated attempts cannot fill the disk.
    identity = identityOf(request);
    const std::string& client = identity.key;
    password.clear();
    try {
        passwordFromBody(parseObject(text), password);
    } catch (const Poco::Exception& e) {
        password.clear();
        warnRateLimited(logger, "login-body|" + client,
                        "login body parse failed: " + sanitizeForLog(e.displayText(), kLoggedFailureBytes));
    } catch (const std::exception& e) {
        password.clear();
        warnRateLimited(logger, "login-body|" + client,
                        "login body parse failed: " + sanitizeForLog(e.what(), kLoggedFailureBytes));
    }
    return true;
}

void LoginHandler::answer(const UiAuth::CheckResult& check, const RequestIdentity& identity,
                          Poco::Net::HTTPServerResponse& response) {
    Poco::Logger& logger = authLogger();
    const std::string& client = identity.key;
    if (check.check == UiAuth::Check::accepted) {
        const std::string token = UiAuth::createSession();
        if (token.empty()) {
            sendJson(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                     R"({"ok":false,"error":"could not create session"})");
            return;
        }
        try {
            Poco::Net::HTTPCookie cookie(UiAuth::kCookieName, token);
            cookie.setPath("/");
            cookie.setMaxAge(static_cast<int>(UiAuth::kSessionLifetimeSeconds));
            cookie.setHttpOnly(true);
            cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_LAX);
            response.addCookie(cookie);
        } catch (const Poco::Exception& e) {
            poco_warning(logger, "set-cookie failed: " + e.displayText());
        }
        sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, R"({"ok":true})");
        return;
    }

    if (check.check == UiAuth::Check::clientBusy || check.check == UiAuth::Check::busy) {
        // Not checked: the password checks are taken by this client's own, or by everybody's. The minute's
        // report of the checks counts it; the page shows the text, or for this client's own a wait.
        const std::string seconds = std::to_string(check.retryAfterSeconds);
        response.set("Retry-After", seconds);
        if (check.check == UiAuth::Check::clientBusy) {
            sendJson(response, Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                     R"({"ok":false,"error":"too many logins at once from this address -- try again in )" + seconds +
                         R"( s","retryAfter":)" + seconds + "}");
        } else {
            sendJson(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                     R"({"ok":false,"error":"too many password checks waiting -- try again in )" + seconds +
                         R"( s","retryAfter":)" + seconds + "}");
        }
        return;
    }

    // Behind a reverse proxy the peer is the proxy: the line names the client it forwarded for.
    const std::string peer =
        client != identity.peerKey ? client + " (forwarded by " + identity.peer + ")" : identity.peer;
    warnRateLimited(logger, "login-failed|" + client, "failed UI login from " + peer);
    if (check.check == UiAuth::Check::lockedOut) {
        // Not checked at all: the page says to wait rather than that the password was wrong.
        const std::string seconds = std::to_string(check.retryAfterSeconds);
        response.set("Retry-After", seconds);
        sendJson(response, Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                 R"({"ok":false,"error":"too many failed logins from this address -- try again in )" + seconds +
                     R"( s","retryAfter":)" + seconds + "}");
        return;
    }
    sendJson(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, R"({"ok":false,"error":"wrong password"})");
}

void LoginHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    std::string password;
    RequestIdentity identity;
    if (!readAttempt(request, response, password, identity)) return;
    answer(UiAuth::checkLogin(password, identity.key, checksClientOf(identity)), identity, response);
}

void LoginHandler::handleRequestLater(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                      std::function<void()> done) {
    std::string password;
    RequestIdentity identity;
    if (!readAttempt(request, response, password, identity)) {
        done();
        return;
    }
    // The server keeps the request and the response until `done` is called.
    UiAuth::checkLoginAsync(password, identity.key, checksClientOf(identity),
                            [identity, &response, done = std::move(done)](const UiAuth::CheckResult& check) {
                                try {
                                    answer(check, identity, response);
                                } catch (...) {
                                    // The server answers a reply that was never sent with 500.
                                }
                                done();
                            });
}

void LogoutHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    const std::string token = identityOf(request).sessionToken;
    if (!token.empty()) UiAuth::removeSession(token);
    try {
        Poco::Net::HTTPCookie cookie(UiAuth::kCookieName, "");
        cookie.setPath("/");
        cookie.setMaxAge(0);
        response.addCookie(cookie);
    } catch (const Poco::Exception&) {
    }
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, R"({"ok":true})");
}

void PasswordHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    std::string text;
    const BodyRead read = readSmallBody(request, kSmallBodyBytes, text);
    if (read == BodyRead::tooLarge) {
        answerTooLarge(request, response);
        return;
    }
    // What arrived of a body cut short may still be a JSON object, of a password that was never sent.
    if (read == BodyRead::incomplete) {
        answerIncompleteBody(response);
        return;
    }
    std::string password;
    bool given = false;
    try {
        given = passwordFromBody(parseObject(text), password);
    } catch (const Poco::Exception& e) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, errorJson(e.displayText()));
        return;
    } catch (const std::exception& e) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, errorJson(e.what()));
        return;
    }
    if (!given) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                 R"j({"ok":false,"error":"password required (empty string clears it)"})j");
        return;
    }
    if (!UiAuth::setPassword(password)) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                 R"({"ok":false,"error":"could not persist password"})");
        return;
    }
    Poco::JSON::Object object;
    object.set("ok", true);
    object.set("loginRequired", UiAuth::hasPassword());
    std::ostringstream out;
    object.stringify(out);
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, out.str());
}

} // namespace vantorel
