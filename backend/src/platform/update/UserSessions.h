#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantorel::platform {

// A logged-in user's session in which an installer may be started.
struct UserSession {
    std::string id;
    uid_t uid = 0;
    std::string display;  // X11 display of the session, empty when it has none
};

// The active user sessions, best candidate first.
class SessionSource {
public:
    virtual ~SessionSource() = default;
    virtual std::vector<UserSession> activeUserSessions() const = 0;
};

// logind's view: every active session of class "user" (on a seat or remote) in logind's order; when
// there is none or the list cannot be read, the active session of seat0 when it is of class "user". A
// greeter or lock-screen session has no logged-in user and is never listed.
class LogindSessionSource : public SessionSource {
public:
    std::vector<UserSession> activeUserSessions() const override;
};

} // namespace vantorel::platform
