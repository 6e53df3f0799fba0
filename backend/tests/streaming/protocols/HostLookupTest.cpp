#include "streaming/protocols/HostLookup.h"

#include "support/BoundedWait.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace host_lookup_test {
using namespace vantorel;

namespace {

using Steady = std::chrono::steady_clock;

// The threads of this process now.
int threadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count;
}

// A resolver that hangs until the test lets it go: what a system resolver does while it keeps asking
// servers that never reply. It counts the lookups that entered it.
class HangingResolver {
public:
    HostLookup::Resolver resolver() {
        return [this](const std::string& host, std::uint16_t port) {
            std::unique_lock<std::mutex> lock(mutex_);
            hosts_.push_back(host);
            released_.wait(lock, [this] { return open_; });
            if (host == "fails.example") throw Poco::Net::HostNotFoundException(host);
            return Poco::Net::SocketAddress("127.0.0.1", port);
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    std::vector<std::string> hosts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hosts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
    std::vector<std::string> hosts_;
};

} // namespace

// An address in digits needs no lookup, so even a limit too short for any lookup is met; a name is
// looked up within the limit.
TEST(TitleHostLookup, DigitsNeedNoLookupAndANameResolvesWithinTheLimit) {
    HostLookup lookup;
    const Poco::Net::SocketAddress literal = lookup.resolve("127.0.0.1", 8000, Poco::Timespan(1));
    EXPECT_EQ(literal.toString(), "127.0.0.1:8000");
    const Poco::Net::SocketAddress v6 = lookup.resolve("::1", 8000, Poco::Timespan(1));
    EXPECT_EQ(v6.port(), 8000);

    const Poco::Net::SocketAddress named = lookup.resolve("localhost", 8001, Poco::Timespan(2, 0));
    EXPECT_TRUE(named.host().isLoopback()) << named.toString();
    EXPECT_EQ(named.port(), 8001);
}

// Whatever the resolver does with a name no one can resolve (answer at once, or keep asking servers that
// do not reply), the caller has its answer within the limit: an error, never a wait without end.
TEST(TitleHostLookup, AnUnresolvableNameFailsWithinTheLimit) {
    HostLookup lookup;
    const auto began = Steady::now();
    EXPECT_THROW(lookup.resolve("no-such-host.invalid", 8000, Poco::Timespan(0, 500'000)), Poco::Exception);
    EXPECT_LT(Steady::now() - began, std::chrono::milliseconds(1500));
}

// With a resolver that never returns, every caller still gets its answer at its limit, and however many
// ask (for the same name or another), one lookup thread runs: the process holds no more threads after
// forty callers than after the first. Once the lookup ends, the next caller gets a lookup of its own.
TEST(TitleHostLookup, ALookupThatNeverReturnsHoldsOneThreadHoweverManyAsk) {
    HangingResolver hanging;
    HostLookup lookup(hanging.resolver());
    EXPECT_THROW(lookup.resolve("stuck.example", 8000, Poco::Timespan(0, 20'000)), Poco::TimeoutException);
    ASSERT_TRUE(test::waitBounded([&] { return hanging.hosts().size() == 1; }));
    const int threadsWithOneLookup = threadCount();

    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto began = Steady::now();
        try {
            lookup.resolve("stuck.example", static_cast<std::uint16_t>(8000 + i), Poco::Timespan(0, 20'000));
            ADD_FAILURE() << "a hanging lookup gave an address";
        } catch (const Poco::TimeoutException& e) {
            EXPECT_EQ(e.message(), "the host name lookup of stuck.example did not finish within 20 ms");
        }
        try {
            lookup.resolve("other.example", 8000, Poco::Timespan(0, 20'000));
            ADD_FAILURE() << "a second lookup ran beside the hanging one";
        } catch (const Poco::TimeoutException& e) {
            EXPECT_EQ(e.message(), "the host name lookup of other.example did not start within 20 ms: the lookup of "
                                   "stuck.example has not finished yet");
        }
        EXPECT_LT(Steady::now() - began, std::chrono::seconds(2));
    }
    EXPECT_EQ(hanging.hosts(), std::vector<std::string>{"stuck.example"});
    EXPECT_LE(threadCount(), threadsWithOneLookup);
    EXPECT_TRUE(lookup.busy());

    // The lookup ends: the same name is looked up afresh, and a failure reaches its caller.
    hanging.release();
    ASSERT_TRUE(test::waitBounded([&] { return !lookup.busy(); }));
    EXPECT_EQ(lookup.resolve("stuck.example", 8123, Poco::Timespan(5, 0)).toString(), "127.0.0.1:8123");
    EXPECT_THROW(lookup.resolve("fails.example", 8000, Poco::Timespan(5, 0)), Poco::Net::HostNotFoundException);
    EXPECT_EQ(hanging.hosts(), (std::vector<std::string>{"stuck.example", "stuck.example", "fails.example"}));
    ASSERT_TRUE(test::waitBounded([&] { return !lookup.busy(); }));
}

// A stop ends a wait for a lookup at once, whether the lookup it waits for is its own or another name's;
// the hanging lookup's thread is left to end on its own.
TEST(TitleHostLookup, AStopEndsTheWaitWithinASlice) {
    HangingResolver hanging;
    HostLookup lookup(hanging.resolver());
    for (const std::string host : {"radio.example", "other.example"}) {
        SCOPED_TRACE(host);
        std::atomic<bool> stop{false};
        std::atomic<bool> stopped{false};
        std::thread caller([&] {
            try {
                lookup.resolve(host, 8000, Poco::Timespan(60, 0), [&stop] { return stop.load(); });
            } catch (const StopRequested&) {
                stopped = true;
            } catch (...) {
            }
        });
        ASSERT_TRUE(test::waitBounded([&] { return !hanging.hosts().empty() && lookup.busy(); }, std::chrono::seconds(10)));
        const auto at = Steady::now();
        stop = true;
        caller.join();
        EXPECT_TRUE(stopped.load());
        EXPECT_LT(Steady::now() - at, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(hanging.hosts(), std::vector<std::string>{"radio.example"}) << "one lookup thread for both";
    hanging.release();
}

} // namespace host_lookup_test
} // namespace
