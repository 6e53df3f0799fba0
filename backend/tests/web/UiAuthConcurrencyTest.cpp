// Logins, session checks, logouts and password changes from many request threads at once.
#include "web/UiAuth.h"

#include "support/FakeServerRequest.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {
namespace ui_auth_concurrency_test {
using namespace vantorel;
using vantorel::test::FakeServerRequest;

namespace {
const std::string kClient = "10.0.0.9";
}

TEST(UiAuthConcurrency, LoginsSessionsAndPasswordChangesFromManyThreads) {
    vantorel::test::TemporaryFolder folder;
    const std::string salt = "0123456789abcdef0123456789abcdef";
    // The record uses 10 iterations so the worker threads derive keys quickly; the salt string is
    // used as the record's hex text.
    std::ofstream(folder.file("ui_password.dat")) << "pbkdf2$10$" << salt << "$" << UiAuth::derive("pw", salt, 10);
    UiAuth::resetForTesting();
    UiAuth::load(folder.file("ui_password.dat"));

    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (UiAuth::checkPassword("pw", kClient)) {
                    const std::string token = UiAuth::createSession();
                    FakeServerRequest remote("10.0.0.9", 5000);
                    remote.set("Cookie", "vantorel_session=" + token);
                    (void)UiAuth::isAuthorized(remote);
                    // A concurrent setPassword may already have ended this session; removing a
                    // token that is already gone is harmless.
                    UiAuth::removeSession(token);
                    logins.fetch_add(1);
                }
                (void)UiAuth::hasPassword();
            }
        });
    }
    // A fifth thread only fails, so its failures race the successes on the same address's throttle
    // entry.
    threads.emplace_back([&] {
        while (!stop.load()) (void)UiAuth::checkPassword("wrong", kClient);
    });
    // Each setPassword writes a record with a new salt and ends every session while the workers
    // are still using theirs.
    for (int i = 0; i < 5; ++i) {
        // Derivation with the full iteration count holds the record lock meanwhile.
        EXPECT_TRUE(UiAuth::setPassword("pw"));
    }
    // The workers loop until this flag is set, so it must be set before joining them.
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(UiAuth::hasPassword());
    UiAuth::resetForTesting();
}

} // namespace ui_auth_concurrency_test
} // namespace
