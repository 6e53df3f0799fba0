#include "support/IcecastServer.h"

#include "support/FreePort.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantorel::test {

namespace {

constexpr auto kStartBound = std::chrono::seconds(20);
constexpr auto kStopBound = std::chrono::seconds(10);
// How often a start that crashes in icecast2's own start-up is made again.
constexpr int kStartAttempts = 5;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool portAnswers(unsigned short port) {
    try {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(1, 0));
        return true;
    } catch (...) {
        return false;
    }
}

bool reaped(int pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// The server's own status page answers, and its statistics have begun: the port is icecast2's and it
// serves requests, which a bare connection does not show (another listener may hold the port). The
// statistics thread handles its events in order, its own start ("server_start") after whatever the
// server's first connections reported: once that shows, those have been handled.
bool statusPageAnswers(unsigned short port) {
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(2, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/status-json.xsl",
                                       Poco::Net::HTTPMessage::HTTP_1_0);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        std::string text;
        Poco::StreamCopier::copyToString(body, text);
        return response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK && text.find("icestats") != std::string::npos &&
               text.find("\"server_start\"") != std::string::npos;
    } catch (...) {
        return false;
    }
}

} // namespace

IcecastServer::IcecastServer(const std::string& shoutcastMount, unsigned short port) {
    const std::string logFolder = folder_.file("log");
    if (::mkdir(logFolder.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + logFolder);
    // icecast2 refuses to run as root; it drops to its own user after binding, so its logs must be that
    // user's.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        const passwd* user = ::getpwnam("icecast2");
        const group* grp = ::getgrnam("icecast");
        if (user == nullptr || grp == nullptr) throw std::runtime_error("the icecast2 user or icecast group is missing");
        if (::chown(logFolder.c_str(), user->pw_uid, grp->gr_gid) != 0) {
            throw std::runtime_error("cannot hand " + logFolder + " to icecast2");
        }
    }
    const bool shoutcast = !shoutcastMount.empty();
    port_ = port != 0 ? port : shoutcast ? freePortRun(2) : freePort();
    const std::string configPath = folder_.file("icecast.xml");
    {
        std::ofstream config(configPath);
        config << "<icecast>\n"
                  "  <location>loopback</location>\n"
                  "  <admin>test@localhost</admin>\n"
                  "  <limits>\n"
                  "    <clients>32</clients>\n"
                  "    <sources>8</sources>\n"
                  "    <queue-size>524288</queue-size>\n"
                  "    <client-timeout>30</client-timeout>\n"
                  "    <header-timeout>15</header-timeout>\n"
                  // A test may hold a source quiet for a while (a title, a second source) on a busy machine.
                  "    <source-timeout>60</source-timeout>\n"
                  // No replay of the stream's first seconds: a late listener hears what is sent after it joined.
                  "    <burst-size>0</burst-size>\n"
                  "  </limits>\n"
                  "  <authentication>\n"
                  "    <source-password>" << kSourcePassword << "</source-password>\n"
                  "    <relay-password>" << kAdminPassword << "</relay-password>\n"
                  "    <admin-user>admin</admin-user>\n"
                  "    <admin-password>" << kAdminPassword << "</admin-password>\n"
                  "  </authentication>\n"
                  "  <hostname>127.0.0.1</hostname>\n";
        if (shoutcast) {
            // Top level, and before the sockets: the compatible socket takes the mount named so far,
            // and "/admin.cgi" on the main port finds it only here.
            config << "  <shoutcast-mount>" << shoutcastMount << "</shoutcast-mount>\n";
        }
        config << "  <listen-socket>\n"
                  "    <port>" << port_ << "</port>\n"
                  "    <bind-address>127.0.0.1</bind-address>\n"
                  "  </listen-socket>\n";
        if (shoutcast) {
            config << "  <listen-socket>\n"
                      "    <port>" << port_ + 1 << "</port>\n"
                      "    <bind-address>127.0.0.1</bind-address>\n"
                      "    <shoutcast-compat>1</shoutcast-compat>\n"
                      "  </listen-socket>\n";
        }
        config << "  <fileserve>1</fileserve>\n"
                  "  <paths>\n"
                  "    <basedir>/usr/share/icecast2</basedir>\n"
                  "    <logdir>" << logFolder << "</logdir>\n"
                  "    <webroot>/usr/share/icecast2/web</webroot>\n"
                  "    <adminroot>/usr/share/icecast2/admin</adminroot>\n"
                  "  </paths>\n"
                  "  <logging>\n"
                  "    <accesslog>access.log</accesslog>\n"
                  "    <errorlog>error.log</errorlog>\n"
                  "    <loglevel>3</loglevel>\n"
                  "  </logging>\n"
                  "  <security>\n"
                  "    <chroot>0</chroot>\n";
        if (asRoot) {
            config << "    <changeowner><user>icecast2</user><group>icecast</group></changeowner>\n";
        }
        config << "  </security>\n"
                  "</icecast>\n";
        if (!config) throw std::runtime_error("cannot write " + configPath);
    }

    // icecast2 2.4.4 takes connections before its statistics thread has set its own counters, and that
    // thread crashes (a null pointer) on a counter that a connection changed before then: the first
    // request for the status page, or a client under test that connects at once (as stream outputs do
    // when a server comes back on their port). A start that ends in such a crash is made again.
    for (int attempt = 1;; ++attempt) {
        const pid_t crashed = launch(configPath, shoutcast);
        if (crashed == 0) return;
        if (attempt == kStartAttempts) {
            throw std::runtime_error("icecast2 crashed at start " + std::to_string(kStartAttempts) +
                                     " times (signal " + std::to_string(crashed) + "): " + errorLog());
        }
    }
}

int IcecastServer::launch(const std::string& configPath, bool shoutcast) {
    const std::string outputPath = folder_.file("output.txt");
    std::vector<std::string> args{"icecast2", "-c", configPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork for icecast2");
    if (pid == 0) {
        // Ends the server with a test that dies before it (until the server changes its user, which
        // clears this; the destructor stops it in every other case).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(out);
        }
        ::execvp("icecast2", argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) return WTERMSIG(status);
            throw std::runtime_error("icecast2 ended at start: " + readFile(outputPath) + errorLog());
        }
        if (statusPageAnswers(port_) && (!shoutcast || portAnswers(static_cast<unsigned short>(port_ + 1)))) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("icecast2 did not take connections within 20 s: " + readFile(outputPath) + errorLog());
}

IcecastServer::~IcecastServer() { stop(); }

std::string IcecastServer::processState() {
    if (pid_ <= 0) return "icecast2 is not running";
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return "icecast2 (pid " + std::to_string(pid_) + ") is running";
    pid_ = -1;
    std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exited with status " + std::to_string(WEXITSTATUS(status));
    return "icecast2 has ended (" + how + "): " + readFile(folder_.file("output.txt"));
}

void IcecastServer::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void IcecastServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void IcecastServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A paused server takes the signal once it goes on.
    ::kill(pid_, SIGCONT);
    const auto until = std::chrono::steady_clock::now() + kStopBound;
    while (!reaped(pid_)) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::string IcecastServer::url(const std::string& mount) const {
    return "http://127.0.0.1:" + std::to_string(port_) + mount;
}

std::string IcecastServer::statusJson() const {
    Poco::Net::HTTPClientSession session("127.0.0.1", port_);
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/status-json.xsl", Poco::Net::HTTPMessage::HTTP_1_0);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    std::string text;
    Poco::StreamCopier::copyToString(body, text);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        throw std::runtime_error("status-json.xsl answered " + std::to_string(response.getStatus()));
    }
    return text;
}

std::string IcecastServer::mountTitle(const std::string& mount) const {
    Poco::JSON::Object::Ptr stats;
    try {
        Poco::JSON::Parser parser;
        stats = parser.parse(statusJson()).extract<Poco::JSON::Object::Ptr>()->getObject("icestats");
    } catch (const Poco::Exception&) {
        return {};
    } catch (const std::runtime_error&) {
        return {};
    }
    if (!stats || !stats->has("source")) return {};
    // One source: an object; several: a list.
    std::vector<Poco::JSON::Object::Ptr> sources;
    if (auto list = stats->getArray("source")) {
        for (std::size_t i = 0; i < list->size(); ++i) sources.push_back(list->getObject(static_cast<unsigned>(i)));
    } else {
        sources.push_back(stats->getObject("source"));
    }
    for (const auto& source : sources) {
        if (source && source->optValue<std::string>("listenurl", "") == url(mount)) {
            return source->optValue<std::string>("title", "");
        }
    }
    return {};
}

std::string IcecastServer::errorLog() const { return readFile(folder_.file("log/error.log")); }

} // namespace vantorel::test
