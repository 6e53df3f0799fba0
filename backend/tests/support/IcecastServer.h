#pragma once

#include "support/Peers.h"

#include <string>

namespace vantorel::test {

// An icecast2 server on a free loopback port for the life of the object, with a configuration of its
// own: sources may pause for a minute before the server drops them, late listeners get no burst of
// earlier audio (they hear the stream from the moment they join), and, run as root, it drops to the
// icecast2 user with a log folder of that user. The constructor returns once the server answers its status
// page with its statistics begun (and the Shoutcast port takes connections, when there is one), starting it
// again when it crashed in its own start-up, and throws with the server's own words when it does not
// start; the destructor stops the server by its process id and reaps it. Tests that use it start with
// VANTOREL_REQUIRE_PEER("icecast2").
class IcecastServer {
public:
    static constexpr const char* kSourcePassword = "hackme-source";
    static constexpr const char* kAdminPassword = "hackme-admin";

    // With a Shoutcast mount, the server also takes Shoutcast version 1 sources on port() + 1 for that
    // mount, and "/admin.cgi" on port() changes that mount's title.
    // A port of 0 takes a free one; a given port lets a test start a server again where one stopped.
    explicit IcecastServer(const std::string& shoutcastMount = {}, unsigned short port = 0);
    ~IcecastServer();
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the mount.
    std::string url(const std::string& mount) const;
    // The body of "/status-json.xsl"; throws when the server does not answer it.
    std::string statusJson() const;
    // The title the status page shows for the mount; empty when the mount has no source or no title, or
    // when the page is no valid JSON (icecast2 now and then serves such a page while a source comes or
    // goes), so that callers simply ask again.
    std::string mountTitle(const std::string& mount) const;
    // The server's error log so far, for failure messages.
    std::string errorLog() const;
    // Whether the server process still runs, else how it ended and what it printed, for failure messages.
    std::string processState();
    // Stops the server's process (SIGSTOP) and lets it go on (SIGCONT): stopped, it reads nothing, while
    // its kernel still takes connections and what its sockets' buffers hold.
    void pause();
    void resume();

private:
    // Starts icecast2 with the configuration and waits (bounded) until it takes connections: 0 then, or the
    // signal that ended a start crashing in icecast2's own start-up; throws when it ends otherwise or
    // does not start in time.
    int launch(const std::string& configPath, bool shoutcast);
    void stop();

    TemporaryFolder folder_;
    unsigned short port_ = 0;
    int pid_ = -1;
};

} // namespace vantorel::test
