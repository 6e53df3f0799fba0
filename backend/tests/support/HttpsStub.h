#pragma once

// A loopback HTTPS server with certificates of a test authority: the update server of the update
// tests, shared by the update unit's tests and the update endpoints' tests.

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vantorel::test {

inline void runQuietly(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A certificate authority, a server certificate for "localhost" signed by it, a second authority
// that signed nothing the server presents, and a self-signed certificate for "localhost" that no
// authority vouches for; made fresh for each run.
struct TestCertificates {
    std::string dir, ca, otherCa, cert, key, selfSignedCert, selfSignedKey;
};

inline const TestCertificates& certificates() {
    static TestCertificates made = [] {
        TestCertificates c;
        char pattern[] = "/tmp/vantorel-update-ca-XXXXXX";
        c.dir = ::mkdtemp(pattern);
        static std::string removeAtExit = c.dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removeAtExit, ignored);
        });
        c.ca = c.dir + "/ca.pem";
        c.otherCa = c.dir + "/other-ca.pem";
        c.cert = c.dir + "/server.pem";
        c.key = c.dir + "/server.key";
        c.selfSignedCert = c.dir + "/self-signed.pem";
        c.selfSignedKey = c.dir + "/self-signed.key";
        const std::string d = c.dir;
        runQuietly("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d + "/ca.key -out " +
            c.ca);
        runQuietly("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OtherCA -keyout " + d +
            "/other.key -out " + c.otherCa);
        runQuietly("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + c.key + " -out " + d +
            "/server.csr");
        std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        runQuietly("openssl x509 -req -in " + d + "/server.csr -CA " + c.ca + " -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + c.cert);
        runQuietly("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                   "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + c.selfSignedKey + " -out " + c.selfSignedCert);
        return c;
    }();
    return made;
}

// An HTTPS server on loopback that answers each request through the test's responder, one connection
// at a time, and closes the connection after each answer.
class TlsServer {
public:
    using Responder = std::function<void(Poco::Net::StreamSocket&, const std::string& path)>;

    // `selfSigned`: the server presents the self-signed certificate instead of the one the test
    // authority signed.
    explicit TlsServer(Responder responder, bool selfSigned = false) : responder_(std::move(responder)) {
        const auto& c = certificates();
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, selfSigned ? c.selfSignedKey : c.key,
            selfSigned ? c.selfSignedCert : c.cert, "", Poco::Net::Context::VERIFY_NONE);
        socket_ = std::make_unique<Poco::Net::SecureServerSocket>(context);
        socket_->bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        socket_->listen(16);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }

    std::string base() const {
        return "https://localhost:" + std::to_string(socket_->address().port()) + "/updates/vantorel/";
    }
    int requests() const { return requests_; }

    // Holds a connection open without answering until the server stops (at most 30 s).
    void stall() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopped_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
    }
    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

private:
    void serve() {
        while (!stopping()) {
            if (!socket_->poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) continue;
            try {
                Poco::Net::StreamSocket client = socket_->acceptConnection();
                client.setReceiveTimeout(Poco::Timespan(5, 0));
                std::string head;
                char buffer[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const int got = client.receiveBytes(buffer, sizeof buffer);
                    if (got <= 0) break;
                    head.append(buffer, static_cast<std::size_t>(got));
                }
                const auto first = head.find(' ');
                if (first == std::string::npos) continue;
                ++requests_;
                responder_(client, head.substr(first + 1, head.find(' ', first + 1) - first - 1));
                client.close();
            } catch (...) {
                // A client that refused the certificate or went away: the next one is served.
            }
        }
    }

    Responder responder_;
    std::unique_ptr<Poco::Net::SecureServerSocket> socket_;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
};

inline void sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

inline void respond(Poco::Net::StreamSocket& socket, const std::string& status, const std::string& body,
             const std::string& extraHeaders = "") {
    sendAll(socket, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
}

// The account an installer is started as: never root, so the test's own, or "nobody" under root.
inline uid_t launchUid() {
    if (::geteuid() != 0) return ::geteuid();
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : 65534;
}

} // namespace vantorel::test
