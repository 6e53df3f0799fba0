#include "streaming/protocols/ShoutcastClient.h"

#include "support/Deadline.h"
#include "support/FreePort.h"
#include "support/LogTap.h"
#include "support/ShoutcastPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace shoutcast_client_concurrency_test {
using namespace vantorel;
using test::ShoutcastPeer;

TEST(ShoutcastConcurrency, StreamsLoggingInToTheSameEndpointsShareWhatIsRemembered) {
    test::ScopedLogTap tap({"vantorel.stream"});
    // On one endpoint the entered port takes the source (remembered), on the other the port + 1 does
    // (forgotten); every stream's worker logs in at once while another reads the set.
    // Nothing listens on the remembered endpoint's port + 1.
    const unsigned short remembered = test::freePortRun(4);
    const unsigned short forgotten = remembered + 2;
    ShoutcastPeer rememberedPeer({{remembered, ShoutcastPeer::reply(ShoutcastPeer::kAccepted)}}, "");
    ShoutcastPeer forgottenPeer({{static_cast<unsigned short>(forgotten + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted)},
                                 {forgotten, ShoutcastPeer::reply(ShoutcastPeer::kAccepted)}},
                                "");
    const std::string rememberedKey = "127.0.0.1:" + std::to_string(remembered);
    const std::string forgottenKey = "127.0.0.1:" + std::to_string(forgotten);

    test::Deadline deadline("the concurrent logins", std::chrono::seconds(60));
    constexpr int kStreams = 8;
    constexpr int kLogins = 5;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto keys = ShoutcastClient::rememberedSourcePorts();
            if (keys.count(forgottenKey) > 0) ++failures;
        }
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < kStreams; ++i) {
        workers.emplace_back([&, i] {
            StreamConfig config;
            config.id = i + 1;
            config.port = i % 2 == 0 ? remembered : forgotten;
            config.password = "pw";
            ShoutcastClient client(i % 4 == 0);
            for (int n = 0; n < kLogins; ++n) {
                std::string error;
                if (!client.connect(config, "audio/mpeg", error)) ++failures;
                const std::uint16_t expected = i % 2 == 0 ? static_cast<std::uint16_t>(remembered - 1) : forgotten;
                if (client.serverPort() != expected) ++failures;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    const auto keys = ShoutcastClient::rememberedSourcePorts();
    EXPECT_EQ(keys.count(rememberedKey), 1u);
    EXPECT_EQ(keys.count(forgottenKey), 0u);
    // Streams racing to the same new endpoint may each say so once; later logins never do.
    const int lines = tap->count("answered on " + rememberedKey + " as entered");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, kStreams / 2);
}

} // namespace shoutcast_client_concurrency_test
} // namespace
