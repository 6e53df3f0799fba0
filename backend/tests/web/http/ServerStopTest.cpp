// The server's stop with a browser message still under way: the message's task counts as a handler the stop
// waits for, and a task that outlives the stop's budget, holding what the server's handler threads need,
// returns after the server is gone without ending the process.
#include "web/http/Server.h"

#include "persistence/Storage.h"
#include "persistence/UnstoredChanges.h"
#include "web/WsClientRegistry.h"

#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/WsTestHarness.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {
namespace server_stop_test {
using namespace vantorel;

TEST(ServerStop, ABrowserMessageUnderWayIsWaitedForAndMayReturnAfterTheServerIsGone) {
    vantorel::test::ScopedLogTap log({"vantorel.http"});
    vantorel::test::TemporaryFolder folder;
    // A database that cannot be opened (its folder would be below a regular file): a layout saved there
    // waits, and the report of it reaches the listener on the message's own handler thread.
    std::ofstream(folder.file("plain")) << "x";
    Storage storage(folder.file("plain") + "/data/vantorel.db", std::chrono::seconds(1));

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    UnstoredChanges::instance().setListener([&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });

    WsClientRegistry registry;
    auto server = std::make_unique<Server>("127.0.0.1", 0, 4, 4, nullptr, &registry, nullptr, &storage, nullptr,
                                           "/nonexistent/vantorel.cfg");
    server->start();
    auto browser = vantorel::test::connectWs(server->boundPort());
    vantorel::test::sendText(*browser, R"({"type":"vantorel.layout.save","json":"{\"panel\":\"meters\"}"})");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }))
            << "the layout message never reached the database";
    }

    // The browser is gone, its session ended: the message's task still runs, and the stop counts it.
    server->stopAccepting();
    registry.closeAll();
    EXPECT_FALSE(server->waitForHandlers(200));
    EXPECT_TRUE(log->contains("1 request handler(s) still running 200 ms after shutdown began")) << log->dump();
    EXPECT_FALSE(log->contains("every request handler has returned")) << log->dump();
    server.reset();

    // The task returns after the server is gone and lets go of what it held on its own thread; the listener
    // is replaced only once its call under way has returned.
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    UnstoredChanges::instance().setListener(nullptr);
    bool layoutWaits = false;
    for (const UnstoredChanges::File& file : UnstoredChanges::instance().state().files) {
        layoutWaits = layoutWaits || (file.path == folder.file("plain") + "/data/vantorel.db" &&
                                      file.items == std::vector<std::string>{"layouts"});
    }
    EXPECT_TRUE(layoutWaits);
    storage.finish("the stop");
}

} // namespace server_stop_test
} // namespace
