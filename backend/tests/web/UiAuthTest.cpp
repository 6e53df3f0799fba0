#include "web/UiAuth.h"
#include "web/LogLimiter.h"
#include "web/PasswordChecks.h"

#include "support/DiskFullCalls.h"
#include "support/FakeServerRequest.h"
#include "support/LogTap.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>

namespace {
namespace ui_auth_test {
using namespace vantorel;
using vantorel::test::ScopedLogTap;
using vantorel::test::TemporaryFolder;

using vantorel::test::FakeServerRequest;

namespace {

constexpr std::int64_t kSecond = 1000000000;
// The address a check comes from; the lock-out is per address.
const std::string kClient = "192.0.2.1";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A record with few iterations keeps the throttle and session tests quick; the record format allows any
// positive count.
std::string cheapRecord(const std::string& password) {
    const std::string salt = "0123456789abcdef0123456789abcdef";
    return "pbkdf2$1000$" + salt + "$" + UiAuth::derive(password, salt, 1000);
}

// The logins' pool without the strangers' rate: these tests check thousands of passwords in a row.
PasswordChecks::Limits withoutStrangersRate() {
    PasswordChecks::Limits limits = PasswordChecks::kLimits;
    limits.strangerChecksPerSecond = 0;
    return limits;
}

class UiAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        UiAuth::resetForTesting();
        UiAuth::setClockForTesting([this] { return clock_; });
        UiAuth::setHostNameForTesting("studio-pc");
        UiAuth::usePasswordChecksForTesting(&checks_);
    }
    void TearDown() override {
        UiAuth::resetForTesting();
        UiAuth::setClockForTesting(nullptr);
        UiAuth::usePasswordChecksForTesting(nullptr);
    }
    void useRecord(const std::string& record) {
        writeFile(folder_.file("ui_password.dat"), record);
        UiAuth::load(folder_.file("ui_password.dat"));
        ASSERT_TRUE(UiAuth::hasPassword());
    }

    std::int64_t clock_ = 1000 * kSecond;
    TemporaryFolder folder_;
    PasswordChecks checks_{withoutStrangersRate()};
};

} // namespace

TEST(UiAuthDerive, Pbkdf2HmacSha256KnownAnswers) {
    struct Case {
        std::string password, salt;
        int iterations;
        std::string key;
    };
    const Case cases[] = {
        {"password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
        // The salt is used as the 32 hex characters of the record, not the 16 bytes they spell.
        {"correct horse", "0123456789abcdef0123456789abcdef", 200000,
         "2a1fc2aec366c7cbbc46aa37cb9862a8e74772655a142c8362d24047c071ef7b"},
        {"h\xc3\xa9llo", "00112233445566778899aabbccddeeff", 100000,
         "52d30b6d065c16dc9820899a5bbe59e44e9c4d765afe49fea54dbd19763fb41e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UiAuth::derive(c.password, c.salt, c.iterations), c.key) << c.password << " x" << c.iterations;
    }
}

TEST(UiAuthRecord, ParserAcceptsWellFormedRecordsAndRejectsTheRest) {
    struct Case {
        std::string text;
        bool ok;
        int iterations;
        std::string salt, key;
    };
    const Case cases[] = {
        {"pbkdf2$200000$abc$def", true, 200000, "abc", "def"},
        {"pbkdf2$100000$s$k\nignored", true, 100000, "s", "k"},
        {"pbkdf2$ 42x$s$k", true, 42, "s", "k"}, // read like strtol: blanks before, text after the digits
        {"pbkdf2$+7$s$k", true, 7, "s", "k"},
        {"pbkdf2$0$s$k", false, 0, "", ""},
        {"pbkdf2$-5$s$k", false, 0, "", ""},
        {"pbkdf2$many$s$k", false, 0, "", ""},
        {"pbkdf2$99999999999$s$k", false, 0, "", ""},
        {"pbkdf2$1000$$k", false, 0, "", ""},
        {"pbkdf2$1000$s$", false, 0, "", ""},
        {"pbkdf2$$s$k", false, 0, "", ""},
        {"pbkdf2$1000$s", false, 0, "", ""},
        {"sha1$1000$s$k", false, 0, "", ""},
        {"pbkdf2", false, 0, "", ""},
        {"", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        int iterations = -1;
        std::string salt = "unchanged", key = "unchanged";
        EXPECT_EQ(UiAuth::parseRecord(c.text, iterations, salt, key), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(iterations, c.iterations) << c.text;
            EXPECT_EQ(salt, c.salt) << c.text;
            EXPECT_EQ(key, c.key) << c.text;
        }
    }
}

TEST_F(UiAuthTest, SettingWritesTheRecordThroughATemporaryFileAndClearingDeletesIt) {
    ScopedLogTap log({"UiAuth"});
    const std::string path = folder_.file("ui_password.dat");
    UiAuth::load(path);
    EXPECT_FALSE(UiAuth::hasPassword());
    EXPECT_FALSE(log->contains("malformed")); // a missing file is no fault
    EXPECT_TRUE(log->contains("No UI password set -- network access is REFUSED (loopback only)."));

    ASSERT_TRUE(UiAuth::setPassword("s3cret"));
    const std::string record = readFile(path);
    EXPECT_TRUE(std::regex_match(record, std::regex("pbkdf2\\$200000\\$[0-9a-f]{32}\\$[0-9a-f]{64}"))) << record;
    EXPECT_FALSE(Poco::File(path + ".tmp").exists());
    EXPECT_TRUE(log->contains("UI password set -- remote access now requires login"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u); // a password hash is for the service's account only

    // A second record for the same password has its own salt and key.
    ASSERT_TRUE(UiAuth::setPassword("s3cret"));
    EXPECT_NE(readFile(path), record);
    EXPECT_TRUE(UiAuth::checkPassword("s3cret", kClient));
    EXPECT_FALSE(UiAuth::checkPassword("S3cret", kClient));

    // The record is loaded back as written.
    UiAuth::load(path);
    EXPECT_TRUE(UiAuth::hasPassword());
    EXPECT_TRUE(UiAuth::checkPassword("s3cret", kClient));

    // The new file is written under the temporary name first: when that name cannot be opened, the old
    // file stays as it was.
    const std::string before = readFile(path);
    Poco::File(path + ".tmp").createDirectory();
    EXPECT_FALSE(UiAuth::setPassword("other"));
    EXPECT_TRUE(log->contains("cannot open " + path + ".tmp"));
    EXPECT_EQ(readFile(path), before);
    Poco::File(path + ".tmp").remove();

    ASSERT_TRUE(UiAuth::setPassword(""));
    EXPECT_FALSE(UiAuth::hasPassword());
    EXPECT_FALSE(Poco::File(path).exists());
    EXPECT_TRUE(log->contains("UI password cleared -- login disabled"));
    EXPECT_TRUE(UiAuth::setPassword("")); // clearing again with no file is fine
}

TEST_F(UiAuthTest, LoadAcceptsLineEndsAndOtherIterationCountsAndWarnsOnlyOnMalformedText) {
    struct Case {
        std::string content;
        bool password;
        bool warning;
    };
    const std::string good = "pbkdf2$100000$00112233445566778899aabbccddeeff$"
                             "52d30b6d065c16dc9820899a5bbe59e44e9c4d765afe49fea54dbd19763fb41e";
    const Case cases[] = {
        {good, true, false},
        {good + "\n", true, false},
        {good + "\r\n", true, false},
        {good + " \t\n\n", true, false},
        {"\xEF\xBB\xBF" + good + "\r\n", true, false},
        {"\xEF\xBB\xBF", false, false},
        {"", false, false},
        {"\n", false, false},
        {"pbkdf2$0$abc$def", false, true},
        {"pbkdf2$1000$$def", false, true},
        {"garbage", false, true},
    };
    for (const auto& c : cases) {
        ScopedLogTap log({"UiAuth"});
        useRecord(good);
        writeFile(folder_.file("ui_password.dat"), c.content);
        UiAuth::load(folder_.file("ui_password.dat"));
        EXPECT_EQ(UiAuth::hasPassword(), c.password) << c.content;
        EXPECT_EQ(log->contains("ui_password.dat is malformed -- ignoring it, login stays disabled"), c.warning)
            << c.content;
        if (c.password) {
            EXPECT_TRUE(log->contains("UI password is set -- remote access requires login (loopback stays exempt)"));
            EXPECT_TRUE(UiAuth::checkPassword("h\xc3\xa9llo", kClient)); // checked with the record's own count
        }
    }
}

// A change of the password takes effect only once it is stored: one in force but not on the disk would
// give the old password back at the next start, after the operator was told the change failed.
TEST_F(UiAuthTest, AChangeThatCannotBeStoredLeavesThePasswordInForceAndItsSessions) {
    ScopedLogTap log({"UiAuth"});
    writeFile(folder_.file("plain"), "x");
    UiAuth::load(folder_.file("plain") + "/ui_password.dat"); // below a regular file: cannot be created
    const std::string token = UiAuth::createSession();
    EXPECT_EQ(UiAuth::sessionCountForTesting(), 1u);
    EXPECT_FALSE(UiAuth::setPassword("pw"));
    EXPECT_TRUE(log->contains("cannot open " + folder_.file("plain") + "/ui_password.dat.tmp"));
    EXPECT_TRUE(log->contains("UI password not changed: it could not be stored -- the one in force and its sessions stay"));
    EXPECT_FALSE(UiAuth::hasPassword());
    EXPECT_FALSE(UiAuth::checkPassword("pw", kClient));
    EXPECT_EQ(UiAuth::sessionCountForTesting(), 1u);

    // A full disk: the password set before stays, and so does every session; clearing it is refused alike.
    UiAuth::load(folder_.file("ui_password.dat"));
    ASSERT_TRUE(UiAuth::setPassword("first"));
    const std::string stored = readFile(folder_.file("ui_password.dat"));
    UiAuth::createSession();
    {
        vantorel::test::DiskFullCalls disk;
        EXPECT_FALSE(UiAuth::setPassword("second"));
        EXPECT_TRUE(UiAuth::checkPassword("first", kClient));
        EXPECT_FALSE(UiAuth::checkPassword("second", kClient));
        EXPECT_EQ(UiAuth::sessionCountForTesting(), 1u);
    }
    EXPECT_EQ(readFile(folder_.file("ui_password.dat")), stored);
    UiAuth::load(folder_.file("ui_password.dat"));
    EXPECT_TRUE(UiAuth::checkPassword("first", kClient));

    // Before load there is no path at all: nothing can be persisted, and nothing changes.
    UiAuth::resetForTesting();
    EXPECT_FALSE(UiAuth::setPassword("pw"));
    EXPECT_FALSE(UiAuth::hasPassword());
}

TEST_F(UiAuthTest, FiveFailuresLockTheirAddressOutForThirtySecondsAndNoOtherAddress) {
    ScopedLogTap log({"UiAuth"});
    LogLimiter::instance().resetForTesting();
    useRecord(cheapRecord("right"));
    const std::string lockout = "too many failed UI logins from " + kClient +
                                " -- logins from there are refused for 30 s (other addresses, and the machine's "
                                "own browser, are unaffected)";
    const std::string operatorAddress = "192.0.2.2";

    // Four failures, a success, four failures: the success resets the count.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(UiAuth::checkPassword("wrong", kClient));
    EXPECT_TRUE(UiAuth::checkPassword("right", kClient));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(UiAuth::checkPassword("wrong", kClient));
    EXPECT_FALSE(log->contains(lockout));
    // Another address's failures are its own: they never add up to a lock-out of either.
    EXPECT_FALSE(UiAuth::checkPassword("wrong", operatorAddress));

    const UiAuth::CheckResult fifth = UiAuth::checkLogin("wrong", kClient); // the fifth in a row
    EXPECT_EQ(fifth.check, UiAuth::Check::wrong) << "the fifth was checked, and was wrong";
    EXPECT_EQ(log->count(lockout, Poco::Message::PRIO_WARNING), 1) << log->dump();

    // The address is refused without a check, and told how long to wait; the other one logs in.
    struct Step {
        std::int64_t after; // nanoseconds since the fifth failure
        UiAuth::Check check;
        std::int64_t retryAfter;
    };
    const Step steps[] = {
        {0, UiAuth::Check::lockedOut, 30},
        {kSecond / 2, UiAuth::Check::lockedOut, 30},
        {29 * kSecond, UiAuth::Check::lockedOut, 1},
        {30 * kSecond - 1, UiAuth::Check::lockedOut, 1},
        {30 * kSecond, UiAuth::Check::accepted, 0},
    };
    const std::int64_t lockedAt = clock_;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.after);
        clock_ = lockedAt + step.after;
        for (int i = 0; i < (step.check == UiAuth::Check::lockedOut ? 3 : 1); ++i) {
            const UiAuth::CheckResult result = UiAuth::checkLogin("right", kClient); // refused, not counted
            EXPECT_EQ(result.check, step.check);
            EXPECT_EQ(result.retryAfterSeconds, step.retryAfter);
        }
        EXPECT_TRUE(UiAuth::checkPassword("right", operatorAddress));
    }
    EXPECT_EQ(log->count(lockout), 1);

    // After the lock-out the count starts from zero.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(UiAuth::checkPassword("wrong", kClient));
    EXPECT_EQ(UiAuth::checkLogin("right", kClient).check, UiAuth::Check::accepted);
}

TEST_F(UiAuthTest, TheCallbackFormTellsWhatTheWaitingFormReturnsAndCountsAlike) {
    struct Told {
        UiAuth::CheckResult result;
        std::thread::id thread;
    };
    auto ask = [](const std::string& password, const std::string& client) {
        auto told = std::make_shared<std::promise<Told>>();
        UiAuth::checkLoginAsync(password, client, [told](const UiAuth::CheckResult& result) {
            told->set_value({result, std::this_thread::get_id()});
        });
        std::future<Told> future = told->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    };
    const auto self = std::this_thread::get_id();
    // No password: nothing to derive, told before the call returns.
    UiAuth::load(folder_.file("ui_password.dat"));
    Told told = ask("right", kClient);
    EXPECT_EQ(told.result.check, UiAuth::Check::wrong);
    EXPECT_EQ(told.thread, self);

    useRecord(cheapRecord("right"));
    told = ask("right", kClient);
    EXPECT_EQ(told.result.check, UiAuth::Check::accepted);
    EXPECT_NE(told.thread, self) << "a derivation is told on the pool's worker";
    for (int i = 0; i < UiAuth::kFailuresBeforeLockout; ++i) {
        told = ask("wrong", kClient);
        EXPECT_EQ(told.result.check, UiAuth::Check::wrong) << i;
    }
    told = ask("right", kClient);
    EXPECT_EQ(told.result.check, UiAuth::Check::lockedOut);
    EXPECT_EQ(told.result.retryAfterSeconds, UiAuth::kLockoutSeconds);
    EXPECT_EQ(told.thread, self);
    // The waiting form sees the same lock-out.
    EXPECT_EQ(UiAuth::checkLogin("right", kClient).check, UiAuth::Check::lockedOut);
}

TEST_F(UiAuthTest, TheTableOfFailingAddressesIsBoundedAndForgetsTheOldestFirst) {
    useRecord(cheapRecord("right"));
    // The first address locks itself out; then as many others fail once each as the table holds.
    for (int i = 0; i < UiAuth::kFailuresBeforeLockout; ++i) EXPECT_FALSE(UiAuth::checkPassword("wrong", "198.51.100.1"));
    ASSERT_EQ(UiAuth::checkLogin("right", "198.51.100.1").check, UiAuth::Check::lockedOut);
    for (std::size_t i = 0; i + 1 < UiAuth::kMaxThrottledClients; ++i) {
        clock_ += 1;
        EXPECT_FALSE(UiAuth::checkPassword("wrong", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    }
    EXPECT_EQ(UiAuth::throttledClientsForTesting(), UiAuth::kMaxThrottledClients);
    EXPECT_EQ(UiAuth::checkLogin("right", "198.51.100.1").check, UiAuth::Check::lockedOut) << "forgotten too early";
    // One more: the oldest entry, the locked-out address, makes room.
    clock_ += 1;
    EXPECT_FALSE(UiAuth::checkPassword("wrong", "203.0.113.1"));
    EXPECT_EQ(UiAuth::throttledClientsForTesting(), UiAuth::kMaxThrottledClients);
    EXPECT_EQ(UiAuth::checkLogin("right", "198.51.100.1").check, UiAuth::Check::accepted);
}

TEST_F(UiAuthTest, WithoutAPasswordChecksFailAndAreNotCounted) {
    UiAuth::load(folder_.file("ui_password.dat"));
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(UiAuth::checkPassword("", kClient));
    useRecord(cheapRecord("right"));
    EXPECT_TRUE(UiAuth::checkPassword("right", kClient));
    EXPECT_FALSE(UiAuth::checkPassword("", kClient));
}

TEST_F(UiAuthTest, SessionsLastSevenDaysInclusiveAndTheOldestIsEvictedAtTheCap) {
    useRecord(cheapRecord("pw"));
    auto requestWith = [](const std::string& token) {
        auto request = std::make_unique<FakeServerRequest>("10.0.0.7");
        request->set("Cookie", "theme=dark; vantorel_session=" + token);
        return request;
    };

    const std::string first = UiAuth::createSession();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    EXPECT_EQ(UiAuth::sessionToken(*requestWith(first)), first);
    EXPECT_TRUE(UiAuth::isAuthorized(*requestWith(first)));
    EXPECT_FALSE(UiAuth::isAuthorized(*requestWith(std::string(64, 'a'))));
    EXPECT_FALSE(UiAuth::isAuthorized(FakeServerRequest("10.0.0.7"))); // no cookie

    clock_ += UiAuth::kSessionLifetimeSeconds * kSecond;
    EXPECT_TRUE(UiAuth::isAuthorized(*requestWith(first))); // use does not extend it
    EXPECT_TRUE(UiAuth::hasSession(first));
    clock_ += 1;
    // Past its lifetime a session counts nowhere, also while it waits in the table for a route to check it.
    EXPECT_FALSE(UiAuth::hasSession(first));
    EXPECT_EQ(UiAuth::sessionCountForTesting(), 1u);
    EXPECT_FALSE(UiAuth::isAuthorized(*requestWith(first)));
    EXPECT_EQ(UiAuth::sessionCountForTesting(), 0u); // refused and removed

    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < UiAuth::kMaxSessions; ++i) {
        clock_ += 1;
        tokens.push_back(UiAuth::createSession());
    }
    EXPECT_EQ(UiAuth::sessionCountForTesting(), UiAuth::kMaxSessions);
    clock_ += 1;
    const std::string newest = UiAuth::createSession();
    EXPECT_EQ(UiAuth::sessionCountForTesting(), UiAuth::kMaxSessions);
    EXPECT_FALSE(UiAuth::isAuthorized(*requestWith(tokens.front())));
    EXPECT_TRUE(UiAuth::isAuthorized(*requestWith(tokens[1])));
    EXPECT_TRUE(UiAuth::isAuthorized(*requestWith(newest)));

    // Expired sessions go when the next one is made.
    clock_ += UiAuth::kSessionLifetimeSeconds * kSecond;
    UiAuth::createSession();
    EXPECT_EQ(UiAuth::sessionCountForTesting(), 2u); // newest (exactly seven days old) and the new one

    UiAuth::removeSession(newest);
    EXPECT_FALSE(UiAuth::isAuthorized(*requestWith(newest)));

    // A password change ends every session, also when the same password is set again.
    const std::string kept = UiAuth::createSession();
    ASSERT_TRUE(UiAuth::setPassword(""));
    EXPECT_FALSE(UiAuth::isAuthorized(*requestWith(kept)));
    useRecord(cheapRecord("pw"));
    EXPECT_FALSE(UiAuth::isAuthorized(*requestWith(kept)));
}

TEST_F(UiAuthTest, LoopbackMeansALoopbackPeerThatNamesThisMachine) {
    struct Case {
        std::string peer;
        const char* host; // nullptr: no Host header
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", nullptr, true},
        {"127.8.9.10", nullptr, true},
        {"::1", nullptr, true},
        {"::ffff:127.0.0.1", nullptr, true},
        {"::ffff:127.3.2.1", "localhost:9153", true},
        {"::ffff:10.0.0.1", nullptr, false},
        {"10.0.0.1", "localhost", false},
        {"::2", nullptr, false},
        {"192.168.1.20", "studio-pc:9153", false},
        {"127.0.0.1", "", true},
        {"127.0.0.1", "LOCALHOST", true},
        {"127.0.0.1", "localhost.:9153", true},
        {"127.0.0.1", "127.0.0.1:9153", true},
        {"127.0.0.1", "127.44.0.3", true},
        {"127.0.0.1", "[::1]:9153", true},
        {"127.0.0.1", "[::ffff:127.0.0.1]", true},
        {"127.0.0.1", "Studio-PC:9153", true},
        {"127.0.0.1", "studio-pc.", true},
        // DNS rebinding: the page's own name resolves to 127.0.0.1 but it is still another site.
        {"127.0.0.1", "attacker.example:9153", false},
        {"127.0.0.1", "127.0.0.1.attacker.example", false},
        {"127.0.0.1", "localhost.attacker.example", false},
        {"127.0.0.1", "studio-pc.attacker.example", false},
        {"127.0.0.1", "10.0.0.1", false},
        {"127.0.0.1", "127.1", false},
        {"127.0.0.1", "0177.0.0.1", false},
        {"127.0.0.1", "[::2]:9153", false},
        {"127.0.0.1", "localhost:http", false},
        {"127.0.0.1", "[::1]x", false},
    };
    for (const auto& c : cases) {
        FakeServerRequest request(c.peer);
        if (c.host) request.set("Host", c.host);
        EXPECT_EQ(UiAuth::isLoopback(request), c.loopback) << c.peer << " Host " << (c.host ? c.host : "(none)");
    }
}

TEST_F(UiAuthTest, LoopbackClientsAreAuthorisedWithoutCookieEvenWithoutPassword) {
    UiAuth::load(folder_.file("ui_password.dat"));
    EXPECT_TRUE(UiAuth::isAuthorized(FakeServerRequest("127.0.0.1")));
    EXPECT_TRUE(UiAuth::isAuthorized(FakeServerRequest("::ffff:127.0.0.1")));
    EXPECT_FALSE(UiAuth::isAuthorized(FakeServerRequest("10.0.0.1")));
    // Without a password even a session cookie gets nobody in from elsewhere.
    auto token = UiAuth::createSession();
    FakeServerRequest remote("10.0.0.1");
    remote.set("Cookie", std::string("vantorel_session=") + token);
    EXPECT_FALSE(UiAuth::isAuthorized(remote));
}

TEST_F(UiAuthTest, ListenersHearOfEverySessionThatEndsAndOfNoOther) {
    useRecord(cheapRecord("pw"));
    std::vector<std::string> ended;
    const int id = UiAuth::addSessionEndListener([&ended](const std::string& token) { ended.push_back(token); });
    auto endedNow = [&ended] {
        std::vector<std::string> sorted = ended;
        std::sort(sorted.begin(), sorted.end());
        ended.clear();
        return sorted;
    };
    auto sorted = [](std::vector<std::string> tokens) {
        std::sort(tokens.begin(), tokens.end());
        return tokens;
    };

    // Logout ends one session; ending it again, or a token never made, tells nobody anything.
    const std::string a = UiAuth::createSession();
    const std::string b = UiAuth::createSession();
    EXPECT_TRUE(endedNow().empty());
    UiAuth::removeSession(a);
    EXPECT_EQ(endedNow(), std::vector<std::string>{a});
    UiAuth::removeSession(a);
    UiAuth::removeSession(std::string(64, 'f'));
    EXPECT_TRUE(endedNow().empty());
    EXPECT_FALSE(UiAuth::hasSession(a));
    EXPECT_TRUE(UiAuth::hasSession(b));

    // A session found expired at a lookup, and one found expired when another is made.
    clock_ += UiAuth::kSessionLifetimeSeconds * kSecond + 1;
    FakeServerRequest remote("10.0.0.5");
    remote.set("Cookie", std::string(UiAuth::kCookieName) + "=" + b);
    EXPECT_FALSE(UiAuth::isAuthorized(remote));
    EXPECT_EQ(endedNow(), std::vector<std::string>{b});
    const std::string c = UiAuth::createSession();
    clock_ += UiAuth::kSessionLifetimeSeconds * kSecond + 1;
    const std::string d = UiAuth::createSession();
    EXPECT_EQ(endedNow(), std::vector<std::string>{c});

    // Setting and clearing the password end every session.
    const std::string e = UiAuth::createSession();
    ASSERT_TRUE(UiAuth::setPassword("new"));
    EXPECT_EQ(endedNow(), sorted({d, e}));
    const std::string f = UiAuth::createSession();
    ASSERT_TRUE(UiAuth::setPassword(""));
    EXPECT_EQ(endedNow(), std::vector<std::string>{f});

    // The cap evicts the oldest.
    std::vector<std::string> made;
    for (std::size_t i = 0; i < UiAuth::kMaxSessions; ++i) {
        made.push_back(UiAuth::createSession());
        clock_ += 1;
    }
    EXPECT_TRUE(endedNow().empty());
    UiAuth::createSession();
    EXPECT_EQ(endedNow(), std::vector<std::string>{made.front()});

    // A removed listener hears nothing more.
    UiAuth::removeSessionEndListener(id);
    UiAuth::removeSession(made.back());
    EXPECT_TRUE(ended.empty());
}

} // namespace ui_auth_test
} // namespace
