// Reading "vantorel.cfg": defaults, key forms, the api inheritance and a bad value that costs only its own key.
#include "service/ServiceConfig.h"

#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/RegularExpression.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace service_config_test {
using namespace vantorel;
using vantorel::test::LogCapture;
using vantorel::test::TemporaryFolder;

namespace {

// Writes `content` as "vantorel.cfg" in `folder` and returns its path. The stream is a temporary,
// so it is flushed and closed before the path is returned; a second call in the same folder
// replaces the file.
std::string writeFile(const TemporaryFolder& folder, const std::string& content) {
    const std::string path = folder.file("vantorel.cfg");
    std::ofstream(path) << content;
    return path;
}

// Checks every field against its default. `apiInOut` is passed in because the input and output
// APIs differ by source: a config that read no file holds "default" for them, while one read from
// a file makes them follow `api` ("wasapi").
void expectDefaults(const ServiceConfig& c, const std::string& apiInOut) {
    EXPECT_EQ(c.port, 9153);
    EXPECT_EQ(c.bindAddress, "0.0.0.0");
    EXPECT_EQ(c.httpThreads, 8);
    EXPECT_EQ(c.httpMaxQueued, 32);
    EXPECT_EQ(c.dataDirName, "data");
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.sampleRate, 48000);
    EXPECT_FALSE(c.exclusive);
    EXPECT_EQ(c.api, "wasapi");
    EXPECT_EQ(c.apiIn, apiInOut);
    EXPECT_EQ(c.apiOut, apiInOut);
    EXPECT_EQ(c.deviceIn, "");
    EXPECT_EQ(c.deviceOut, "");
    EXPECT_EQ(c.bufferFrames, 256);
    EXPECT_EQ(c.wasapiBuffers, 4);
    EXPECT_TRUE(c.realtime);
    EXPECT_EQ(c.processPriority, "high");
    EXPECT_EQ(c.threadPriority, "time_critical");
    EXPECT_FALSE(c.fileWriterEnabled);
    EXPECT_EQ(c.fileWriterPath, "");
    EXPECT_EQ(c.asrc, "auto");
    EXPECT_EQ(c.loggingFile, "");
    EXPECT_EQ(c.loggingLevel, "information");
    EXPECT_EQ(c.loggingRotation, "10 M");
    EXPECT_EQ(c.loggingArchive, "timestamp");
    EXPECT_TRUE(c.loggingCompress);
    EXPECT_EQ(c.loggingPurgeCount, 10);
}

} // namespace

// Neither a default-constructed config nor one for a path that cannot be read differs from the
// defaults, and neither logs anything: a missing file is not a warning.
TEST(ServiceConfig, NoFileGivesTheDefaultsSilently) {
    TemporaryFolder folder;
    const std::string regularFile = writeFile(folder, "port = 1\n");
    LogCapture log("vantorel.app");
    expectDefaults(ServiceConfig{}, "default");
    // The three paths are empty, a file that does not exist, and a path that runs through a
    // regular file as if it were a folder, so opening fails before any file is reached.
    // `regularFile` itself holds "port = 1", which is therefore never read.
    for (const std::string& path : {std::string(), folder.file("missing.cfg"), regularFile + "/below/vantorel.cfg"}) {
        SCOPED_TRACE(path);
        expectDefaults(loadServiceConfig(path), "default");
    }
    EXPECT_TRUE(log.texts().empty());
}

TEST(ServiceConfig, AFileWithoutKnownKeysGivesTheDefaultsWithApiInheritance) {
    TemporaryFolder folder;
    // Lines beginning with "#" or "!" are comments, and a key the reader does not know is dropped
    // without a warning.
    const auto path = writeFile(folder, "# comment = 1\n! another: 2\nunknown.key = 5\n");
    LogCapture log("vantorel.app");
    // Read from a file, the input and output APIs take the value read for the API, here its default.
    expectDefaults(loadServiceConfig(path), "wasapi");
    EXPECT_TRUE(log.texts().empty());
}

TEST(ServiceConfig, TheShippedTemplateHoldsTheDefaults) {
    const std::string path = std::string(VANTOREL_SOURCE_DIR) + "/config/vantorel.cfg.example";
    LogCapture log("vantorel.app");
    // Without apiIn and apiOut lines, both follow vantorel.api.
    expectDefaults(loadServiceConfig(path), "wasapi");
    EXPECT_TRUE(log.texts().empty());
    // A key of letters and dots, then " =", then optionally one space and a value; "key =" with
    // nothing after it still matches.
    const Poco::RegularExpression keyValue("^[A-Za-z.]+ =( .+)?$");
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Only empty and "#" lines are skipped, so a "!" comment in the template would fail the
        // match below.
        if (line.empty() || line[0] == '#') continue;
        // The configuration writer only understands "key = value" lines.
        EXPECT_TRUE(keyValue.match(line)) << line;
        // `rfind(prefix, 0)` is npos unless the line starts with the prefix: the template must
        // leave both sides unset so that they inherit `vantorel.api`.
        EXPECT_EQ(line.rfind("vantorel.apiIn", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("vantorel.apiOut", 0), std::string::npos) << line;
    }
}

TEST(ServiceConfig, EveryKeyIsRead) {
    TemporaryFolder folder;
    // Every key holds a value other than its default, so any key that is not read shows up.
    // Booleans appear in three forms ("on", "no", "1"), and the out-of-range values -5 and 0 show
    // that they are kept as written.
    const auto path = writeFile(folder,
        "port = 8080\n"
        "bindAddress = 127.0.0.1\n"
        "http.threads = 16\n"
        "http.maxQueued = 0\n"
        "data.dir = /var/lib/vantorel/\n"
        "vantorel.enabled = true\n"
        "vantorel.sampleRate = 44100\n"
        "vantorel.exclusive = on\n"
        "vantorel.api = jack\n"
        "vantorel.apiIn = alsa\n"
        "vantorel.apiOut = pulse\n"
        "vantorel.deviceIn = Line In (2)\n"
        "vantorel.deviceOut = Speakers\n"
        "vantorel.bufferFrames = -5\n"
        "vantorel.wasapiBuffers = 2\n"
        "vantorel.realtime = no\n"
        "vantorel.processPriority = realtime\n"
        "vantorel.threadPriority = highest\n"
        "vantorel.fileWriter.enabled = 1\n"
        "vantorel.fileWriter.path = /srv/rec\n"
        "vantorel.asrc = off\n"
        "logging.file = none\n"
        "logging.level = debug\n"
        "logging.rotation = daily\n"
        "logging.archive = number\n"
        "logging.compress = false\n"
        "logging.purgeCount = 3\n");
    const ServiceConfig c = loadServiceConfig(path);
    EXPECT_EQ(c.port, 8080);
    EXPECT_EQ(c.bindAddress, "127.0.0.1");
    EXPECT_EQ(c.httpThreads, 16);
    EXPECT_EQ(c.httpMaxQueued, 0); // no range checks here: the server applies its own
    EXPECT_EQ(c.dataDirName, "/var/lib/vantorel/");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.sampleRate, 44100);
    EXPECT_TRUE(c.exclusive);
    EXPECT_EQ(c.api, "jack");
    EXPECT_EQ(c.apiIn, "alsa");
    EXPECT_EQ(c.apiOut, "pulse");
    EXPECT_EQ(c.deviceIn, "Line In (2)");
    EXPECT_EQ(c.deviceOut, "Speakers");
    EXPECT_EQ(c.bufferFrames, -5);
    EXPECT_EQ(c.wasapiBuffers, 2);
    EXPECT_FALSE(c.realtime);
    EXPECT_EQ(c.processPriority, "realtime");
    EXPECT_EQ(c.threadPriority, "highest");
    EXPECT_TRUE(c.fileWriterEnabled);
    EXPECT_EQ(c.fileWriterPath, "/srv/rec");
    EXPECT_EQ(c.asrc, "off");
    EXPECT_EQ(c.loggingFile, "none");
    EXPECT_EQ(c.loggingLevel, "debug");
    EXPECT_EQ(c.loggingRotation, "daily");
    EXPECT_EQ(c.loggingArchive, "number");
    EXPECT_FALSE(c.loggingCompress);
    EXPECT_EQ(c.loggingPurgeCount, 3);
}

TEST(ServiceConfig, ValueForms) {
    struct Case {
        const char* content;
        std::uint16_t port;
        std::int32_t threads;
        bool enabled;
        const char* api;
        const char* apiIn;
        const char* apiOut;
    };
    // Each row gives a file's text and the expected port, threads, enabled, api, apiIn and apiOut;
    // a field the text does not set expects its default (9153, 8, false, "wasapi"). For the first
    // row, 70000 - 65536 = 4464. In the second, "08080" reads as decimal 8080, not octal.
    const Case cases[] = {
        // Only the port's low 16 bits are kept.
        {"port = 70000\n", 4464, 8, false, "wasapi", "wasapi", "wasapi"},
        // Integers are plain decimal numbers; leading zeros and a minus are part of that.
        {"port = 08080\nhttp.threads = -3\n", 8080, -3, false, "wasapi", "wasapi", "wasapi"},
        // Booleans: numbers (non-zero is true) and the six words in any letter case.
        {"vantorel.enabled = yes\n", 9153, 8, true, "wasapi", "wasapi", "wasapi"},
        {"vantorel.enabled = 1\n", 9153, 8, true, "wasapi", "wasapi", "wasapi"},
        {"vantorel.enabled = 7\n", 9153, 8, true, "wasapi", "wasapi", "wasapi"},
        {"vantorel.enabled = ON\n", 9153, 8, true, "wasapi", "wasapi", "wasapi"},
        {"vantorel.enabled = True\n", 9153, 8, true, "wasapi", "wasapi", "wasapi"},
        {"vantorel.enabled = 0\n", 9153, 8, false, "wasapi", "wasapi", "wasapi"},
        {"vantorel.enabled: Off\n", 9153, 8, false, "wasapi", "wasapi", "wasapi"},
        // The API alone sets all three; an explicit side wins for that side only.
        {"vantorel.api = asio\n", 9153, 8, false, "asio", "asio", "asio"},
        {"vantorel.api = asio\nvantorel.apiOut = wasapi\n", 9153, 8, false, "asio", "asio", "wasapi"},
        // A key that occurs twice: the last one wins.
        {"port = 1000\nport = 2000\nvantorel.api = a\nvantorel.api = b\n", 2000, 8, false, "b", "b", "b"},
        // References to other keys are expanded in the keys people write by hand...
        {"base = 4000\nport = ${base}\n", 4000, 8, false, "wasapi", "wasapi", "wasapi"},
        // ...never in those the service writes back, which hold exactly what was written.
        {"x = jack\nvantorel.api = ${x}\n", 9153, 8, false, "${x}", "${x}", "${x}"},
    };
    // A fresh folder and log capture for each case keep one case's file and warnings out of the
    // next; no value form here is expected to warn.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TemporaryFolder folder;
        LogCapture log("vantorel.app");
        const ServiceConfig config = loadServiceConfig(writeFile(folder, c.content));
        EXPECT_EQ(config.port, c.port);
        EXPECT_EQ(config.httpThreads, c.threads);
        EXPECT_EQ(config.enabled, c.enabled);
        EXPECT_EQ(config.api, c.api);
        EXPECT_EQ(config.apiIn, c.apiIn);
        EXPECT_EQ(config.apiOut, c.apiOut);
        EXPECT_TRUE(log.texts().empty());
    }
}

// A mostly valid station file is checked with one bad key added, first in front of it and then
// behind it.
TEST(ServiceConfig, ABadValueCostsOnlyItsOwnKey) {
    // A station on JACK with the recorder on: one typo anywhere must not bring it up on other devices.
    const std::string station =
        "port = 8080\n"
        "bindAddress = 127.0.0.1\n"
        "data.dir = elsewhere\n"
        "vantorel.enabled = true\n"
        "vantorel.api = jack\n"
        "vantorel.deviceIn = Card B\n"
        "vantorel.bufferFrames = 512\n"
        "vantorel.asrc = off\n"
        "vantorel.fileWriter.enabled = true\n"
        "vantorel.fileWriter.path = /srv/rec\n"
        "logging.level = debug\n";
    // `why` and `fallback` are the exact words that end the warning, with the default as the
    // reader prints it.
    struct Case {
        const char* key;
        const char* value;
        const char* why; // what the warning says of the value
        const char* fallback;
    };
    // Integers are rejected when they have a fraction, a decimal comma, a hex prefix, a plus sign,
    // inner spaces or no digits at all, or when they do not fit 32 bits (4800000000). An empty
    // value fails for integers and booleans alike.
    const Case cases[] = {
        {"vantorel.sampleRate", "48000.0", "is not a whole number", "48000"},
        {"vantorel.sampleRate", "abc", "is not a whole number", "48000"},
        {"vantorel.sampleRate", "NaN", "is not a whole number", "48000"},
        {"vantorel.sampleRate", "1e400", "is not a whole number", "48000"},
        {"vantorel.sampleRate", "", "is not a whole number", "48000"},
        {"vantorel.sampleRate", "4800000000", "is not a whole number", "48000"},
        {"http.threads", "0,5", "is not a whole number", "8"},
        {"http.threads", "1,024", "is not a whole number", "8"},
        {"http.threads", "0x200", "is not a whole number", "8"},
        {"http.threads", "+7", "is not a whole number", "8"},
        {"http.threads", "- 7", "is not a whole number", "8"},
        {"http.maxQueued", "90 53", "is not a whole number", "32"},
        {"logging.purgeCount", "many", "is not a whole number", "10"},
        {"vantorel.exclusive", "maybe", "is not true, false, yes, no, on, off or a whole number", "false"},
        {"logging.compress", "", "is not true, false, yes, no, on, off or a whole number", "true"},
        {"vantorel.realtime", "0,5", "is not true, false, yes, no, on, off or a whole number", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        // One folder per case; `writeFile` replaces the same file for the second order.
        TemporaryFolder folder;
        // The bad key before the station's keys and after them: neither order costs any other key.
        for (const bool first : {true, false}) {
            const std::string bad = std::string(c.key) + " = " + c.value + "\n";
            const auto path = writeFile(folder, first ? bad + station : station + bad);
            LogCapture log("vantorel.app");
            const ServiceConfig config = loadServiceConfig(path);
            EXPECT_EQ(config.port, 8080);
            EXPECT_EQ(config.bindAddress, "127.0.0.1");
            EXPECT_EQ(config.dataDirName, "elsewhere");
            EXPECT_TRUE(config.enabled);
            EXPECT_EQ(config.api, "jack");
            // `apiIn` still follows `api` when another key is bad.
            EXPECT_EQ(config.apiIn, "jack");
            EXPECT_EQ(config.deviceIn, "Card B");
            EXPECT_EQ(config.bufferFrames, 512);
            EXPECT_EQ(config.asrc, "off");
            EXPECT_TRUE(config.fileWriterEnabled);
            EXPECT_EQ(config.fileWriterPath, "/srv/rec");
            EXPECT_EQ(config.loggingLevel, "debug");
            // The bad key itself keeps its default.
            const ServiceConfig defaults;
            // All seven keys the cases can spoil are checked on every case. Those absent from the
            // file hold their defaults anyway, so one set of checks covers whichever key this case
            // spoiled.
            EXPECT_EQ(config.sampleRate, defaults.sampleRate);
            EXPECT_EQ(config.httpThreads, defaults.httpThreads);
            EXPECT_EQ(config.httpMaxQueued, defaults.httpMaxQueued);
            EXPECT_EQ(config.loggingPurgeCount, defaults.loggingPurgeCount);
            EXPECT_EQ(config.exclusive, defaults.exclusive);
            EXPECT_EQ(config.loggingCompress, defaults.loggingCompress);
            EXPECT_EQ(config.realtime, defaults.realtime);

            const auto messages = log.messages();
            // Exactly one message per bad key, a warning, naming the path, the key and value in
            // quotes, the reason and the default kept.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].priority, Poco::Message::PRIO_WARNING);
            EXPECT_EQ(messages[0].text, "cfg read '" + path + "': \"" + c.key + "\" = \"" + c.value + "\" " + c.why +
                                            " -- it keeps its default " + c.fallback);
        }
    }
}

TEST(ServiceConfig, EveryBadKeyIsNamedOnItsOwnLine) {
    TemporaryFolder folder;
    const auto path = writeFile(folder,
        "http.threads = many\n"
        "vantorel.enabled = true\n"
        "vantorel.sampleRate = 44.1k\n"
        "vantorel.api = jack\n");
    LogCapture log("vantorel.app");
    // The good keys between the two bad ones are still read.
    const ServiceConfig c = loadServiceConfig(path);
    EXPECT_EQ(c.httpThreads, 8);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.sampleRate, 48000);
    EXPECT_EQ(c.api, "jack");
    const auto texts = log.texts();
    // One warning per bad key, in the order the keys stand in the file.
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
    EXPECT_NE(texts[0].find("\"http.threads\" = \"many\""), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("\"vantorel.sampleRate\" = \"44.1k\""), std::string::npos) << texts[1];
}

TEST(ServiceConfig, AReferenceThatCannotBeExpandedCostsOnlyItsKey) {
    TemporaryFolder folder;
    // `bindAddress` and `data.dir` refer to each other, so neither can be expanded. `deviceIn`
    // refers to itself, but it is a key the service writes back and is never expanded, so it
    // causes no warning; that leaves two warnings in all.
    const auto path = writeFile(folder,
        "bindAddress = ${data.dir}\n"
        "data.dir = ${bindAddress}\n"
        "vantorel.enabled = true\n"
        "vantorel.deviceIn = ${vantorel.deviceIn}\n"
        "logging.level = debug\n");
    LogCapture log("vantorel.app");
    const ServiceConfig c = loadServiceConfig(path);
    // Both keys in the cycle fall back to their defaults, while the keys around them are read.
    EXPECT_EQ(c.bindAddress, "0.0.0.0");
    EXPECT_EQ(c.dataDirName, "data");
    EXPECT_TRUE(c.enabled);
    // A key the service writes is never expanded: its text comes back as it stands.
    EXPECT_EQ(c.deviceIn, "${vantorel.deviceIn}");
    EXPECT_EQ(c.loggingLevel, "debug");
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
    // Only the start of each warning is fixed; the text after "Circular reference" is not checked.
    EXPECT_EQ(texts[0].rfind("cfg read '" + path + "': \"bindAddress\": Circular reference", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("cfg read '" + path + "': \"data.dir\": Circular reference", 0), 0u) << texts[1];
}

TEST(ServiceConfig, TheLineSyntax) {
    struct Case {
        const char* content;
        const char* deviceIn;
    };
    // The key is separated from its value by "=" or ":", and the whitespace around both is
    // dropped. "\\\\" and "\\t" are escapes, and an escaped space survives at either end of the
    // value. A trailing backslash joins the next line, whose leading spaces are kept (1 + 3 spaces
    // give "Line    In"); CRLF endings work, and a line holding only a backslash joins again. A
    // key with no separator gets an empty value, and a last line without a newline is still read.
    // "\\$" loses its backslash while "${x}" stays, since deviceIn is never expanded. Only one
    // byte order mark, at the very start of the file, is skipped.
    const Case cases[] = {
        {"vantorel.deviceIn=Mic\n", "Mic"},
        {"  vantorel.deviceIn : Mic  \n", "Mic"},
        {"vantorel.deviceIn = a\\\\b\\tc\n", "a\\b\tc"},
        {"vantorel.deviceIn = \\ Mic\\ \n", " Mic "},
        {"vantorel.deviceIn = Line \\\n   In\n", "Line    In"},
        {"vantorel.deviceIn = Line \\\r\n\\\nIn\r\n", "Line In"},
        {"# vantorel.deviceIn = Mic\n! vantorel.deviceIn = Mic\n", ""},
        {"vantorel.deviceIn = A\nvantorel.deviceIn = B", "B"},
        {"vantorel.deviceIn\n", ""},
        {"vantorel.deviceIn = $HOME ${x} \\${y}\n", "$HOME ${x} ${y}"},
        // The byte order mark an editor writes in front of UTF-8 text is no part of the first key; later on a
        // line it is the key's own bytes.
        {"\xEF\xBB\xBFvantorel.deviceIn = Mic\n", "Mic"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFvantorel.deviceIn = Mic\n", ""},
        {"x = 1\n\xEF\xBB\xBFvantorel.deviceIn = Mic\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TemporaryFolder folder;
        LogCapture log("vantorel.app");
        // No line form here is expected to log anything.
        EXPECT_EQ(loadServiceConfig(writeFile(folder, c.content)).deviceIn, c.deviceIn);
        EXPECT_TRUE(log.texts().empty());
    }
}

TEST(ServiceConfig, SomethingOtherThanARegularFileIsAFileThatCannotBeOpened) {
    struct Case {
        const char* what;
        // Creates the non-regular object at `path`. An ASSERT inside it only ends that function,
        // not the test.
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
        // Nobody writes into it: opening it for reading waits for a writer.
        {"a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a device", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        const std::string path = folder.file("vantorel.cfg");
        c.make(path);
        LogCapture log("vantorel.app");
        // Loading runs on its own thread so that an open that blocks on the pipe cannot hang the
        // test past the 10 s bound.
        auto loading = std::async(std::launch::async, [&path] { return loadServiceConfig(path); });
        if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a reader held by the pipe go, so that the test ends.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << "reading did not return within 10 s";
            // The thread holds `path` by reference, and `path` ends with this loop pass, so the
            // thread must finish before `continue`.
            loading.wait();
            continue;
        }
        // Like a missing file, an unreadable one gives the defaults without api inheritance and
        // exactly one warning.
        expectDefaults(loading.get(), "default");
        const auto texts = log.texts();
        ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
        EXPECT_EQ(texts[0], "cfg read '" + path + "': Cannot open file: " + path + ": not a regular file");
    }
}

// A link is followed: only the type of its target decides whether the file is read.
TEST(ServiceConfig, ASymbolicLinkToARegularFileIsRead) {
    TemporaryFolder folder;
    const std::string target = writeFile(folder, "port = 1234\n");
    const std::string link = folder.file("linked.cfg");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    LogCapture log("vantorel.app");
    EXPECT_EQ(loadServiceConfig(link).port, 1234);
    EXPECT_TRUE(log.texts().empty());
}

} // namespace service_config_test
} // namespace
