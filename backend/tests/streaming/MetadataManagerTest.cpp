// The keeper of the current title and its two sources: what update() accepts and stores, the change
// callback, configuration changes, the file watcher (stepped poll by poll, so no test waits out an
// interval) and the UDP listener on a loopback port.
#include "streaming/MetadataManager.h"

#include "platform/threads/ThreadName.h"
#include "streaming/TitleText.h"
#include "support/BoundedWait.h"
#include "support/Deadline.h"
#include "support/LogTap.h"
#include "support/Peers.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {
namespace metadata_manager_test {
using namespace vantorel;
using namespace std::chrono_literals;
using vantorel::test::Deadline;
using vantorel::test::ScopedLogTap;
using vantorel::test::TemporaryFolder;
using vantorel::test::waitBounded;

namespace fs = std::filesystem;

namespace {

constexpr auto kInfo = Poco::Message::PRIO_INFORMATION;
constexpr auto kWarning = Poco::Message::PRIO_WARNING;
constexpr auto kError = Poco::Message::PRIO_ERROR;

StreamMetadata titleOf(const std::string& artist, const std::string& title, const std::string& album = "",
                       const std::string& formatted = "") {
    StreamMetadata m;
    m.artist = artist;
    m.title = title;
    m.album = album;
    m.formatted = formatted;
    return m;
}

// Checked here independently of the converter under test: lead bytes, continuation bytes, overlong
// forms, surrogates and the upper limit.
bool validUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        uint32_t value = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2;
            value = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            value = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            value = b & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            value = (value << 6) | (c & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Records every title the manager hands to its callback, with the system name of the thread it came on.
class TitleCollector {
public:
    MetadataManager::Callback callback() {
        return [this](const StreamMetadata& m) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                titles_.push_back(m);
                threads_.push_back(platform::currentThreadName());
            }
            changed_.notify_all();
        };
    }
    bool waitForFormatted(const std::string& formatted, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& t : titles_)
                if (t.formatted == formatted) return true;
            return false;
        });
    }
    std::vector<StreamMetadata> titles() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return titles_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return titles_.size();
    }
    std::string threadOf(const std::string& formatted) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < titles_.size(); ++i)
            if (titles_[i].formatted == formatted) return threads_[i];
        return "(not heard)";
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StreamMetadata> titles_;
    std::vector<std::string> threads_;
};

// Takes the place of the watcher's timed pause: records each interval asked for and holds the watcher
// until the test lets it poll once more (step) or the manager stops it. Pauses counted = polls finished.
class PollStepper {
public:
    MetadataManager::PollWait hook() {
        return [this](std::chrono::milliseconds interval, std::unique_lock<std::mutex>& lock,
                      std::condition_variable& wake, const std::function<bool()>& stopping) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                intervals_.push_back(interval);
            }
            changed_.notify_all();
            while (!stopping()) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    if (steps_ > 0) {
                        --steps_;
                        return;
                    }
                }
                // Woken at once by stop(); the short slice only notices a step given by the test.
                wake.wait_for(lock, 2ms);
            }
        };
    }
    // Waits until the watcher has paused `count` times since the stepper was made.
    bool waitForPauses(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return intervals_.size() >= count; });
    }
    std::size_t pauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return intervals_.size();
    }
    // Lets the paused source go on once, without waiting for its next pause (a listener that binds makes none).
    void step() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++steps_;
    }
    // Lets the paused watcher poll once more and waits until that poll has finished.
    bool pollOnce() {
        const std::size_t before = pauses();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++steps_;
        }
        return waitForPauses(before + 1);
    }
    std::vector<std::chrono::milliseconds> intervals() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return intervals_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::milliseconds> intervals_;
    int steps_ = 0;
};

// Counts the source threads started and those whose body has returned.
struct ThreadCounter {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<bool> refuse{false};
    MetadataManager::ThreadStarter hook() {
        return [this](std::function<void()> body) {
            if (refuse.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
            ++started;
            return std::thread([this, body = std::move(body)] {
                body();
                ++ended;
            });
        };
    }
};

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Fixed, distinct modification times from one base, so that the tests never depend on the file
// system's resolution and the same call gives the same time.
fs::file_time_type timeAt(int hoursAgo) {
    static const fs::file_time_type base = fs::file_time_type::clock::now();
    return base - std::chrono::hours(hoursAgo);
}

void writeFileAt(const std::string& path, const std::string& text, fs::file_time_type modified) {
    writeFile(path, text);
    fs::last_write_time(path, modified);
}

unsigned short freeUdpPort() {
    Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    return probe.address().port();
}

void sendDatagram(const std::string& text, unsigned short port, const std::string& to = "127.0.0.1",
                  const std::string& from = "127.0.0.1") {
    Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress(from, 0), false, false);
    socket.sendTo(text.data(), static_cast<int>(text.size()), Poco::Net::SocketAddress(to, port));
}

// Sends `text` until the listener has taken it (it may not be bound yet when the test starts sending).
bool sendUntilHeard(TitleCollector& titles, const std::string& text, unsigned short port) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        sendDatagram(text, port);
        if (titles.waitForFormatted(text, 50ms)) return true;
    }
    return false;
}

MetadataConfig fileSource(const std::string& path, int32_t pollMs = 1000) {
    MetadataConfig config;
    config.file_enabled = true;
    config.file_path = path;
    config.file_poll_ms = pollMs;
    return config;
}

MetadataConfig udpSource(unsigned short port, const std::string& bind = "127.0.0.1") {
    MetadataConfig config;
    config.udp_enabled = true;
    config.udp_port = port;
    config.udp_bind = bind;
    return config;
}

// For the scope's lifetime, "vantorel.metadata" throws on a line that begins with the given text: an
// exception that escapes a source's body.
class ThrowingMetadataLog {
public:
    explicit ThrowingMetadataLog(std::string prefix)
        : logger_(Poco::Logger::get("vantorel.metadata")), savedChannel_(logger_.getChannel()),
          savedLevel_(logger_.getLevel()) {
        logger_.setChannel(new Thrower(std::move(prefix)));
        logger_.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    ~ThrowingMetadataLog() {
        logger_.setChannel(savedChannel_);
        logger_.setLevel(savedLevel_);
    }
    ThrowingMetadataLog(const ThrowingMetadataLog&) = delete;
    ThrowingMetadataLog& operator=(const ThrowingMetadataLog&) = delete;

private:
    class Thrower : public Poco::Channel {
    public:
        explicit Thrower(std::string prefix) : prefix_(std::move(prefix)) {}
        void log(const Poco::Message& message) override {
            if (message.getText().rfind(prefix_, 0) == 0) throw std::runtime_error("log channel broken");
        }

    private:
        std::string prefix_;
    };
    Poco::Logger& logger_;
    Poco::AutoPtr<Poco::Channel> savedChannel_;
    int savedLevel_;
};

// Records every state the manager tells its sources callback, with the system name of the thread.
class SourcesCollector {
public:
    MetadataManager::SourcesCallback callback() {
        return [this](const TitleSourcesState& state) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                told_.push_back(state);
                threads_.push_back(platform::currentThreadName());
            }
            changed_.notify_all();
        };
    }
    std::vector<TitleSourcesState> told() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_;
    }
    std::vector<std::string> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TitleSourcesState> told_;
    std::vector<std::string> threads_;
};

TitleSourceState failedWith(const std::string& problem) {
    TitleSourceState state;
    state.status = TitleSourceState::Status::Failed;
    state.problem = problem;
    return state;
}

TitleSourceState onState() {
    TitleSourceState state;
    state.status = TitleSourceState::Status::On;
    return state;
}

// A listener's failure that it tries again by itself.
TitleSourceState retrying(TitleSourceState state) {
    state.retrySeconds = static_cast<int>(MetadataManager::kBindRetryInterval.count());
    return state;
}

// The state without its detail (the system's own words), for comparing with a table.
TitleSourceState withoutDetail(TitleSourceState state) {
    state.detail.clear();
    return state;
}

std::string compactJson(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// Source threads that see the file system with the rights of an ordinary user (root reads everything),
// so that a file without read permission cannot be read by the watcher.
MetadataManager::ThreadStarter asOrdinaryUser() {
    return [](std::function<void()> body) {
        return std::thread([body = std::move(body)] {
            ::setfsgid(65534);
            ::setfsuid(65534);
            body();
        });
    };
}

} // namespace

// ---------------------------------------------------------------- accepting a title

TEST(MetadataManagerUpdate, FieldsAreNormalisedTrimmedAndTheLineComposed) {
    struct Case {
        const char* what;
        StreamMetadata given;
        StreamMetadata stored;  // artist, title, album, formatted
    };
    const Case cases[] = {
        {"blanks, tabs and line ends trimmed", titleOf(" \tA \r\n", "\nB ", "  X  "), titleOf("A", "B", "X", "A - B")},
        {"only an artist", titleOf("A", ""), titleOf("A", "", "", "A")},
        {"only a title", titleOf("", "B"), titleOf("", "B", "", "B")},
        {"a given line wins and is trimmed", titleOf("A", "B", "", "  On air now \t"), titleOf("A", "B", "", "On air now")},
        {"a line of blanks stays empty", titleOf("A", "B", "", "   "), titleOf("A", "B", "", "")},
        {"Latin-1 becomes UTF-8", titleOf("Caf\xE9", "Cr\xE8me"), titleOf("Caf\xC3\xA9", "Cr\xC3\xA8me", "", "Caf\xC3\xA9 - Cr\xC3\xA8me")},
        {"Windows-1252 in the line", titleOf("A", "B", "\x80", "\x93Hit\x94"), titleOf("A", "B", "\xE2\x82\xAC", "\xE2\x80\x9CHit\xE2\x80\x9D")},
        // One line for every output and for the page: each run of control characters is one blank.
        {"line breaks, a NUL and tabs inside", titleOf(std::string("A\r\nB\0C", 6), "T\tU", "X\x7FY"),
         titleOf("A B C", "T U", "X Y", "A B C - T U")},
        {"C1 controls inside", titleOf("A\xC2\x85" "B", "T"), titleOf("A B", "T", "", "A B - T")},
        {"a line of control characters stays empty", titleOf("A", "B", "", "\r\n\t"), titleOf("A", "B", "", "")},
    };
    for (const Case& c : cases) {
        MetadataManager manager;
        ASSERT_TRUE(manager.update(c.given, "test")) << c.what;
        const StreamMetadata stored = manager.currentMetadata();
        EXPECT_EQ(stored.artist, c.stored.artist) << c.what;
        EXPECT_EQ(stored.title, c.stored.title) << c.what;
        EXPECT_EQ(stored.album, c.stored.album) << c.what;
        EXPECT_EQ(stored.formatted, c.stored.formatted) << c.what;
    }
}

TEST(MetadataManagerUpdate, SourceTimestampAndLogLine) {
    ScopedLogTap log({"vantorel.metadata"});
    MetadataManager manager;
    StreamMetadata given = titleOf("A", "B");
    given.source = "ignored";
    given.timestamp = 12345;

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(manager.update(given, ""));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    StreamMetadata stored = manager.currentMetadata();
    EXPECT_EQ(stored.source, "manual");
    EXPECT_GE(stored.timestamp, before);
    EXPECT_LE(stored.timestamp, after);

    ASSERT_TRUE(manager.update(titleOf("C", "D"), "websocket"));
    EXPECT_EQ(manager.currentMetadata().source, "websocket");

    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u) << log->dump();
    EXPECT_EQ(lines[0].text, "Metadata updated []: 'A - B'");
    EXPECT_EQ(lines[0].priority, kInfo);
    EXPECT_EQ(lines[0].logger, "vantorel.metadata");
    EXPECT_EQ(lines[1].text, "Metadata updated [websocket]: 'C - D'");
}

TEST(MetadataManagerUpdate, TheSameTitleIsAcceptedOnceWhateverItsAlbumOrSource) {
    ScopedLogTap log({"vantorel.metadata"});
    TitleCollector heard;
    MetadataManager manager;
    manager.setCallback(heard.callback());

    ASSERT_TRUE(manager.update(titleOf("A", "B", "First album"), "file"));
    const StreamMetadata first = manager.currentMetadata();
    EXPECT_FALSE(manager.update(titleOf("A", "B", "First album"), "file"));
    EXPECT_FALSE(manager.update(titleOf("A", "B", "Other album"), "udp"));
    EXPECT_FALSE(manager.update(titleOf(" A ", "B ", "", "A - B"), "websocket")) << "equal once normalised";
    EXPECT_EQ(heard.count(), 1u);
    EXPECT_EQ(log->count("Metadata updated"), 1);
    const StreamMetadata kept = manager.currentMetadata();
    EXPECT_EQ(kept.album, first.album);
    EXPECT_EQ(kept.source, first.source);
    EXPECT_EQ(kept.timestamp, first.timestamp);

    // Any of the three compared texts makes a change: the line alone, then the artist alone.
    EXPECT_TRUE(manager.update(titleOf("A", "B", "", "A: B"), "file"));
    EXPECT_TRUE(manager.update(titleOf("a", "B", "", "A: B"), "file"));
    EXPECT_EQ(heard.count(), 3u);
}

TEST(MetadataManagerUpdate, RandomBytesAlwaysLeaveValidUtf8) {
    MetadataManager manager;
    std::mt19937 random(5114);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 24);
    auto bytes = [&] {
        std::string s(static_cast<std::size_t>(length(random)), '\0');
        for (char& c : s) c = static_cast<char>(byte(random));
        return s;
    };
    for (int i = 0; i < 3000; ++i) {
        StreamMetadata given;
        given.artist = bytes();
        given.title = bytes();
        given.album = bytes();
        given.formatted = i % 3 == 0 ? std::string() : bytes();
        const std::string source = bytes();
        const bool accepted = manager.update(given, source);
        const StreamMetadata stored = manager.currentMetadata();
        ASSERT_TRUE(validUtf8(stored.artist)) << i;
        ASSERT_TRUE(validUtf8(stored.title)) << i;
        ASSERT_TRUE(validUtf8(stored.album)) << i;
        ASSERT_TRUE(validUtf8(stored.formatted)) << i;
        if (accepted) {
            ASSERT_EQ(stored.source, source.empty() ? "manual" : source) << i;
        }
    }
}

// ---------------------------------------------------------------- the change callback

TEST(MetadataManagerCallback, RunsOnTheUpdatingThreadOutsideTheLock) {
    MetadataManager manager;
    MetadataConfig sources;
    sources.file_poll_ms = 700;
    manager.setConfig(sources);

    StreamMetadata seen;
    MetadataConfig seenConfig;
    std::thread::id seenOn;
    manager.setCallback([&](const StreamMetadata& m) {
        seen = manager.currentMetadata();  // would deadlock if the state lock were held
        seenConfig = manager.config();
        seenOn = std::this_thread::get_id();
        EXPECT_EQ(m.formatted, seen.formatted);
        EXPECT_EQ(m.timestamp, seen.timestamp);
    });
    {
        Deadline deadline("update with a callback that reads the manager", 10s);
        ASSERT_TRUE(manager.update(titleOf("A", "B"), "websocket"));
    }
    EXPECT_EQ(seen.formatted, "A - B");
    EXPECT_EQ(seen.source, "websocket");
    EXPECT_EQ(seenConfig.file_poll_ms, 700);
    EXPECT_EQ(seenOn, std::this_thread::get_id());
}

TEST(MetadataManagerCallback, AThrowingCallbackIsLoggedAndTheTitleStays) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
        const char* line;
    };
    const Case cases[] = {
        {"library error", [] { throw Poco::FileNotFoundException("now.txt"); },
         "metadata callback threw, the track change was not forwarded: File not found: now.txt"},
        {"library error without a message", [] { throw Poco::IOException(); },
         "metadata callback threw, the track change was not forwarded: I/O error"},
        {"standard error", [] { throw std::runtime_error("client gone"); },
         "metadata callback threw, the track change was not forwarded"},
        {"anything else", [] { throw 7; }, "metadata callback threw, the track change was not forwarded"},
    };
    for (const Case& c : cases) {
        ScopedLogTap log({"vantorel.metadata"});
        MetadataManager manager;
        manager.setCallback([&](const StreamMetadata&) { c.thrower(); });
        bool accepted = false;
        EXPECT_NO_THROW(accepted = manager.update(titleOf("A", c.what), "udp")) << c.what;
        EXPECT_TRUE(accepted) << c.what;
        EXPECT_EQ(manager.currentMetadata().title, c.what);
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 2u) << log->dump();
        EXPECT_EQ(lines[1].text, c.line) << c.what;
        EXPECT_EQ(lines[1].priority, kWarning) << c.what;
        // The last callback installed wins, and an empty one removes it.
        manager.setCallback({});
        EXPECT_TRUE(manager.update(titleOf("B", c.what), "udp"));
        EXPECT_EQ(log->lines().size(), 3u) << c.what;
    }
}

// ---------------------------------------------------------------- configuration changes

TEST(MetadataManagerConfig, AnIdenticalConfigurationChangesNothing) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    ThreadCounter threads;
    MetadataManager manager({{}, threads.hook(), {}});
    manager.setConfig(MetadataConfig{});
    EXPECT_EQ(threads.started.load(), 0);

    const MetadataConfig watched = fileSource(folder.file("now.txt"));
    manager.setConfig(watched);
    ASSERT_TRUE(log->waitFor("File watcher started for metadata"));
    manager.setConfig(watched);
    EXPECT_EQ(threads.started.load(), 1);
    EXPECT_EQ(threads.ended.load(), 0);
    EXPECT_EQ(log->count("File watcher stopped"), 0);
    EXPECT_EQ(manager.config(), watched);
}

TEST(MetadataManagerConfig, IncompleteSourcesStartNothingAndWriteNoLine) {
    struct Case {
        const char* what;
        MetadataConfig config;
    };
    MetadataConfig noPort = udpSource(0);
    MetadataConfig noPath = fileSource("");
    MetadataConfig both = noPath;
    both.udp_enabled = true;
    both.udp_port = 0;
    MetadataConfig off = udpSource(9154);
    off.udp_enabled = false;
    off.file_path = "/nowhere/now.txt";
    const Case cases[] = {{"port 0", noPort}, {"empty path", noPath}, {"both", both}, {"both off", off}};
    for (const Case& c : cases) {
        ScopedLogTap log({"vantorel.metadata"});
        ThreadCounter threads;
        {
            MetadataManager manager({{}, threads.hook(), {}});
            manager.setConfig(c.config);
            EXPECT_EQ(manager.config(), c.config) << c.what;
        }
        EXPECT_EQ(threads.started.load(), 0) << c.what;
        EXPECT_TRUE(log->lines().empty()) << c.what << "\n" << log->dump();
    }
}

TEST(MetadataManagerConfig, AnyChangedFieldRestartsBothSources) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    TitleCollector heard;
    PollStepper polls;
    MetadataManager manager({polls.hook(), {}, {}});
    manager.setCallback(heard.callback());
    const unsigned short port = freeUdpPort();
    MetadataConfig both = udpSource(port);
    both.file_enabled = true;
    both.file_path = folder.file("now.txt");
    manager.setConfig(both);
    ASSERT_TRUE(sendUntilHeard(heard, "Before - Restart", port));

    both.file_poll_ms = 1500;
    {
        Deadline deadline("a restart of both sources", 10s);
        manager.setConfig(both);
    }
    ASSERT_TRUE(sendUntilHeard(heard, "After - Restart", port));
    ASSERT_TRUE(waitBounded([&] { return log->count("File watcher started for metadata") == 2; })) << log->dump();
    const std::string starting = "Starting UDP metadata listener on 127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(log->count(starting, kInfo), 2) << log->dump();
    EXPECT_EQ(log->count("UDP metadata listener stopped", kInfo), 1) << log->dump();
    EXPECT_EQ(log->count("File watcher started for metadata", kInfo), 2) << log->dump();
    EXPECT_EQ(log->count("File watcher stopped", kInfo), 1) << log->dump();
    EXPECT_EQ(manager.config().file_poll_ms, 1500);
}

TEST(MetadataManagerConfig, AThreadThatCannotBeCreatedFailsTheChange) {
    TemporaryFolder folder;
    ThreadCounter threads;
    MetadataManager manager({{}, threads.hook(), {}});
    threads.refuse = true;
    EXPECT_THROW(manager.setConfig(fileSource(folder.file("now.txt"))), std::system_error);
    EXPECT_EQ(threads.started.load(), 0);

    // The next change tries again.
    threads.refuse = false;
    manager.setConfig(fileSource(folder.file("now.txt"), 900));
    EXPECT_EQ(threads.started.load(), 1);
}

TEST(MetadataManagerConfig, ACallbackOnASourceThreadCannotRestartTheSources) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    const std::string path = folder.file("now.txt");
    writeFileAt(path, "A - B", timeAt(3));
    PollStepper polls;
    MetadataManager manager({polls.hook(), {}, {}});
    manager.setCallback([&](const StreamMetadata&) { manager.setConfig(fileSource(path, 250)); });
    {
        Deadline deadline("a callback that changes the configuration on the watcher thread", 10s);
        manager.setConfig(fileSource(path));
        ASSERT_TRUE(polls.waitForPauses(1));
    }
    EXPECT_EQ(manager.currentMetadata().formatted, "A - B");
    EXPECT_EQ(log->count("metadata callback threw, the track change was not forwarded", kWarning), 1) << log->dump();
    EXPECT_EQ(manager.config().file_poll_ms, 1000) << "the refused change is not stored";
}

// ---------------------------------------------------------------- the file watcher

TEST(MetadataManagerFileWatcher, ThePollIntervalIsBoundedWhileTheConfigurationKeepsTheValue) {
    const std::pair<int32_t, std::chrono::milliseconds> cases[] = {
        {50, 200ms}, {-5, 200ms}, {0, 200ms}, {200, 200ms}, {1000, 1000ms}, {30000, 30000ms}, {100000, 30000ms},
    };
    TemporaryFolder folder;
    for (const auto& [given, expected] : cases) {
        PollStepper polls;
        MetadataManager manager({polls.hook(), {}, {}});
        manager.setConfig(fileSource(folder.file("missing.txt"), given));
        ASSERT_TRUE(polls.waitForPauses(1)) << given;
        ASSERT_TRUE(polls.pollOnce()) << given;
        for (const auto interval : polls.intervals()) EXPECT_EQ(interval, expected) << given;
        EXPECT_EQ(manager.config().file_poll_ms, given);
    }
}

TEST(MetadataManagerFileWatcher, AFileIsReadWhenItsModificationTimeDiffers) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    const std::string path = folder.file("now.txt");
    TitleCollector heard;
    PollStepper polls;
    MetadataManager manager({polls.hook(), {}, {}});
    manager.setCallback(heard.callback());

    writeFileAt(path, "Artist - One", timeAt(5));
    manager.setConfig(fileSource(path));
    ASSERT_TRUE(polls.waitForPauses(1));
    ASSERT_EQ(heard.count(), 1u) << "an existing file is read at the first poll";
    EXPECT_EQ(manager.currentMetadata().formatted, "Artist - One");
    EXPECT_EQ(manager.currentMetadata().source, "file");
    EXPECT_EQ(heard.threadOf("Artist - One"), "meta file watch");
    EXPECT_EQ(log->count("Metadata updated [file]: 'Artist - One'"), 1);

    // A change that keeps the time is not seen.
    writeFileAt(path, "Artist - Two", timeAt(5));
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(heard.count(), 1u);

    // A time that goes back is a change all the same.
    fs::last_write_time(path, timeAt(9));
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(manager.currentMetadata().formatted, "Artist - Two");

    // Polls without a change read nothing; an empty file is read and gives no title.
    ASSERT_TRUE(polls.pollOnce());
    writeFileAt(path, "", timeAt(2));
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(heard.count(), 2u);

    // Other shapes go through the title parser.
    writeFileAt(path, "\xEF\xBB\xBF{\"artist\":\"Json\",\"title\":\"Shape\"}", timeAt(1));
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(manager.currentMetadata().formatted, "Json - Shape");
    EXPECT_TRUE(log->count("File watcher read error") == 0) << log->dump();
}

TEST(MetadataManagerFileWatcher, AMissingFileIsQuietAndReadOnceItAppears) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    const std::string path = folder.file("later.txt");
    TitleCollector heard;
    PollStepper polls;
    MetadataManager manager({polls.hook(), {}, {}});
    manager.setCallback(heard.callback());
    manager.setConfig(fileSource(path));
    ASSERT_TRUE(polls.waitForPauses(1));
    ASSERT_TRUE(polls.pollOnce());
    ASSERT_EQ(log->lines().size(), 1u) << log->dump();
    EXPECT_EQ(log->lines()[0].text, "File watcher started for metadata");

    writeFile(path, "Late - Arrival");
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(manager.currentMetadata().formatted, "Late - Arrival");
}

TEST(MetadataManagerFileWatcher, AnUnreadableChangeIsReportedOnceAndWaitsForTheNextChange) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    const std::string path = folder.file("now.txt");
    TitleCollector heard;
    PollStepper polls;
    MetadataManager manager({polls.hook(), {}, {}});
    manager.setCallback(heard.callback());
    writeFileAt(path, "First - Title", timeAt(6));
    manager.setConfig(fileSource(path));
    ASSERT_TRUE(polls.waitForPauses(1));
    ASSERT_EQ(heard.count(), 1u);

    // A folder in the file's place: there, with a new time, and unreadable.
    fs::remove(path);
    fs::create_directory(path);
    fs::last_write_time(path, timeAt(4));
    ASSERT_TRUE(polls.pollOnce());
    ASSERT_TRUE(polls.pollOnce());
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(log->count("File watcher read error: ", kWarning), 1) << log->dump();
    const auto lines = log->lines();
    bool prefixed = false;
    for (const auto& line : lines) prefixed |= line.text.rfind("File watcher read error: ", 0) == 0 && line.text.size() > 25;
    EXPECT_TRUE(prefixed) << log->dump();

    fs::remove(path);
    writeFileAt(path, "Second - Title", timeAt(3));
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(manager.currentMetadata().formatted, "Second - Title");
    EXPECT_EQ(log->count("File watcher read error: "), 1);
}

namespace {

// The memory this process holds now, in KiB.
long residentKib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

} // namespace

// Only a regular file of at most 64 KiB is read, opened without blocking: a device that never ends, a
// pipe without a writer, a folder or an oversized file gives one warning per change, costs no memory,
// and the watcher stays free to stop at once.
TEST(MetadataManagerFileWatcher, WhatIsNoSmallRegularFileIsReportedOnceAndNeverHoldsTheWatcher) {
    TemporaryFolder folder;
    const std::string fifo = folder.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folderInPlace = folder.file("folder");
    fs::create_directory(folderInPlace);
    const std::string oversized = folder.file("large.txt");
    writeFile(oversized, "A - " + std::string(64 * 1024 - 3, 'x'));
    const struct {
        const char* name;
        std::string path;
        const char* warning;
    } cases[] = {
        {"a device that never ends", "/dev/zero", "is not a regular file"},
        {"a pipe without a writer", fifo, "is not a regular file"},
        {"a folder", folderInPlace, "is not a regular file"},
        {"a file one byte over 64 KiB", oversized, "is larger than 64 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogTap log({"vantorel.metadata"});
        const long before = residentKib();
        TitleCollector heard;
        PollStepper polls;
        auto manager = std::make_unique<MetadataManager>(MetadataManager::Hooks{polls.hook(), {}, {}});
        manager->setCallback(heard.callback());
        manager->setConfig(fileSource(c.path));
        ASSERT_TRUE(polls.waitForPauses(1)) << "the first poll never finished";
        ASSERT_TRUE(polls.pollOnce());
        ASSERT_TRUE(polls.pollOnce());
        EXPECT_EQ(log->count("File watcher read error: " + c.path + " " + c.warning, kWarning), 1) << log->dump();
        EXPECT_EQ(log->count("File watcher read error: "), 1) << log->dump();
        EXPECT_EQ(heard.count(), 0u);
        EXPECT_LT(residentKib() - before, 16 * 1024) << "memory grew";
        {
            // The next change (and with it the next message) answers at once, and so does shutdown.
            test::Deadline deadline("restarting and stopping the watcher", std::chrono::seconds(5));
            manager->setConfig(fileSource(c.path, 500));
            manager.reset();
        }
    }

    // At the limit itself the file is read.
    TitleCollector heard;
    PollStepper polls;
    MetadataManager manager({polls.hook(), {}, {}});
    manager.setCallback(heard.callback());
    const std::string largest = folder.file("largest.txt");
    writeFile(largest, "A - " + std::string(64 * 1024 - 4, 'x'));
    manager.setConfig(fileSource(largest));
    ASSERT_TRUE(polls.waitForPauses(1));
    ASSERT_EQ(heard.count(), 1u);
    EXPECT_EQ(heard.titles()[0].title.size(), 64u * 1024 - 4);
}

TEST(MetadataManagerFileWatcher, TheLastTimeReadSurvivesRestartsAndPathChanges) {
    TemporaryFolder folder;
    const std::string first = folder.file("first.txt");
    const std::string second = folder.file("second.txt");
    TitleCollector heard;
    PollStepper polls;
    MetadataManager manager({polls.hook(), {}, {}});
    manager.setCallback(heard.callback());
    const auto shared = timeAt(7);
    writeFileAt(first, "First - Read", shared);
    manager.setConfig(fileSource(first));
    ASSERT_TRUE(polls.waitForPauses(1));
    ASSERT_EQ(manager.currentMetadata().formatted, "First - Read");

    // New text under the same time: a restart does not read it.
    writeFileAt(first, "First - Unseen", shared);
    manager.setConfig(fileSource(first, 800));
    ASSERT_TRUE(polls.waitForPauses(2));
    EXPECT_EQ(manager.currentMetadata().formatted, "First - Read");

    // Another path whose file has that same time is not read either.
    writeFileAt(second, "Second - Unseen", shared);
    manager.setConfig(fileSource(second, 800));
    ASSERT_TRUE(polls.waitForPauses(3));
    EXPECT_EQ(manager.currentMetadata().formatted, "First - Read");

    // Any other time, on the next poll.
    fs::last_write_time(second, timeAt(8));
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(manager.currentMetadata().formatted, "Second - Unseen");
    EXPECT_EQ(heard.count(), 2u);
}

TEST(MetadataManagerFileWatcher, StopEndsAWaitingPauseAtOnceWithItsLines) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    const std::string path = folder.file("now.txt");
    // A whole pause on the manager's condition, as the steady clock's is, that also tells when the
    // watcher is inside it: the flag is set with the wait mutex held, which the wait alone releases.
    std::atomic<bool> pausing{false};
    MetadataManager::Hooks hooks;
    hooks.pollWait = [&](std::chrono::milliseconds interval, std::unique_lock<std::mutex>& lock,
                         std::condition_variable& wake, const std::function<bool()>& stopping) {
        pausing.store(true);
        wake.wait_for(lock, interval, stopping);
    };
    MetadataManager manager(hooks);
    // 100000 ms is waited as 30 s, far longer than the bound below.
    manager.setConfig(fileSource(path, 100000));
    ASSERT_TRUE(waitBounded([&] { return pausing.load(); }));
    const auto started = std::chrono::steady_clock::now();
    {
        Deadline deadline("stopping the watcher during its 30-second pause", 10s);
        manager.setConfig(MetadataConfig{});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(log->count("File watcher started for metadata", kInfo), 1);
    EXPECT_EQ(log->count("File watcher stopped", kInfo), 1);
}

TEST(MetadataManagerFileWatcher, TheSteadyClockPauseEndsWithTheManager) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    const std::string path = folder.file("now.txt");
    writeFile(path, "Long - Wait");
    TitleCollector heard;
    auto manager = std::make_unique<MetadataManager>();
    manager->setCallback(heard.callback());
    manager->setConfig(fileSource(path, 100000));
    ASSERT_TRUE(heard.waitForFormatted("Long - Wait"));
    {
        Deadline deadline("destroying the manager during the watcher's 30-second pause", 10s);
        manager.reset();
    }
    EXPECT_EQ(log->count("File watcher stopped", kInfo), 1);
}

// ---------------------------------------------------------------- the UDP listener

TEST(MetadataManagerUdp, DatagramsBecomeTitlesAndOversizedOnesAreDropped) {
    ScopedLogTap log({"vantorel.metadata"});
    TitleCollector heard;
    MetadataManager manager;
    manager.setCallback(heard.callback());
    const unsigned short port = freeUdpPort();
    manager.setConfig(udpSource(port));
    ASSERT_TRUE(sendUntilHeard(heard, "Probe - Title", port));
    EXPECT_EQ(log->count("Starting UDP metadata listener on 127.0.0.1:" + std::to_string(port), kInfo), 1);
    EXPECT_EQ(heard.threadOf("Probe - Title"), "meta udp listen");
    EXPECT_EQ(manager.currentMetadata().source, "udp");
    EXPECT_EQ(log->count("Metadata updated [udp]: 'Probe - Title'"), 1);

    // Datagrams go through the title parser; an empty one is ignored (it would clear the title).
    sendDatagram("ARTIST=Key\nTITLE=Value\n", port);
    ASSERT_TRUE(heard.waitForFormatted("Key - Value"));
    sendDatagram("", port);
    const std::string longest = "A - " + std::string(4091, 'x');
    ASSERT_EQ(longest.size(), 4095u);
    sendDatagram(longest, port);
    ASSERT_TRUE(heard.waitForFormatted(longest)) << "4095 bytes are used whole";
    EXPECT_EQ(manager.currentMetadata().title.size(), 4091u);

    for (const std::size_t size : {4096u, 5000u}) {
        sendDatagram("B - " + std::string(size - 4, 'y'), port);
    }
    sendDatagram("Marker - After", port);
    ASSERT_TRUE(heard.waitForFormatted("Marker - After"));
    const auto titles = heard.titles();
    ASSERT_EQ(titles.size(), 4u);
    for (const auto& t : titles) {
        EXPECT_FALSE(t.formatted.empty());
        EXPECT_LT(t.formatted.size(), 4096u);
    }
    EXPECT_EQ(log->count("UDP receive error: ", kWarning), 2) << log->dump();
    for (const auto& line : log->lines()) {
        if (line.text.rfind("UDP receive error: ", 0) == 0) {
            EXPECT_NE(line.text.find("too long"), std::string::npos) << line.text;
        }
    }

    // Receives that time out (one a second) write nothing.
    log->clear();
    EXPECT_FALSE(log->waitFor("UDP receive error", 1500ms)) << log->dump();

    // stop() takes the socket within about a second while a receive waits.
    const auto started = std::chrono::steady_clock::now();
    {
        Deadline deadline("stopping the listener during a receive", 10s);
        manager.setConfig(MetadataConfig{});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(log->count("UDP metadata listener stopped", kInfo), 1);
    // The port is free again.
    EXPECT_NO_THROW(Poco::Net::DatagramSocket(Poco::Net::SocketAddress("127.0.0.1", port), false, false));
}

// A title holding line breaks, from anyone who can send a datagram, is still one log line: it cannot
// forge lines of the service's own.
TEST(MetadataManagerUdp, ALineBreakInATitleCannotForgeALogLine) {
    ScopedLogTap log({"vantorel.metadata"});
    TitleCollector heard;
    MetadataManager manager;
    manager.setCallback(heard.callback());
    const unsigned short port = freeUdpPort();
    manager.setConfig(udpSource(port));
    ASSERT_TRUE(sendUntilHeard(heard, "Probe - Title", port));
    const std::string forged = R"({"artist":"A","title":"Song\r\n2026-12-15 00:00:00 [ERROR] vantorel: forged"})";
    sendDatagram(forged, port);
    // The line break is a blank before anything sees the title: the listeners and the log get one line.
    ASSERT_TRUE(heard.waitForFormatted("A - Song 2026-12-15 00:00:00 [ERROR] vantorel: forged"));
    int updated = 0;
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
        if (line.text.find("forged") != std::string::npos) {
            ++updated;
            EXPECT_EQ(line.text, "Metadata updated [udp]: 'A - Song 2026-12-15 00:00:00 [ERROR] vantorel: forged'");
        }
    }
    EXPECT_EQ(updated, 1) << log->dump();
}

TEST(MetadataManagerUdp, TheSocketBindsExactlyTheAddressAndHearsAnySender) {
    TitleCollector heard;
    MetadataManager manager;
    manager.setCallback(heard.callback());
    const unsigned short port = freeUdpPort();
    manager.setConfig(udpSource(port, "127.0.0.1"));
    ASSERT_TRUE(sendUntilHeard(heard, "First - Title", port));

    // 127.0.0.2 is this machine too, but not the bound address.
    sendDatagram("Elsewhere - Title", port, "127.0.0.2");
    sendDatagram("From - Another Sender", port, "127.0.0.1", "127.0.0.3");
    ASSERT_TRUE(heard.waitForFormatted("From - Another Sender"));
    for (const auto& t : heard.titles()) EXPECT_NE(t.formatted, "Elsewhere - Title");
}

// A bind address that is no address (a host name is not looked up) cannot become one by waiting: the
// listener ends, and only a change of the settings tries again.
TEST(MetadataManagerUdp, AnAddressThatCannotBeBoundIsReportedOnceAndTriedAgainOnTheNextChange) {
    for (const std::string bind : {"not-an-address", "localhost"}) {
        ScopedLogTap log({"vantorel.metadata"});
        ThreadCounter threads;
        MetadataManager manager({{}, threads.hook(), {}});
        MetadataConfig config = udpSource(freeUdpPort(), bind);
        manager.setConfig(config);
        ASSERT_TRUE(waitBounded([&] { return threads.ended.load() == 1; })) << bind << "\n" << log->dump();
        EXPECT_EQ(log->count("Failed to bind UDP metadata socket: ", kError), 1) << bind << "\n" << log->dump();
        EXPECT_EQ(log->count("UDP metadata listener stopped"), 0) << bind;
        EXPECT_EQ(log->count("Starting UDP metadata listener on " + bind + ":"), 1) << bind;

        config.file_poll_ms = 1234;
        manager.setConfig(config);
        ASSERT_TRUE(waitBounded([&] { return threads.ended.load() == 2; })) << bind;
        EXPECT_EQ(threads.started.load(), 2) << bind;
        EXPECT_EQ(log->count("Failed to bind UDP metadata socket: ", kError), 2) << bind;
    }
}

// A port another program holds (or an address that is not up yet) may come free: the listener tries again
// every kBindRetryInterval by itself, says so in one error line for as long as the cause stays, shows the
// source failed with the retry, and listens as soon as it can, which it tells the sources callback and the
// log. A stop while it waits ends it at once.
TEST(MetadataManagerUdp, AListenerThatCouldNotBindTriesAgainUntilItListens) {
    ScopedLogTap log({"vantorel.metadata"});
    TitleCollector heard;
    SourcesCollector told;
    PollStepper retries;
    auto manager = std::make_unique<MetadataManager>(MetadataManager::Hooks{{}, {}, retries.hook()});
    manager->setCallback(heard.callback());
    manager->setSourcesCallback(told.callback());
    auto holder = std::make_unique<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    const unsigned short port = holder->address().port();
    manager->setConfig(udpSource(port));
    EXPECT_EQ(withoutDetail(manager->sourcesState().udp), retrying(failedWith("port_in_use")));
    EXPECT_EQ(compactJson(titleSourcesToJson(manager->sourcesState())),
              R"({"file":{"state":"off"},"udp":{"detail":")" + manager->sourcesState().udp.detail +
                  R"(","problem":"port_in_use","retry_s":5,"state":"failed"}})");
    ASSERT_TRUE(retries.waitForPauses(1));
    ASSERT_TRUE(retries.pollOnce());
    ASSERT_TRUE(retries.pollOnce());
    EXPECT_EQ(retries.intervals().front(), MetadataManager::kBindRetryInterval);
    EXPECT_EQ(log->count("Failed to bind UDP metadata socket: ", kError), 1) << log->dump();
    EXPECT_EQ(log->count(" -- trying again every 5 s", kError), 1) << log->dump();
    EXPECT_TRUE(told.told().empty()) << "the same failure again changes no state";

    holder.reset();
    retries.step();
    ASSERT_TRUE(waitBounded([&] { return manager->sourcesState().udp == onState(); })) << log->dump();
    ASSERT_EQ(told.told().size(), 1u);
    EXPECT_EQ(told.told()[0].udp, onState());
    EXPECT_EQ(told.threads()[0], "meta udp listen");
    EXPECT_EQ(log->count("UDP metadata listener on 127.0.0.1:" + std::to_string(port) +
                         " listening after 3 failed attempt(s) to bind"),
              1)
        << log->dump();
    EXPECT_TRUE(sendUntilHeard(heard, "Free - At Last", port));

    // Held again at the next change: a stop while the listener waits to try again ends that wait.
    Poco::Net::DatagramSocket again(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    manager->setConfig(udpSource(again.address().port()));
    ASSERT_TRUE(retries.waitForPauses(4));
    manager.reset();
    EXPECT_EQ(log->count("UDP metadata listener stopped"), 2) << log->dump();
}

// The bind address is the sender's text, and the network library's refusal quotes it: with a carriage
// return, a line feed, a C1 control, a line separator and bytes that are no UTF-8 in it, every line the
// listener writes stays one line of valid UTF-8.
TEST(MetadataManagerUdp, AHostileBindAddressStaysOneValidLogLine) {
    const std::string bind = "no-address\r\n2026-12-15 00:00:00 [ERROR] forged\xC2\x85 \xE2\x80\xA8 \xFF\xC3";
    ScopedLogTap log({"vantorel.metadata"});
    ThreadCounter threads;
    MetadataManager manager({{}, threads.hook(), {}});
    manager.setConfig(udpSource(freeUdpPort(), bind));
    ASSERT_TRUE(waitBounded([&] { return threads.ended.load() == 1; })) << log->dump();
    EXPECT_EQ(log->count("Failed to bind UDP metadata socket: ", kError), 1) << log->dump();
    EXPECT_EQ(log->count("forged"), 2) << "the start line and the failure both name the address\n" << log->dump();
    for (const auto& line : log->lines()) EXPECT_TRUE(test::staysOneValidLine(line.text)) << line.text;
}

// ---------------------------------------------------------------- thread guard and lifetime

TEST(MetadataManagerGuard, AnExceptionEndsOnlyItsOwnSource) {
    struct Case {
        const char* throwOn;
        const char* deadThread;
    };
    const Case cases[] = {
        {"Starting UDP metadata listener", "metadata UDP listener"},
        {"File watcher started for metadata", "metadata file watcher"},
    };
    for (const Case& c : cases) {
        ScopedLogTap deaths({"vantorel.thread"});
        ThrowingMetadataLog throwing(c.throwOn);
        {
            TemporaryFolder folder;
            const std::string path = folder.file("now.txt");
            TitleCollector heard;
            PollStepper polls;
            MetadataManager manager({polls.hook(), {}, {}});
            manager.setCallback(heard.callback());
            const unsigned short port = freeUdpPort();
            MetadataConfig both = udpSource(port);
            both.file_enabled = true;
            both.file_path = path;
            manager.setConfig(both);
            ASSERT_TRUE(deaths->waitFor("thread '" + std::string(c.deadThread) + "' died")) << c.throwOn;
            EXPECT_TRUE(deaths->contains("thread '" + std::string(c.deadThread) +
                                             "' died of an unhandled exception: log channel broken -- that feature has "
                                             "stopped, the service keeps running",
                                         Poco::Message::PRIO_FATAL))
                << deaths->dump();

            // The other source goes on.
            if (std::string(c.deadThread) == "metadata UDP listener") {
                writeFile(path, "Still - Watching");
                ASSERT_TRUE(polls.waitForPauses(1));
                if (heard.count() == 0) {
                    ASSERT_TRUE(polls.pollOnce());
                }
                EXPECT_EQ(manager.currentMetadata().formatted, "Still - Watching");
            } else {
                ASSERT_TRUE(sendUntilHeard(heard, "Still - Listening", port));
                EXPECT_EQ(polls.pauses(), 0u);
            }
            EXPECT_EQ(deaths->count("died of an unhandled exception"), 1) << deaths->dump();
            // The dead source says so; the other one stays on.
            const TitleSourcesState state = manager.sourcesState();
            const bool udpDied = std::string(c.deadThread) == "metadata UDP listener";
            EXPECT_EQ(udpDied ? state.udp : state.file, failedWith("stopped"));
            EXPECT_EQ(udpDied ? state.file : state.udp, onState());
        }
    }
}

TEST(MetadataManagerGuard, TheDestructorStopsBothSources) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    TitleCollector heard;
    const unsigned short port = freeUdpPort();
    auto manager = std::make_unique<MetadataManager>();
    manager->setCallback(heard.callback());
    MetadataConfig both = udpSource(port);
    both.file_enabled = true;
    both.file_path = folder.file("now.txt");
    manager->setConfig(both);
    ASSERT_TRUE(sendUntilHeard(heard, "Both - Running", port));
    ASSERT_TRUE(log->waitFor("File watcher started for metadata"));
    {
        Deadline deadline("destroying a manager with both sources running", 10s);
        manager.reset();
    }
    EXPECT_EQ(log->count("File watcher stopped"), 1) << log->dump();
    EXPECT_EQ(log->count("UDP metadata listener stopped"), 1) << log->dump();
    EXPECT_NO_THROW(Poco::Net::DatagramSocket(Poco::Net::SocketAddress("127.0.0.1", port), false, false));
}

// ---------------------------------------------------------------- what each source is doing

// The state of a source is known when the change that started it returns (its first look at the file,
// its bind), with the reason when it delivers nothing; the change's caller reports it, so nothing is told
// to the sources callback.
TEST(MetadataManagerSources, EachSourceStateIsKnownWithItsReasonWhenTheChangeReturns) {
    TemporaryFolder folder;
    // A port another program holds: bound without address reuse, as most programs bind.
    Poco::Net::DatagramSocket holder(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    const unsigned short held = holder.address().port();
    writeFile(folder.file("there.txt"), "A - B");
    struct Case {
        const char* what;
        MetadataConfig config;
        TitleSourceState file;
        TitleSourceState udp;
    };
    MetadataConfig off = udpSource(freeUdpPort());
    off.udp_enabled = false;
    MetadataConfig both = udpSource(freeUdpPort());
    both.file_enabled = true;
    both.file_path = folder.file("there.txt");
    const Case cases[] = {
        {"both off", off, {}, {}},
        {"a file and a free port", both, onState(), onState()},
        {"a file that does not exist", fileSource(folder.file("missing.txt")), failedWith("missing"), {}},
        {"a folder in the file's place", fileSource(folder.path()), failedWith("not_regular"), {}},
        {"switched on without a path", fileSource(""), failedWith("no_path"), {}},
        {"switched on without a port", udpSource(0), {}, failedWith("no_port")},
        {"a host name to bind", udpSource(freeUdpPort(), "localhost"), {}, failedWith("not_an_address")},
        {"an address of another host", udpSource(freeUdpPort(), "192.0.2.1"), {}, retrying(failedWith("address_not_here"))},
        {"a port another program holds", udpSource(held), {}, retrying(failedWith("port_in_use"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SourcesCollector told;
        MetadataManager manager;
        manager.setSourcesCallback(told.callback());
        manager.setConfig(c.config);
        const TitleSourcesState state = manager.sourcesState();
        EXPECT_EQ(withoutDetail(state.file), c.file);
        EXPECT_EQ(withoutDetail(state.udp), c.udp);
        EXPECT_TRUE(told.told().empty()) << "the change's caller reports the first state";
    }

    // The failures say more where the system does; the JSON form carries the detail while failed only.
    MetadataManager manager;
    manager.setConfig(udpSource(freeUdpPort(), "localhost"));
    EXPECT_NE(manager.sourcesState().udp.detail.find("localhost"), std::string::npos) << manager.sourcesState().udp.detail;
    EXPECT_EQ(compactJson(titleSourcesToJson(manager.sourcesState())),
              R"({"file":{"state":"off"},"udp":{"detail":")" + manager.sourcesState().udp.detail +
                  R"(","problem":"not_an_address","state":"failed"}})");
    manager.setConfig(udpSource(freeUdpPort()));
    EXPECT_EQ(compactJson(titleSourcesToJson(manager.sourcesState())),
              R"({"file":{"state":"off"},"udp":{"state":"on"}})");
}

// A change of port restarts the listener: a port that is taken shows at once, and so does the way back.
TEST(MetadataManagerSources, ABindThatFailsOnAChangeOfPortShowsAndTheNextChangeTriesAgain) {
    ScopedLogTap log({"vantorel.metadata"});
    TitleCollector heard;
    MetadataManager manager;
    manager.setCallback(heard.callback());
    const unsigned short port = freeUdpPort();
    manager.setConfig(udpSource(port));
    ASSERT_EQ(manager.sourcesState().udp, onState());

    Poco::Net::DatagramSocket holder(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    manager.setConfig(udpSource(holder.address().port()));
    EXPECT_EQ(withoutDetail(manager.sourcesState().udp), retrying(failedWith("port_in_use")));
    EXPECT_EQ(log->count("Failed to bind UDP metadata socket: ", kError), 1) << log->dump();

    manager.setConfig(udpSource(port));
    EXPECT_EQ(manager.sourcesState().udp, onState());
    EXPECT_TRUE(sendUntilHeard(heard, "Back - Again", port));
}

// Between its changes the watched file is not read again, but whether it can still be read is: a file
// that goes away, turns into a folder or grows past the limit under the same time shows at once, one
// warning for each new failure, and each change is told to the sources callback on the watcher's thread.
TEST(MetadataManagerSources, TheWatchedFileIsFollowedBetweenItsChanges) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    const std::string path = folder.file("now.txt");
    TitleCollector heard;
    SourcesCollector told;
    PollStepper polls;
    MetadataManager manager({polls.hook(), {}, {}});
    manager.setCallback(heard.callback());
    manager.setSourcesCallback(told.callback());
    manager.setConfig(fileSource(path));
    ASSERT_TRUE(polls.waitForPauses(1));
    EXPECT_EQ(manager.sourcesState().file, failedWith("missing"));

    struct Step {
        const char* what;
        std::function<void()> change;
        TitleSourceState file;
        int warnings;  // "File watcher read error" lines so far
    };
    const auto same = timeAt(4);
    const std::vector<Step> steps = {
        {"the file appears", [&] { writeFileAt(path, "Now - Here", same); }, onState(), 0},
        {"a folder in its place, with the same time",
         [&] {
             fs::remove(path);
             fs::create_directory(path);
             fs::last_write_time(path, same);
         },
         failedWith("not_regular"), 1},
        {"nothing changes", [] {}, failedWith("not_regular"), 1},
        {"the file back, with the same time",
         [&] {
             fs::remove(path);
             writeFileAt(path, "Now - Here", same);
         },
         onState(), 1},
        {"grown past 64 KiB, with the same time", [&] { writeFileAt(path, std::string(64 * 1024 + 1, 'x'), same); },
         failedWith("too_large"), 2},
        {"gone", [&] { fs::remove(path); }, failedWith("missing"), 2},
    };
    std::size_t expectedTold = 0;
    TitleSourceState before = manager.sourcesState().file;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_TRUE(polls.pollOnce());
        const TitleSourceState now = manager.sourcesState().file;
        EXPECT_EQ(withoutDetail(now), step.file);
        if (!(now == before)) ++expectedTold;
        before = now;
        ASSERT_EQ(told.told().size(), expectedTold);
        if (expectedTold > 0) {
            EXPECT_EQ(withoutDetail(told.told().back().file), step.file);
        }
        EXPECT_EQ(log->count("File watcher read error: ", kWarning), step.warnings) << log->dump();
    }
    for (const std::string& thread : told.threads()) {
        EXPECT_EQ(thread, "meta file watch");
    }
    EXPECT_EQ(heard.count(), 1u) << "the file was read at its one change only";
}

// A file the watcher may not read shows so, between changes as at a change, and once it can be read again
// it is read without waiting for its next change when the read at its change had failed.
TEST(MetadataManagerSources, AFileThatCannotBeReadShowsWhyAndIsReadOnceItCanBe) {
    ScopedLogTap log({"vantorel.metadata"});
    TemporaryFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string path = folder.file("now.txt");
    writeFileAt(path, "First - Read", timeAt(6));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    TitleCollector heard;
    SourcesCollector told;
    PollStepper polls;
    MetadataManager manager({polls.hook(), asOrdinaryUser(), {}});
    manager.setCallback(heard.callback());
    manager.setSourcesCallback(told.callback());
    manager.setConfig(fileSource(path));
    ASSERT_TRUE(polls.waitForPauses(1));
    ASSERT_EQ(manager.currentMetadata().formatted, "First - Read");
    ASSERT_EQ(manager.sourcesState().file, onState());

    // Unreadable later, under the same time.
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    ASSERT_TRUE(polls.pollOnce());
    ASSERT_TRUE(polls.pollOnce());
    TitleSourceState state = manager.sourcesState().file;
    EXPECT_EQ(withoutDetail(state), failedWith("unreadable"));
    EXPECT_NE(state.detail.find("Permission denied"), std::string::npos) << state.detail;
    EXPECT_EQ(log->count("File watcher read error: ", kWarning), 1) << log->dump();
    ASSERT_EQ(told.told().size(), 1u);
    EXPECT_EQ(withoutDetail(told.told()[0].file), failedWith("unreadable"));

    // Readable again: nothing new to read, it was read at its change.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(manager.sourcesState().file, onState());
    EXPECT_EQ(heard.count(), 1u);

    // A change it cannot read: reported at the change; read as soon as the rights allow.
    writeFileAt(path, "Second - Title", timeAt(5));
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(withoutDetail(manager.sourcesState().file), failedWith("unreadable"));
    EXPECT_EQ(log->count("File watcher read error: ", kWarning), 2) << log->dump();
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(log->count("File watcher read error: ", kWarning), 2) << "nothing more while nothing changes";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(polls.pollOnce());
    EXPECT_EQ(manager.currentMetadata().formatted, "Second - Title");
    EXPECT_EQ(manager.sourcesState().file, onState());
    EXPECT_EQ(told.told().size(), 4u);
}

} // namespace metadata_manager_test
} // namespace
