// Logins, session checks, logouts and password changes from many request threads at once.
#include "UiAuth.h"

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace vantorel;

namespace {

class RemoteRequest : public Poco::Net::HTTPServerRequest {
public:
    explicit RemoteRequest(const std::string& token)
        : client_("10.0.0.9", 5000), params_(new Poco::Net::HTTPServerParams) {
        set("Cookie", "vantorel_session=" + token);
    }
    std::istream& stream() override { return body_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
    const Poco::Net::SocketAddress& serverAddress() const override { return client_; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException("response"); }
    bool secure() const override { return false; }

private:
    std::istringstream body_;
    Poco::Net::SocketAddress client_;
    Poco::Net::HTTPServerParams::Ptr params_;
};

} // namespace

TEST(UiAuthConcurrency, LoginsSessionsAndPasswordChangesFromManyThreads) {
    vantorel::test::TemporaryFolder folder;
    const std::string salt = "0123456789abcdef0123456789abcdef";
    // A record of only 10 iterations keeps each checkPassword cheap, so the worker loops run many
    // times while setPassword replaces the record below.
    std::ofstream(folder.file("ui_password.dat")) << "pbkdf2$10$" << salt << "$" << UiAuth::derive("pw", salt, 10);
    // The reset clears what other tests left before the load, and runs again at the end so nothing
    // leaks out.
    UiAuth::resetForTesting();
    UiAuth::load(folder.file("ui_password.dat"));

    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    std::vector<std::thread> threads;
    // Four threads log in, check the session and log out in a loop, while a fifth keeps trying a
    // wrong password. All of them race the password changes made on the main thread.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (UiAuth::checkPassword("pw")) {
                    const std::string token = UiAuth::createSession();
                    (void)UiAuth::isAuthorized(RemoteRequest(token));
                    UiAuth::removeSession(token);
                    logins.fetch_add(1);
                }
                (void)UiAuth::hasPassword();
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) (void)UiAuth::checkPassword("wrong");
    });
    for (int i = 0; i < 5; ++i) {
        // Derivation with the full iteration count holds the record lock meanwhile.
        EXPECT_TRUE(UiAuth::setPassword("pw"));
    }
    stop = true;
    for (auto& t : threads) t.join();
    // The same password was set each time, so a record must still be there after the last change.
    EXPECT_TRUE(UiAuth::hasPassword());
    UiAuth::resetForTesting();
}
