#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
class IPAddress;
} // namespace Poco::Net

namespace vantorel {

class PasswordChecks;

// Who may use the web interface from another machine. Clients on this machine are always let in;
// others need a UI password to exist and the cookie of a session obtained by logging in with it.
// One process-wide unit of state: every operation may be called from any thread.
class UiAuth {
public:
    UiAuth() = delete;

    static constexpr int kIterations = 200000;
    static constexpr std::int64_t kSessionLifetimeSeconds = 604800;
    static constexpr std::size_t kMaxSessions = 1000;
    static constexpr int kFailuresBeforeLockout = 5;
    static constexpr std::int64_t kLockoutSeconds = 30;
    // Client addresses whose failures are counted at most; when full, the one whose last failure is oldest
    // is forgotten first.
    static constexpr std::size_t kMaxThrottledClients = 4096;
    static constexpr const char* kCookieName = "vantorel_session";

    // Reads the password record from the file (the service passes "<data folder>/ui_password.dat").
    static void load(const std::string& filePath);
    static bool hasPassword();
    // Why the password file could not be read at the load (a file left owned by another user, a disk error);
    // empty when it could, or there was none. Remote access is refused for that cause, and no new password
    // is written over the file while it holds.
    static std::string unreadableCause();
    // A non-empty password sets a new record, the empty text clears it; every session ends either way.
    // True when the new state reached the file.
    static bool setPassword(const std::string& password);
    // How a password check for a client ended. A locked-out client's attempt is not checked, nor one the
    // checks' pool refused (the client has too many waiting, or all clients together have); each of those
    // says when to try again.
    enum class Check { accepted, wrong, lockedOut, clientBusy, busy };
    struct CheckResult {
        Check check = Check::wrong;
        std::int64_t retryAfterSeconds = 0;
    };
    // Throttled per client address: five failures in a row from one address refuse that address's checks
    // for 30 s, while other addresses go on. The key derivations run on the pool PasswordChecks::forLogins()
    // (a few at once for the whole process, shared fairly between clients, a client where the password
    // succeeded before first), so that many addresses together can neither occupy every core nor keep the
    // operator waiting. The calling thread waits for the result.
    static CheckResult checkLogin(const std::string& password, const std::string& client);
    // The same, the password checks' queue counting the login against `checksClient` (an IPv6 client's /64,
    // whose addresses a host has as many of as it likes) while the lock-out counts `client`.
    static CheckResult checkLogin(const std::string& password, const std::string& client,
                                  const std::string& checksClient);
    // The same without waiting: `done` is called exactly once with the result, on the calling thread before
    // checkLoginAsync returns when no derivation is needed (a lock-out, no password, a refusal of the pool),
    // otherwise on a worker of the pool once the derivation is made, with no lock of UiAuth held.
    using CheckDone = std::function<void(const CheckResult&)>;
    static void checkLoginAsync(const std::string& password, const std::string& client, CheckDone done);
    static void checkLoginAsync(const std::string& password, const std::string& client,
                                const std::string& checksClient, CheckDone done);
    static bool checkPassword(const std::string& password, const std::string& client);
    // A new 64-digit session token, or the empty text when no random token could be made.
    static std::string createSession();
    static void removeSession(const std::string& token);
    // Whether the session is in the table and within its lifetime. An expired one is not removed here (the
    // callers hold locks of their own, under which no session-end listener may run): a route's check or
    // the next login removes it.
    static bool hasSession(const std::string& token);
    // The session gate's check: whether a password is set and the session is in the table and within its
    // lifetime. An expired one is removed here and reported to the listeners.
    static bool sessionLives(const std::string& token);

    // Told of every session that ends (logout, a password change or clear, eviction, expiry) once it is
    // gone from the table, with no lock of UiAuth held, so that what the session let in can be closed.
    using SessionEndListener = std::function<void(const std::string& token)>;
    static int addSessionEndListener(SessionEndListener listener);
    // After it returns the listener is not running and is never called again.
    static void removeSessionEndListener(int id);
    static std::string sessionToken(const Poco::Net::HTTPServerRequest& request);
    // True for a client on this machine: a loopback peer whose Host header, when it has one, names this
    // machine, and whose request no proxy forwarded (ClientAddress::isForwarded). A page from another
    // site that resolves its own name to 127.0.0.1 (DNS rebinding) still sends its own name as Host and is
    // treated as remote; so is every request a reverse proxy on this machine passes on, whatever Host it
    // sends.
    static bool isLoopback(const Poco::Net::HTTPServerRequest& request);
    static bool isAuthorized(const Poco::Net::HTTPServerRequest& request);

    static std::string randomToken();
    static std::string derive(const std::string& password, const std::string& salt, int iterations);
    static bool parseRecord(const std::string& text, int& iterations, std::string& salt, std::string& key);

    // 127.0.0.0/8 and ::1, also when a dual-stack listener reports them as ::ffff:127.x.y.z.
    static bool isLoopbackAddress(const Poco::Net::IPAddress& address);
    // Tests run their "other machines" on this one: with the switch on, every loopback address but
    // 127.0.0.1 and ::1 counts as another machine's everywhere (the requests' identity, the connections'
    // bounds, the forwarding headers). Never set outside tests.
    static void countOtherLoopbackAddressesAsRemoteForTesting(bool on);
    // A dotted-quad IPv4 literal in 127.0.0.0/8 (four decimal parts, no leading zeros).
    static bool isLoopbackIPv4Literal(const std::string& text);
    // Whether a Host header value names this machine: a loopback literal, "localhost" or the machine's
    // host name, ignoring case, with an optional port and trailing dot.
    static bool hostNamesThisMachine(const std::string& hostHeader);

    // Monotonic time in nanoseconds; tests replace the clock to step through lifetimes and lock-outs.
    using Clock = std::function<std::int64_t()>;
    static void setClockForTesting(Clock clock);
    static void setHostNameForTesting(const std::string& hostName);
    // The pool the password checks run on; nullptr: PasswordChecks::forLogins(). Tests that check many
    // passwords in a row give one without the strangers' rate, or with bounds of their own.
    static void usePasswordChecksForTesting(PasswordChecks* checks);
    static std::size_t throttledClientsForTesting();
    // Back to the state before load: no path, no password, no sessions, throttle open.
    static void resetForTesting();
    static std::size_t sessionCountForTesting();
};

} // namespace vantorel
