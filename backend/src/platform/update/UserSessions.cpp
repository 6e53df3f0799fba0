/*
 * Lists logged-in user sessions through logind: each session id is kept only when its class is
 * "user" and it is active, then described by uid and display. Only when none qualifies is seat0's
 * active session tried the same way. Every string logind hands back is copied and freed.
 */
#include "platform/update/UserSessions.h"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>

namespace vantorel::platform {

namespace {

// Copies a string logind allocated and frees it; null gives an empty string.
std::string takeText(char* text) {
    std::string value = text != nullptr ? text : "";
    std::free(text);
    return value;
}

bool isActiveUserSession(const char* id) {
    char* sessionClass = nullptr;
    if (sd_session_get_class(id, &sessionClass) < 0) return false;
    if (takeText(sessionClass) != "user") return false;
    return sd_session_is_active(id) > 0;
}

bool describe(const char* id, UserSession& session) {
    uid_t uid = 0;
    if (sd_session_get_uid(id, &uid) < 0) return false;
    session.id = id;
    session.uid = uid;
    char* display = nullptr;
    // A failed display lookup leaves the display empty instead of dropping the session.
    session.display = sd_session_get_display(id, &display) >= 0 ? takeText(display) : std::string();
    return true;
}

} // namespace

std::vector<UserSession> LogindSessionSource::activeUserSessions() const {
    std::vector<UserSession> found;
    char** ids = nullptr;
    const int count = sd_get_sessions(&ids);
    if (count > 0 && ids != nullptr) {
        for (int i = 0; i < count; ++i) {
            UserSession session;
            if (isActiveUserSession(ids[i]) && describe(ids[i], session)) found.push_back(session);
        }
    }
    if (ids != nullptr) {
        // The id array ends with a null entry, so freeing walks to that terminator rather than
        // relying on count.
        for (int i = 0; ids[i] != nullptr; ++i) std::free(ids[i]);
        std::free(ids);
    }
    if (!found.empty()) return found;

    // The counterpart of the active console session.
    char* seatSession = nullptr;
    if (sd_seat_get_active("seat0", &seatSession, nullptr) >= 0 && seatSession != nullptr) {
        const std::string id = takeText(seatSession);
        UserSession session;
        if (isActiveUserSession(id.c_str()) && describe(id.c_str(), session)) found.push_back(session);
    }
    return found;
}

} // namespace vantorel::platform
