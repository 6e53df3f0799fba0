#include "web/UiAuth.h"

#include "web/ClientAddress.h"
#include "web/PasswordChecks.h"
#include "core/LogSanitizer.h"
#include "web/LogLimiter.h"
#include "platform/files/DurableFile.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/UUIDGenerator.h>

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace vantorel {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::uint32_t kDerivedKeyBytes = 32;

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string readHostName() {
    try {
        return lowerAscii(Poco::Net::DNS::hostName());
    } catch (...) {
        return {};
    }
}

struct State {
    std::mutex recordMutex; // path, record, sessions, unreadable
    std::string path;
    std::string record;
    // Why the file could not be read at the load (empty when it could, or there was none).
    std::string unreadable;
    std::unordered_map<std::string, std::int64_t> sessions;

    // Failed checks per client address: consecutive failures since its last success or lock-out, the end
    // of its lock-out (0 when none) and the time of its last failure, by which the oldest is forgotten.
    struct Throttle {
        int failCount = 0;
        std::int64_t lockedUntil = 0;
        std::int64_t lastFailure = 0;
    };
    std::mutex throttleMutex; // throttles
    std::unordered_map<std::string, Throttle> throttles;

    std::mutex hooksMutex;
    UiAuth::Clock clock = steadyNow;
    PasswordChecks* checks = nullptr; // none: PasswordChecks::forLogins()
    std::string hostName = readHostName();

    // Held while listeners run, so removing one waits for a call in progress. Never taken together with
    // recordMutex: the ended sessions are collected under recordMutex and reported after it is released.
    std::mutex listenersMutex;
    std::map<int, UiAuth::SessionEndListener> listeners;
    int nextListenerId = 1;
};

// Never destroyed: request threads may still ask after the service's objects are gone.
State& state() {
    static State* s = new State;
    return *s;
}

std::int64_t now() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.hooksMutex);
    return s.clock();
}

Poco::Logger& authLogger() { return Poco::Logger::get("UiAuth"); }

PasswordChecks& passwordChecks() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.hooksMutex);
    return s.checks != nullptr ? *s.checks : PasswordChecks::forLogins();
}

// The password file's folder comes from vantorel.cfg, and the library's failure texts quote it.
std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }

using SessionMap = std::unordered_map<std::string, std::int64_t>;
using EndedSessions = std::vector<std::string>;

// Removes a session and notes its token for the listeners; the caller holds recordMutex.
SessionMap::iterator eraseSession(SessionMap& sessions, SessionMap::iterator entry, EndedSessions& ended) {
    ended.push_back(entry->first);
    return sessions.erase(entry);
}

void eraseAllSessions(SessionMap& sessions, EndedSessions& ended) {
    for (auto it = sessions.begin(); it != sessions.end();) it = eraseSession(sessions, it, ended);
}

// Called with no lock of UiAuth held but listenersMutex.
void reportEndedSessions(const EndedSessions& ended) {
    if (ended.empty()) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.listenersMutex);
    for (const std::string& token : ended) {
        for (const auto& [id, listener] : s.listeners) {
            try {
                listener(token);
            } catch (...) {
                // One listener's failure must not keep the others from closing what the session let in.
            }
        }
    }
}

// Writes or removes the password file; the caller holds recordMutex.
bool persist(State& s) {
    Poco::Logger& logger = authLogger();
    if (s.path.empty()) return false;
    if (s.record.empty()) {
        try {
            Poco::File file(s.path);
            if (file.exists()) file.remove();
            return true;
        } catch (const Poco::Exception& e) {
            poco_warning(logger, "could not remove password file: " + shown(e.displayText()));
            return false;
        }
    }
    // Through a symbolic link to the file it leads to, which is the file the next start reads.
    std::string file;
    try {
        file = platform::saveTarget(s.path);
    } catch (const Poco::Exception& e) {
        poco_error(logger, "persisting password failed: " + shown(e.displayText()));
        return false;
    }
    const std::string temporary = file + ".tmp";
    // The record is a password hash: only the service's own account may read it, so the file is created
    // owner-only before anything is written into it. It is on the disk before it replaces the old record,
    // so a power cut never leaves an empty file that would switch the login off.
    bool opened = false;
    try {
        platform::writeSyncedFile(temporary, s.record, platform::FileAccess::OwnerOnly, &opened);
    } catch (const Poco::Exception& e) {
        poco_error(logger, (opened ? "write failed: " : "cannot open ") + shown(temporary) + ": " +
                               shown(e.displayText()));
        return false;
    }
    try {
        platform::renameSynced(temporary, file);
        return true;
    } catch (const Poco::Exception& e) {
        poco_error(logger, "persisting password failed: " + shown(e.displayText()));
    } catch (const std::exception& e) {
        poco_error(logger, std::string("persisting password failed: ") + shown(e.what()));
    }
    // The old record is still in place; the copy that could not replace it goes.
    platform::removeTemporary(temporary);
    return false;
}

// Reads a decimal integer the way strtol does (leading blanks and a sign accepted, text after the digits
// ignored); false when there is no number or it does not fit 32 bits.
bool readIterations(const std::string& field, int& value) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    if (parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max()) return false;
    value = static_cast<int>(parsed);
    return true;
}

bool isDecimal(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

} // namespace

std::string UiAuth::randomToken() {
    try {
        std::string text = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        std::string token;
        token.reserve(32);
        for (char c : text) {
            if (c != '-') token.push_back(c);
        }
        return token;
    } catch (const Poco::Exception& e) {
        poco_error(authLogger(), "random generation failed: " + e.displayText());
        return {};
    }
}

std::string UiAuth::derive(const std::string& password, const std::string& salt, int iterations) {
    // OpenSSL's SHA-256 is several times faster than Poco's: the same key in a fraction of the time, so that
    // a login is quick whatever else keeps the processor busy. The cost of a guess is kept by the pool's
    // bounds, not by a slow implementation: a guesser's own would be fast anyway.
    Poco::DigestEngine::Digest key(kDerivedKeyBytes);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        throw Poco::RuntimeException("key derivation failed");
    }
    return Poco::DigestEngine::digestToHex(key);
}

bool UiAuth::parseRecord(const std::string& text, int& iterations, std::string& salt, std::string& key) {
    static const std::string scheme = "pbkdf2$";
    if (text.size() <= 6 || text.compare(0, scheme.size(), scheme) != 0) return false;
    const std::size_t iterationsStart = scheme.size();
    const std::size_t iterationsEnd = text.find('$', iterationsStart);
    if (iterationsEnd == std::string::npos) return false;
    const std::size_t saltEnd = text.find('$', iterationsEnd + 1);
    if (saltEnd == std::string::npos) return false;
    std::size_t keyEnd = text.find_first_of("\r\n", saltEnd + 1);
    if (keyEnd == std::string::npos) keyEnd = text.size();

    const std::string iterationsField = text.substr(iterationsStart, iterationsEnd - iterationsStart);
    std::string saltField = text.substr(iterationsEnd + 1, saltEnd - iterationsEnd - 1);
    std::string keyField = text.substr(saltEnd + 1, keyEnd - saltEnd - 1);
    if (iterationsField.empty() || saltField.empty() || keyField.empty()) return false;
    int count = 0;
    if (!readIterations(iterationsField, count) || count <= 0) return false;
    iterations = count;
    salt = std::move(saltField);
    key = std::move(keyField);
    return true;
}

void UiAuth::load(const std::string& filePath) {
    State& s = state();
    Poco::Logger& logger = authLogger();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    s.path = filePath;
    s.record.clear();
    // A save that a run did not finish (its disk full, the process ended part way) left its copy behind.
    try {
        platform::removeTemporary(platform::saveTarget(filePath) + ".tmp");
    } catch (const Poco::Exception&) {
        // A link that cannot be followed: no copy of ours lies behind it, and reading below says the rest.
    }
    s.unreadable.clear();
    std::string text;
    try {
        if (platform::existsAndIsNotRegularFile(filePath)) throw Poco::OpenFileException(filePath, "not a regular file");
        text = platform::readStoredFile(filePath);
    } catch (const Poco::FileNotFoundException&) {
        // No password was ever set.
    } catch (const Poco::Exception& e) {
        // A file where a folder on the way should be: no password file is there either.
        if (e.code() != ENOTDIR) s.unreadable = shown(e.displayText());
    }
    // The byte order mark an editor may write in front of UTF-8 text is no part of the record: without it
    // the file would read as malformed and a new password could be set over the operator's.
    static const std::string byteOrderMark = "\xEF\xBB\xBF";
    if (text.compare(0, byteOrderMark.size(), byteOrderMark) == 0) text.erase(0, byteOrderMark.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    int iterations = 0;
    std::string salt, key;
    if (parseRecord(text, iterations, salt, key)) {
        s.record = text;
    } else if (!text.empty()) {
        poco_warning(logger, "ui_password.dat is malformed -- ignoring it, login stays disabled");
    }
    if (!s.unreadable.empty()) {
        // The operator's password is in that file: it is kept as it is, and no new one is written over it.
        poco_error(logger, "ui_password.dat cannot be read (" + s.unreadable + ") -- network access is REFUSED "
                           "(loopback only) until it can be read; the file is kept as it is (mend its owner or "
                           "permissions, then restart)");
    } else if (!s.record.empty()) {
        poco_information(logger, "UI password is set -- remote access requires login (loopback stays exempt)");
    } else {
        poco_information(logger, "No UI password set -- network access is REFUSED (loopback only). Set one from the "
                                 "machine itself to enable LAN/WAN access.");
    }
}

std::string UiAuth::unreadableCause() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    return s.unreadable;
}

bool UiAuth::hasPassword() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    return !s.record.empty();
}

bool UiAuth::setPassword(const std::string& password) {
    State& s = state();
    Poco::Logger& logger = authLogger();
    EndedSessions ended;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(s.recordMutex);
        if (!s.unreadable.empty()) {
            // The stored password is the operator's, only unreadable now: never replaced by another.
            poco_error(logger, "UI password not changed: ui_password.dat cannot be read (" + s.unreadable +
                                   ") and is not written over");
            return false;
        }
        // A change takes effect only once it is stored: one in force but not on the disk would give the old
        // password back at the next start, without a word, after the operator was told it failed.
        const std::string previous = s.record;
        if (!password.empty()) {
            const std::string salt = randomToken();
            if (salt.empty()) return false;
            const std::string key = derive(password, salt, kIterations);
            s.record = "pbkdf2$" + std::to_string(kIterations) + "$" + salt + "$" + key;
        } else {
            s.record.clear();
        }
        ok = persist(s);
        if (!ok) {
            s.record = previous;
            poco_error(logger, "UI password not changed: it could not be stored -- the one in force and its "
                               "sessions stay");
        } else {
            eraseAllSessions(s.sessions, ended);
            poco_information(logger, password.empty() ? "UI password cleared -- login disabled"
                                                      : "UI password set -- remote access now requires login");
        }
    }
    reportEndedSessions(ended);
    return ok;
}

bool UiAuth::checkPassword(const std::string& password, const std::string& client) {
    return checkLogin(password, client).check == Check::accepted;
}

namespace {

// A login's check as far as it goes before a derivation: the result when none is needed (a lock-out, no
// password), else the derivation to make, on the record in force when it was asked.
struct LoginStart {
    std::optional<UiAuth::CheckResult> result;
    PasswordChecks::Check derivation;
};

LoginStart startLogin(const std::string& password, const std::string& client) {
    State& s = state();
    {
        const std::int64_t t = now();
        std::lock_guard<std::mutex> lock(s.throttleMutex);
        const auto known = s.throttles.find(client);
        if (known != s.throttles.end() && t < known->second.lockedUntil) {
            const std::int64_t left = known->second.lockedUntil - t;
            return {UiAuth::CheckResult{UiAuth::Check::lockedOut, (left + kNanosPerSecond - 1) / kNanosPerSecond}, {}};
        }
    }
    std::string record;
    {
        std::lock_guard<std::mutex> lock(s.recordMutex);
        record = s.record;
    }
    int iterations = 0;
    std::string salt, key;
    if (record.empty() || !UiAuth::parseRecord(record, iterations, salt, key)) return {UiAuth::CheckResult{}, {}};
    return {std::nullopt, [password, salt, key, iterations] {
                try {
                    const std::string computed = UiAuth::derive(password, salt, iterations);
                    if (computed.size() != key.size()) return false;
                    unsigned char difference = 0;
                    for (std::size_t i = 0; i < computed.size(); ++i) {
                        difference |= static_cast<unsigned char>(computed[i] ^ key[i]);
                    }
                    return difference == 0;
                } catch (const Poco::Exception& e) {
                    poco_warning(authLogger(), "password check failed: " + e.displayText());
                    return false;
                }
            }};
}

// The lock-out's count after a derivation, and the result; a check the pool refused is not counted.
UiAuth::CheckResult finishLogin(const std::string& client, PasswordChecks::Outcome outcome) {
    const std::int64_t waitSeconds =
        std::chrono::ceil<std::chrono::seconds>(passwordChecks().limits().maxWait).count();
    switch (outcome) {
    case PasswordChecks::Outcome::accepted:
    case PasswordChecks::Outcome::wrong:
        break;
    case PasswordChecks::Outcome::clientBusy:
        return {UiAuth::Check::clientBusy, waitSeconds};
    case PasswordChecks::Outcome::busy:
    case PasswordChecks::Outcome::timedOut:
    case PasswordChecks::Outcome::stopped:
        return {UiAuth::Check::busy, waitSeconds};
    }
    State& s = state();
    const std::int64_t t = now();
    bool lockedOut = false;
    {
        std::lock_guard<std::mutex> lock(s.throttleMutex);
        if (outcome == PasswordChecks::Outcome::accepted) {
            s.throttles.erase(client);
            return {UiAuth::Check::accepted, 0};
        }
        auto entry = s.throttles.find(client);
        if (entry == s.throttles.end()) {
            // Many addresses failing at once cannot grow the table without bound: the address whose last
            // failure is oldest makes room.
            if (s.throttles.size() >= UiAuth::kMaxThrottledClients) {
                auto oldest = s.throttles.begin();
                for (auto it = s.throttles.begin(); it != s.throttles.end(); ++it) {
                    if (it->second.lastFailure < oldest->second.lastFailure) oldest = it;
                }
                s.throttles.erase(oldest);
            }
            entry = s.throttles.emplace(client, State::Throttle{}).first;
        }
        State::Throttle& throttle = entry->second;
        throttle.lastFailure = t;
        if (++throttle.failCount >= UiAuth::kFailuresBeforeLockout) {
            throttle.failCount = 0;
            throttle.lockedUntil = t + UiAuth::kLockoutSeconds * kNanosPerSecond;
            lockedOut = true;
        }
    }
    if (lockedOut) {
        // One line per lock-out at most, and per address: a client chooses its address and its pace.
        warnRateLimited(authLogger(), "lockout|" + client,
                        "too many failed UI logins from " + client + " -- logins from there are refused for 30 s "
                        "(other addresses, and the machine's own browser, are unaffected)");
    }
    return {UiAuth::Check::wrong, 0};
}

} // namespace

UiAuth::CheckResult UiAuth::checkLogin(const std::string& password, const std::string& client) {
    return checkLogin(password, client, client);
}

UiAuth::CheckResult UiAuth::checkLogin(const std::string& password, const std::string& client,
                                       const std::string& checksClient) {
    LoginStart start = startLogin(password, client);
    if (start.result) return *start.result;
    return finishLogin(client, passwordChecks().run(checksClient, std::move(start.derivation)));
}

void UiAuth::checkLoginAsync(const std::string& password, const std::string& client, CheckDone done) {
    checkLoginAsync(password, client, client, std::move(done));
}

void UiAuth::checkLoginAsync(const std::string& password, const std::string& client, const std::string& checksClient,
                             CheckDone done) {
    LoginStart start = startLogin(password, client);
    if (start.result) {
        if (done) done(*start.result);
        return;
    }
    passwordChecks().submit(checksClient, std::move(start.derivation),
                                       [client, done = std::move(done)](PasswordChecks::Outcome outcome) {
                                           const CheckResult result = finishLogin(client, outcome);
                                           if (done) done(result);
                                       });
}

std::string UiAuth::createSession() {
    const std::string token = randomToken() + randomToken();
    if (token.empty()) return token;
    State& s = state();
    const std::int64_t created = now();
    EndedSessions ended;
    {
        std::lock_guard<std::mutex> lock(s.recordMutex);
        const std::int64_t lifetime = kSessionLifetimeSeconds * kNanosPerSecond;
        for (auto it = s.sessions.begin(); it != s.sessions.end();) {
            if (created - it->second > lifetime) {
                it = eraseSession(s.sessions, it, ended);
            } else {
                ++it;
            }
        }
        if (s.sessions.size() >= kMaxSessions) {
            auto oldest = s.sessions.begin();
            for (auto it = s.sessions.begin(); it != s.sessions.end(); ++it) {
                if (it->second < oldest->second) oldest = it;
            }
            eraseSession(s.sessions, oldest, ended);
        }
        s.sessions[token] = created;
    }
    reportEndedSessions(ended);
    return token;
}

void UiAuth::removeSession(const std::string& token) {
    State& s = state();
    EndedSessions ended;
    {
        std::lock_guard<std::mutex> lock(s.recordMutex);
        auto it = s.sessions.find(token);
        if (it != s.sessions.end()) eraseSession(s.sessions, it, ended);
    }
    reportEndedSessions(ended);
}

bool UiAuth::hasSession(const std::string& token) {
    State& s = state();
    const std::int64_t t = now();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    const auto it = s.sessions.find(token);
    return it != s.sessions.end() && t - it->second <= kSessionLifetimeSeconds * kNanosPerSecond;
}

int UiAuth::addSessionEndListener(SessionEndListener listener) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.listenersMutex);
    const int id = s.nextListenerId++;
    s.listeners.emplace(id, std::move(listener));
    return id;
}

void UiAuth::removeSessionEndListener(int id) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.listenersMutex);
    s.listeners.erase(id);
}

std::string UiAuth::sessionToken(const Poco::Net::HTTPServerRequest& request) {
    try {
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        return cookies.get(kCookieName, "");
    } catch (...) {
        return {};
    }
}

namespace {
std::atomic<bool> otherLoopbackIsRemote{false};

bool countsAsLoopback(const Poco::Net::IPAddress& mapped) {
    if (!mapped.isLoopback()) return false;
    if (!otherLoopbackIsRemote.load(std::memory_order_relaxed)) return true;
    const std::string text = mapped.toString();
    return text == "127.0.0.1" || text == "::1";
}
} // namespace

void UiAuth::countOtherLoopbackAddressesAsRemoteForTesting(bool on) { otherLoopbackIsRemote.store(on); }

bool UiAuth::isLoopbackAddress(const Poco::Net::IPAddress& address) {
    if (address.isLoopback()) return countsAsLoopback(address);
    // Poco 1.11 does not see ::ffff:127.0.0.1 as loopback, and a dual-stack listener reports every
    // IPv4 client in that form.
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.isIPv4Mapped()) {
        const std::string text = address.toString();
        const std::size_t colon = text.rfind(':');
        Poco::Net::IPAddress mapped;
        if (colon != std::string::npos && Poco::Net::IPAddress::tryParse(text.substr(colon + 1), mapped)) {
            return countsAsLoopback(mapped);
        }
    }
    return false;
}

bool UiAuth::isLoopbackIPv4Literal(const std::string& text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!isDecimal(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        const int value = std::atoi(part.c_str());
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool UiAuth::hostNamesThisMachine(const std::string& hostHeader) {
    std::string host = lowerAscii(hostHeader);
    std::string name;
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (!port.empty() && !isDecimal(port)) return false;
        }
        Poco::Net::IPAddress address;
        if (!Poco::Net::IPAddress::tryParse(host.substr(1, close - 1), address)) return false;
        return address.family() == Poco::Net::IPAddress::IPv6 && isLoopbackAddress(address);
    }
    const std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string::npos) {
        port = host.substr(colon + 1);
        if (!port.empty() && !isDecimal(port)) return false;
    }
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    if (name == "localhost" || isLoopbackIPv4Literal(name)) return true;
    std::string hostName;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.hooksMutex);
        hostName = s.hostName;
    }
    if (!hostName.empty() && hostName.back() == '.') hostName.pop_back();
    return !hostName.empty() && name == hostName;
}

bool UiAuth::isLoopback(const Poco::Net::HTTPServerRequest& request) {
    try {
        if (!isLoopbackAddress(request.clientAddress().host())) return false;
        // A reverse proxy on this machine connects from loopback for clients anywhere: whatever Host it
        // passes on, a request it forwarded is a remote one.
        if (ClientAddress::isForwarded(request)) return false;
        const std::string host = request.get("Host", "");
        return host.empty() || hostNamesThisMachine(host);
    } catch (...) {
        return false;
    }
}

bool UiAuth::isAuthorized(const Poco::Net::HTTPServerRequest& request) {
    if (isLoopback(request)) return true;
    return sessionLives(sessionToken(request));
}

bool UiAuth::sessionLives(const std::string& token) {
    if (token.empty() || !hasPassword()) return false;
    State& s = state();
    const std::int64_t t = now();
    EndedSessions ended;
    {
        std::lock_guard<std::mutex> lock(s.recordMutex);
        auto it = s.sessions.find(token);
        if (it == s.sessions.end()) return false;
        if (t - it->second <= kSessionLifetimeSeconds * kNanosPerSecond) return true;
        eraseSession(s.sessions, it, ended);
    }
    reportEndedSessions(ended);
    return false;
}

void UiAuth::setClockForTesting(Clock clock) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.hooksMutex);
    s.clock = clock ? std::move(clock) : Clock(steadyNow);
}

void UiAuth::usePasswordChecksForTesting(PasswordChecks* checks) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.hooksMutex);
    s.checks = checks;
}

void UiAuth::setHostNameForTesting(const std::string& hostName) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.hooksMutex);
    s.hostName = lowerAscii(hostName);
}

void UiAuth::resetForTesting() {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.recordMutex);
        s.path.clear();
        s.record.clear();
        s.unreadable.clear();
        s.sessions.clear();
    }
    std::lock_guard<std::mutex> lock(s.throttleMutex);
    s.throttles.clear();
}

std::size_t UiAuth::throttledClientsForTesting() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.throttleMutex);
    return s.throttles.size();
}

std::size_t UiAuth::sessionCountForTesting() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    return s.sessions.size();
}

} // namespace vantorel
