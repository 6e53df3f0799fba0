// The built executable as a child process: start-up lines, seeding, the termination signals, exit
// codes of the command line and of start-up failures, the pid file, the data-root fallbacks, and the
// start-up and shutdown of a fresh and of a restored installation.
#include "engines/control/ChainOrder.h"

#include "support/FreePort.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace vantorel_executable_test {
using vantorel::test::ServiceProcess;
using vantorel::test::TemporaryFolder;

using vantorel::test::freePort;
using vantorel::test::joinLines;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The shipped template with the HTTP server on a free loopback port, so that runs side by side (and
// other programs on the machine's default port) never meet.
std::string templateOnPort(unsigned short port) {
    std::string text = readFile(std::string(VANTOREL_SOURCE_DIR) + "/config/vantorel.cfg.example");
    const auto replaceLine = [&text](const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
    };
    replaceLine("port = 9153", "port = " + std::to_string(port));
    replaceLine("bindAddress = 0.0.0.0", "bindAddress = 127.0.0.1");
    return text;
}

// A data root below PROGRAMDATA with its vantorel.cfg written beforehand (on a free loopback port).
struct PreparedRoot {
    TemporaryFolder programData;
    std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    unsigned short port = freePort();

    explicit PreparedRoot(const std::string& extraConfig = "") {
        Poco::File(root + "/config").createDirectories();
        std::ofstream(root + "/config/vantorel.cfg")
            << "port = " << port << "\nbindAddress = 127.0.0.1\n" << extraConfig;
    }
    std::string settingsPath() const { return root + "/config/settings.json"; }
    std::string readyLine() const {
        return "ready: http://127.0.0.1:" + std::to_string(port) + "/  (db=" + root + "/data/vantorel.db)";
    }
};

// A copy of the executable under another name, with a template beside it (the shipped one on a free port).
struct CopiedInstallation {
    TemporaryFolder folder;
    std::string exeDir = folder.path() + "/bin";
    std::string executable = exeDir + "/renamed-processor";
    std::string templateText = templateOnPort(freePort());

    CopiedInstallation() {
        Poco::File(exeDir + "/config").createDirectories();
        Poco::File(VANTOREL_EXECUTABLE).copyTo(executable);
        std::ofstream(exeDir + "/config/vantorel.cfg.example") << templateText;
    }
};

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string compact(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return out.str();
}

// The settings file once the writer has saved it with the given bank (generous bound).
Poco::JSON::Object::Ptr waitForSettingsWithBank(const std::string& path, const std::string& bank) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (Poco::File(path).exists()) {
                auto root = parseObject(readFile(path));
                if (root->has("banks") && root->getObject("banks")->has(bank)) return root;
            }
        } catch (const Poco::Exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

// Index of the first line holding `text`, or -1.
int lineIndex(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

} // namespace

TEST(VantorelExecutable, StartsLogsSeedsAndStopsCleanlyOnEachTerminationSignal) {
    CopiedInstallation install;
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        TemporaryFolder programData;
        const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
        const std::string logFile = root + "/logs/vantorel.log";
        ServiceProcess service(install.executable, {}, programData.path());
        ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
        // A peer closing a pipe or socket must not end the service.
        service.signal(SIGPIPE);
        service.signal(signalNumber);
        EXPECT_EQ(service.exitCode(), 0);

        const auto console = service.lines();
        ASSERT_FALSE(console.empty());
        EXPECT_EQ(console.back(), "Quillbrook Vantorel stopped cleanly");
        const std::string cfg = root + "/config/vantorel.cfg";
        EXPECT_EQ(console.front(),
                  "seeded " + cfg + " from " + install.exeDir + "/config/vantorel.cfg.example");
        EXPECT_EQ(readFile(cfg), install.templateText);

        const auto lines = readLines(logFile);
        ASSERT_GE(lines.size(), 3u) << joinLines(lines);
        EXPECT_NE(lines[0].find(" [Information] vantorel.app: Quillbrook Vantorel 35.0925 starting (exe=" +
                                install.exeDir + ", root=" + root + ")  (VantorelService.cpp:"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find(" [Information] vantorel.app: logging to '" + logFile + "' (level information)  ("),
                  std::string::npos)
            << lines[1];
        EXPECT_NE(lines.back().find(" [Information] vantorel.app: Quillbrook Vantorel stopped cleanly  ("),
                  std::string::npos)
            << lines.back();
    }
}

TEST(VantorelExecutable, CommandLineErrorsExitWith70) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"--no-such-option"}, "Unknown option specified: no-such-option"},
        {{"--pidfile"}, "Missing option argument: pidfile requires path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TemporaryFolder programData;
        ServiceProcess service(VANTOREL_EXECUTABLE, c.arguments, programData.path());
        EXPECT_EQ(service.exitCode(), 70);
        const auto lines = service.lines();
        EXPECT_NE(joinLines(lines).find(c.message), std::string::npos) << joinLines(lines);
        // The way to the right command line follows the complaint.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Try '" + std::string(VANTOREL_EXECUTABLE) + " --help' for the options.");
        EXPECT_FALSE(Poco::File(programData.path() + "/Orrisfield").exists());
    }
}

TEST(VantorelExecutable, HelpListsEveryOptionWithItsDescriptionAndStartsNothing) {
    // Each option as the list shows it, and the start of its description.
    const std::pair<const char*, const char*> shown[] = {
        {"-h, --help", "print these options"},
        {"--daemon", "Run application as a daemon."},
        {"--umask=mask", "Set the daemon's umask"},
        {"--pidfile=path", "Write the process ID"},
        {"--registerService", "register the program as a systemd service"},
        {"--unregisterService", "remove the program's systemd service"},
        {"--displayName=name", "display name of the service"},
        {"--description=text", "description of the service"},
        {"--startup=automatic|manual", "start the service at boot or on request"},
    };
    // Nothing after the request for help is acted on, not even an option that would fail.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--help", "--no-such-option"}}) {
        SCOPED_TRACE(arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : ""));
        TemporaryFolder programData;
        ServiceProcess service(VANTOREL_EXECUTABLE, arguments, programData.path());
        EXPECT_EQ(service.exitCode(), 0);
        const auto lines = service.lines();
        ASSERT_GE(lines.size(), 2u) << joinLines(lines);
        EXPECT_EQ(lines[0], "usage: vantorel [options]");
        EXPECT_EQ(lines[1], "Quillbrook Vantorel -- broadcast audio processor");
        for (const auto& [option, description] : shown) {
            const int at = lineIndex(lines, option);
            ASSERT_GE(at, 0) << option << "\n" << joinLines(lines);
            EXPECT_NE(lines[at].find(description), std::string::npos) << lines[at];
        }
        EXPECT_EQ(lineIndex(lines, "starting"), -1) << joinLines(lines);
        EXPECT_FALSE(Poco::File(programData.path() + "/Orrisfield").exists());
    }
}

TEST(VantorelExecutable, ThePidFileOptionKeepsWorking) {
    PreparedRoot prepared;
    const std::string pidFile = prepared.programData.file("vantorel.pid");
    ServiceProcess service(VANTOREL_EXECUTABLE, {"--pidfile=" + pidFile}, prepared.programData.path());
    ASSERT_TRUE(service.waitForLine("logging to '"));
    EXPECT_EQ(readFile(pidFile), std::to_string(service.pid()) + "\n");
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_FALSE(Poco::File(pidFile).exists());
}

TEST(VantorelExecutable, WithoutProgramDataARenamedCopyKeepsItsFilesBesideItself) {
    CopiedInstallation install;
    ServiceProcess service(install.executable, {}, "");
    ASSERT_TRUE(service.waitForLine("logging to '"));
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    const auto console = joinLines(service.lines());
    EXPECT_NE(console.find("starting (exe=" + install.exeDir + ", root=" + install.exeDir + ")"), std::string::npos)
        << console;
    EXPECT_TRUE(Poco::File(install.exeDir + "/config/vantorel.cfg").exists());
    EXPECT_TRUE(Poco::File(install.exeDir + "/logs/vantorel.log").exists());
}

// A data root that is set but cannot be created is waited for, never replaced by the executable's folder;
// a stop ends the wait at once.
TEST(VantorelExecutable, ADataRootThatCannotBeCreatedIsWaitedForAndNeverReplaced) {
    CopiedInstallation install;
    TemporaryFolder scratch;
    const std::string blocker = scratch.file("plain-file");
    std::ofstream(blocker) << "x";
    ServiceProcess service(install.executable, {}, blocker);
    ASSERT_TRUE(service.waitForLine("cannot create the data root '" + blocker + "/Orrisfield/Quillbrook/Vantorel' ("))
        << joinLines(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    const auto lines = service.lines();
    EXPECT_EQ(lineIndex(lines, "logging to '"), -1) << joinLines(lines);
    EXPECT_FALSE(Poco::File(install.exeDir + "/config/vantorel.cfg").exists());
    EXPECT_FALSE(Poco::File(install.exeDir + "/logs").exists());
}

TEST(VantorelExecutable, AFreshInstallAppliesSignatureSeedsItsBanksAndSavesTheActiveBankAtShutdown) {
    PreparedRoot prepared;
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
    ASSERT_TRUE(service.waitForLine(prepared.readyLine())) << joinLines(service.lines());

    // The server answers once ready.
    const auto reply = vantorel::test::rawExchange(
        "127.0.0.1", prepared.port,
        {"GET", "/api/me", {{"Host", "127.0.0.1:" + std::to_string(prepared.port)}}, "", false});
    EXPECT_EQ(reply.status, 200) << reply.body;

    const auto seeded = waitForSettingsWithBank(prepared.settingsPath(), "speech");
    ASSERT_TRUE(seeded) << readFile(prepared.settingsPath());
    const auto banks = seeded->getObject("banks");
    EXPECT_EQ(banks->getValue<std::string>("active"), "music");
    for (const std::string bank : {"music", "speech"}) {
        SCOPED_TRACE(bank);
        EXPECT_EQ(banks->getValue<std::string>(bank + "_preset"), "signature");
        EXPECT_FALSE(banks->getValue<bool>(bank + "_modified"));
        EXPECT_EQ(banks->getValue<std::string>(bank + "_build"), "35.0925");
    }
    EXPECT_EQ(compact(banks->get("music")), compact(banks->get("speech")));
    EXPECT_FALSE(banks->has("temp"));
    EXPECT_EQ(seeded->getValue<std::string>("activePreset"), "signature");
    // The seeded chain is the preset's, normalised: what the snapshot carries as its chain.
    EXPECT_EQ(compact(seeded->get("chainOrder")), compact(banks->getObject("music")->get("chain")));

    // Shutdown writes the active bank again from the live parameters: the file comes back.
    Poco::File(prepared.settingsPath()).remove();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    const auto saved = parseObject(readFile(prepared.settingsPath()));
    EXPECT_EQ(compact(saved->getObject("banks")->get("music")), compact(banks->get("music")));

    const auto lines = service.lines();
    const int login = lineIndex(lines, "web UI login is DISABLED (no password configured)");
    const int preset = lineIndex(lines, "preset applied: signature");
    const int streaming = lineIndex(lines, "vantorel engine: streaming disabled (vantorel.enabled=false) -- only "
                                           "device enumeration and snapshot/setter dispatch are active");
    const int ready = lineIndex(lines, prepared.readyLine());
    EXPECT_GE(login, 0) << joinLines(lines);
    EXPECT_LT(login, preset) << joinLines(lines);
    EXPECT_LT(preset, streaming) << joinLines(lines);
    EXPECT_LT(streaming, ready) << joinLines(lines);
    // Nothing was restored on a fresh install.
    EXPECT_EQ(lineIndex(lines, "chain order from settings.json"), -1);
    EXPECT_EQ(lineIndex(lines, "restored active bank"), -1);
    EXPECT_EQ(lines.back(), "Quillbrook Vantorel stopped cleanly");
}

TEST(VantorelExecutable, SavedStateIsRestoredAndFactoryPresetsOfOtherVersionsShowAsModified) {
    PreparedRoot prepared;
    // A saved order with a foreign and a repeated id and most stages missing: normalisation changes it.
    const std::vector<std::string> savedOrder{"glue", "nosuchstage", "delos", "glue"};
    std::ofstream(prepared.settingsPath()) << R"({
  "chainOrder": ["glue", "nosuchstage", "delos", "glue"],
  "masterBypass": true,
  "presets": {"mine": {"glue": {"enabled": true}}},
  "banks": {
    "active": "speech",
    "music_preset": "classic", "music_modified": false, "music_build": "34.0001",
    "music": {"glue": {"enabled": false}},
    "speech_preset": "mine", "speech_modified": false, "speech_build": "1.0",
    "speech": {"glue": {"enabled": true, "threshold_db": -21.5}},
    "temp_preset": "loud", "temp_modified": false
  }
})";
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
    ASSERT_TRUE(service.waitForLine(prepared.readyLine())) << joinLines(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);

    const auto lines = service.lines();
    const std::vector<std::string> normalised = vantorel::normaliseChainOrder(savedOrder);
    std::string normalisedText;
    for (const auto& id : normalised) normalisedText += (normalisedText.empty() ? "" : " ") + id;
    const int order = lineIndex(lines, "chain order from settings.json: " + normalisedText);
    const int bank = lineIndex(lines, "restored active bank 'speech' from settings.json ('mine')");
    const int marked = lineIndex(lines, "2 bank(s) hold a factory preset applied by another version -- shown as "
                                        "modified until it is applied again");
    const int bypass = lineIndex(lines, "global master bypass restored from settings: true");
    EXPECT_GE(order, 0) << joinLines(lines);
    EXPECT_LT(order, bank) << joinLines(lines);
    EXPECT_LT(bank, marked) << joinLines(lines);
    EXPECT_LT(marked, bypass) << joinLines(lines);
    EXPECT_LT(bypass, lineIndex(lines, prepared.readyLine())) << joinLines(lines);
    // The bank won over its preset.
    EXPECT_EQ(lineIndex(lines, "preset applied:"), -1);

    const auto saved = parseObject(readFile(prepared.settingsPath()));
    Poco::JSON::Array::Ptr expectedOrder = new Poco::JSON::Array;
    for (const auto& id : normalised) expectedOrder->add(id);
    EXPECT_EQ(compact(saved->get("chainOrder")), compact(expectedOrder));
    EXPECT_TRUE(saved->getValue<bool>("masterBypass"));
    const auto banks = saved->getObject("banks");
    EXPECT_EQ(banks->getValue<std::string>("active"), "speech");
    EXPECT_TRUE(banks->getValue<bool>("music_modified"));
    EXPECT_TRUE(banks->getValue<bool>("temp_modified"));
    EXPECT_FALSE(banks->getValue<bool>("speech_modified")); // a user preset is never marked
    EXPECT_EQ(banks->getValue<std::string>("music_build"), "34.0001");
    // The active bank now holds the live parameters: the restored bank's values with the full snapshot.
    const auto glue = banks->getObject("speech")->getObject("glue");
    EXPECT_TRUE(glue->getValue<bool>("enabled"));
    EXPECT_DOUBLE_EQ(glue->getValue<double>("threshold_db"), -21.5);
    EXPECT_EQ(compact(banks->getObject("speech")->get("chain")), compact(expectedOrder));
}

TEST(VantorelExecutable, AnUnknownSavedPresetWarnsAndFallsBackToSignature) {
    PreparedRoot prepared;
    std::ofstream(prepared.settingsPath())
        << R"({"banks": {"active": "music", "music_preset": "nosuchpreset", "music_modified": false}})";
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
    ASSERT_TRUE(service.waitForLine(prepared.readyLine())) << joinLines(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);

    const auto lines = service.lines();
    const int warning = lineIndex(lines, "preset 'nosuchpreset' from settings.json is unknown -- ignoring");
    EXPECT_GE(warning, 0) << joinLines(lines);
    EXPECT_LT(warning, lineIndex(lines, "preset applied: signature")) << joinLines(lines);
    const auto banks = parseObject(readFile(prepared.settingsPath()))->getObject("banks");
    EXPECT_EQ(banks->getValue<std::string>("music_preset"), "signature");
    EXPECT_EQ(banks->getValue<std::string>("speech_preset"), "signature");
    EXPECT_EQ(banks->getValue<std::string>("music_build"), "35.0925");
}

namespace {

// What a forged line would carry: a time stamp of its own, as if the service had written it.
constexpr const char* kForged = "[2099-01-01 00:00:00] FORGED-";

// The lines of a log file as any reader may break them: at a line feed or carriage return, the other C0
// line breaks, NEL and the line and paragraph separators.
std::vector<std::string> linesAtEveryBreak(const std::string& text) {
    std::vector<std::string> lines(1);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t breakLength = 0;
        if (byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f' || (byte >= 0x1C && byte <= 0x1E)) {
            breakLength = 1;
        } else if (text.compare(at, 2, "\xC2\x85") == 0) {
            breakLength = 2;
        } else if (text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0) {
            breakLength = 3;
        }
        if (breakLength == 0) {
            lines.back() += text[at];
            continue;
        }
        lines.emplace_back();
        at += breakLength - 1;
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

} // namespace

TEST(VantorelExecutable, NamesWithLineBreaksInTheStoredFilesNeverForgeALogLine) {
    const std::string forged = kForged;
    TemporaryFolder scratch;
    // vantorel.cfg's reader turns "\n" and "\r" into the characters; U+2028 is written as it is.
    const std::string cfg = "vantorel.enabled = true\nvantorel.api = asio\nvantorel.realtime = false\n"
                            "vantorel.deviceIn = in\\n" + forged + "DEVICE-IN\n"
                            "vantorel.deviceOut = out\\r" + forged + "DEVICE-OUT\n"
                            "vantorel.asrc = auto\xE2\x80\xA8" + forged + "ASRC\n"
                            "vantorel.fileWriter.enabled = true\n"
                            "vantorel.fileWriter.path = " + scratch.path() + "/rec\\n" + forged + "FOLDER\n"
                            "logging.level = information\\n" + forged + "LEVEL\n"
                            "data.dir = data\\n" + forged + "DATA\n";
    // What every start below reads from settings.json besides the presets: a stream within the limit and
    // one past it, a plug-in slot and its scan folder, and the title sources.
    const std::string stored = R"(
  "streams": [
    {"id": 1, "enabled": true, "name": "s\r[2099-01-01 00:00:00] FORGED-STREAM",
     "mount": "/m\n[2099-01-01 00:00:00] FORGED-MOUNT", "host": "h\u2028[2099-01-01 00:00:00] FORGED-HOST"},
    {"id": 9, "enabled": true, "name": "nine\u2028[2099-01-01 00:00:00] FORGED-NINTH"}],
  "vst": {"scan_paths": ["/nonexistent\n[2099-01-01 00:00:00] FORGED-SCAN"],
          "slot1": {"path": "/nonexistent/plug\n[2099-01-01 00:00:00] FORGED-PLUGIN.so",
                    "name": "n\r[2099-01-01 00:00:00] FORGED-NAME", "enabled": true}},
  "metadata_config": {"udp_enabled": true, "udp_port": 9, "udp_bind": "127.0.0.1\n[2099-01-01 00:00:00] FORGED-UDP",
                      "file_enabled": true, "file_path": "/nonexistent\r[2099-01-01 00:00:00] FORGED-TITLE"})";
    struct Case {
        const char* what;
        std::string presets;  // the rest of settings.json
        std::string line;     // the line that names the preset, as it must reach the log
    };
    const Case cases[] = {
        {"a restored bank",
         R"("banks": {"active": "music", "music": {"glue": {"enabled": true}}, "music_modified": false,
                      "music_preset": "p\n[2099-01-01 00:00:00] FORGED-PRESET"})",
         "restored active bank 'music' from settings.json ('p?" + forged + "PRESET')"},
        {"an applied user preset",
         R"("presets": {"p\n[2099-01-01 00:00:00] FORGED-PRESET": {"glue": {"enabled": true}}},
            "banks": {"active": "music", "music_modified": false,
                      "music_preset": "p\n[2099-01-01 00:00:00] FORGED-PRESET"})",
         "preset applied: p?" + forged + "PRESET"},
        {"an unknown preset",
         R"("banks": {"active": "music", "music_preset": "q\r[2099-01-01 00:00:00] FORGED-UNKNOWN"})",
         "preset 'q?" + forged + "UNKNOWN' from settings.json is unknown -- ignoring"},
    };
    // The names as their lines carry them (device names are shown as their adapters, in lower case).
    const std::vector<std::string> common{
        "(level information?" + forged + "LEVEL)",
        "logging.level 'information?" + forged + "LEVEL' not understood",
        "data?" + forged + "DATA/vantorel.db",
        "ASRC mode='auto???" + forged + "ASRC'",
        "(Input HW: 'in?[2099-01-01 00:00:00] forged-device-in', Output HW: 'out?[2099-01-01 00:00:00] "
        "forged-device-out')",
        "File writer path set to: '" + scratch.path() + "/rec?" + forged + "FOLDER'",
        "stream #1 (s?" + forged + "STREAM)",
        "stream #9 (nine???" + forged + "NINTH)",
        "Loading VST plugin into slot 1: '/nonexistent/plug?" + forged + "PLUGIN.so'",
        "Starting UDP metadata listener on 127.0.0.1?" + forged + "UDP",
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedRoot prepared(cfg);
        std::ofstream(prepared.settingsPath(), std::ios::binary) << "{" << stored << ",\n  " << c.presets << "\n}\n";
        // Audio on a JACK server that does not exist: the start runs up to the device search and fails.
        const std::string noServer = "vantorel-no-server-" + std::to_string(::getpid());
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path(),
                               {{"JACK_DEFAULT_SERVER", noServer}, {"JACK_NO_START_SERVER", "1"}});
        ASSERT_TRUE(service.waitForLine("ready: http://127.0.0.1:" + std::to_string(prepared.port) + "/"))
            << joinLines(service.lines());
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());

        const std::string log = readFile(prepared.root + "/logs/vantorel.log");
        const std::vector<std::string> lines = linesAtEveryBreak(log);
        ASSERT_GE(lines.size(), 10u) << log;
        const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[A-Za-z]+\] .*)");
        for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        // The names did reach the log, each on its line.
        for (const std::string& fragment : common) EXPECT_GE(lineIndex(lines, fragment), 0) << fragment << "\n" << log;
        EXPECT_GE(lineIndex(lines, c.line), 0) << c.line << "\n" << log;
        // The console carries the same lines without their stamps: none of them starts a forged one.
        for (const std::string& line : linesAtEveryBreak(joinLines(service.lines()))) {
            EXPECT_NE(line.rfind("[2099", 0), 0u) << line;
        }
    }
}

TEST(VantorelExecutable, APortInUseExitsWith69AfterTheStepsBeforeTheServer) {
    PreparedRoot prepared;
    Poco::Net::ServerSocket occupant;
    occupant.bind(Poco::Net::SocketAddress("127.0.0.1", prepared.port), true, false);
    occupant.listen(8);
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
    EXPECT_EQ(service.exitCode(), 69);
    // A start that is tried again every few seconds while the port stays taken: three lines each time, and
    // nothing of the stored state opened.
    const auto lines = service.lines();
    ASSERT_EQ(lines.size(), 3u) << joinLines(lines);
    EXPECT_EQ(lineIndex(lines, "Quillbrook Vantorel "), 0) << joinLines(lines);
    EXPECT_EQ(lineIndex(lines, "logging to '"), 1) << joinLines(lines);
    EXPECT_EQ(lineIndex(lines, "port " + std::to_string(prepared.port) + " is already in use by another program"), 2)
        << joinLines(lines);
    EXPECT_FALSE(Poco::File(prepared.root + "/data/vantorel.db").exists());
}

// A data folder that cannot be made (here below a plain file) is no exit: the service starts without its
// database, says so, and stops cleanly.
TEST(VantorelExecutable, ADataFolderThatCannotBeMadeStartsTheServiceWithoutItsDatabase) {
    TemporaryFolder scratch;
    const std::string blocker = scratch.file("plain-file");
    std::ofstream(blocker) << "x";
    PreparedRoot prepared("data.dir = " + blocker + "/data\n");
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://127.0.0.1:" + std::to_string(prepared.port) + "/  (db=" + blocker +
                                    "/data/vantorel.db)"))
        << joinLines(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    const auto lines = service.lines();
    EXPECT_GE(lineIndex(lines, "cannot create data dir '" + blocker + "/data': "), 0) << joinLines(lines);
    EXPECT_GE(lineIndex(lines, "config: the database '" + blocker + "/data/vantorel.db' cannot be opened ("), 0)
        << joinLines(lines);
    EXPECT_NE(lines.back().find("Quillbrook Vantorel stopped cleanly"), std::string::npos) << joinLines(lines);
}

namespace {

// A file system of 64 KiB of its own, mounted for one test (the tests run as root) and detached after it.
class SmallFileSystem {
public:
    SmallFileSystem() {
        mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=64k") == 0;
        error_ = mounted_ ? "" : std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::string file(const std::string& name) const { return folder_.file(name); }

    // Writes a filler until the file system refuses more.
    void fill() {
        std::ofstream filler(file("filler"), std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1000 && filler.write(block.data(), static_cast<std::streamsize>(block.size())); ++i) {
            filler.flush();
        }
    }

private:
    TemporaryFolder folder_;
    bool mounted_ = false;
    std::string error_;
};

int postLogin(unsigned short port) {
    try {
        return vantorel::test::rawExchange("127.0.0.1", port,
                                           {"POST",
                                            "/api/login",
                                            {{"Host", "127.0.0.1:" + std::to_string(port)},
                                             {"Content-Type", "application/json"}},
                                            R"({"password":"wrong"})",
                                            true})
            .status;
    } catch (const Poco::Exception&) {
        return 0;
    }
}

} // namespace

TEST(VantorelExecutable, ALogFileOnAFullDiskLosesLinesButNoRequestAndNoSave) {
    SmallFileSystem disk;
    ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs for the full disk: " << disk.error();
    disk.fill();
    const std::string logFile = disk.file("vantorel.log");
    PreparedRoot prepared("logging.file = " + logFile + "\n");
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
    ASSERT_TRUE(service.waitForLine(prepared.readyLine())) << joinLines(service.lines());

    // Every failed login logs a warning into the full file: each one is still answered.
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        const int status = postLogin(prepared.port);
        EXPECT_EQ(status, 401) << "login " << i;
        if (status == 401) ++answered;
    }
    EXPECT_EQ(answered, 100);

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    const auto lines = service.lines();
    const int stopped = lineIndex(lines, "Quillbrook Vantorel stopped cleanly");
    EXPECT_GE(stopped, 0) << joinLines(lines);
    EXPECT_GE(lineIndex(lines, "log file '" + logFile + "': a line could not be written ("), 0) << joinLines(lines);
    // The lines dropped since are counted on the console just before the stop's line, which is the last.
    EXPECT_EQ(static_cast<int>(lines.size()), stopped + 1) << joinLines(lines);
    ASSERT_GT(stopped, 0);
    EXPECT_NE(lines[static_cast<std::size_t>(stopped) - 1].find("lines could not be written"), std::string::npos)
        << joinLines(lines);
    // The shutdown saved the settings with the active bank.
    const auto saved = parseObject(readFile(prepared.settingsPath()));
    EXPECT_TRUE(saved->getObject("banks")->has("music"));
}

TEST(VantorelExecutable, ALogNameThatIsADeviceOrAPipeLeavesItUntouchedAndTheServiceStops) {
    TemporaryFolder scratch;
    const std::string fifo = scratch.file("log.pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/full"), fifo}) {
        SCOPED_TRACE(path);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        // A small rotation size: were the name a log file, the start-up lines alone would rotate it.
        PreparedRoot prepared("logging.file = " + path + "\nlogging.rotation = 1 K\n");
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
        ASSERT_TRUE(service.waitForLine(prepared.readyLine())) << joinLines(service.lines());
        for (int i = 0; i < 20; ++i) EXPECT_EQ(postLogin(prepared.port), 401);
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
        const auto lines = service.lines();
        EXPECT_GE(lineIndex(lines, "log file '" + path + "' exists and is not a regular file -- console only"), 0)
            << joinLines(lines);
        EXPECT_EQ(lines.back(), "Quillbrook Vantorel stopped cleanly");

        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_ino, before.st_ino);
        // Nothing was archived beside it.
        const std::string folder = Poco::Path(path).parent().toString();
        const std::string name = Poco::Path(path).getFileName();
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
            EXPECT_NE(it.name().rfind(name + ".", 0), 0u) << it.name();
        }
    }
}

// Something other than a regular file in the configuration's place is not read (a pipe nobody writes into
// would hold a reader for good) and never stood in for by the defaults: the service waits for a file it can
// read, having started nothing, and a stop ends the wait.
TEST(VantorelExecutable, AConfigurationThatIsNoRegularFileIsWaitedForNeverReplacedByTheDefaults) {
    struct Case {
        const char* what;
        int (*make)(const char* path);
    };
    const Case cases[] = {
        // Nobody writes into the pipe: a reader of it would wait for good.
        {"a pipe", [](const char* path) { return ::mkfifo(path, 0600); }},
        {"a folder", [](const char* path) { return ::mkdir(path, 0700); }},
        {"a device", [](const char* path) { return ::symlink("/dev/zero", path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder programData;
        const std::string configDir = programData.path() + "/Orrisfield/Quillbrook/Vantorel/config";
        const std::string cfg = configDir + "/vantorel.cfg";
        Poco::File(configDir).createDirectories();
        ASSERT_EQ(c.make(cfg.c_str()), 0) << std::strerror(errno);
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
        ASSERT_TRUE(service.waitForLine("vantorel.cfg '" + cfg + "' is there but cannot be read (not a regular file)"))
            << joinLines(service.lines());
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
        const auto lines = service.lines();
        EXPECT_EQ(lineIndex(lines, "logging to '"), -1) << joinLines(lines);
        // Nothing of the defaults was made: no data folder.
        EXPECT_FALSE(Poco::File(programData.path() + "/Orrisfield/Quillbrook/Vantorel/data").exists());
    }
}

TEST(VantorelExecutable, ASettingsFileThatCannotBeParsedIsKeptAsideWithItsBytes) {
    PreparedRoot prepared;
    const std::string broken =
        R"({"presets": {"mine": {"eq": {"enabled": true}}},, "streams": [{"name": "studio"}], "banks": {"active": "music"}})";
    std::ofstream(prepared.settingsPath(), std::ios::binary) << broken;
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
    ASSERT_TRUE(service.waitForLine(prepared.readyLine())) << joinLines(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);

    std::vector<std::string> copies;
    for (Poco::DirectoryIterator it(prepared.root + "/config"), end; it != end; ++it) {
        if (it.name().rfind("settings.json.bad-", 0) == 0) copies.push_back(it.name());
    }
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = prepared.root + "/config/" + copies[0];
    EXPECT_EQ(readFile(copy), broken);
    const auto lines = service.lines();
    EXPECT_GE(lineIndex(lines, "settings: '" + prepared.settingsPath() + "' could not be used and was moved aside to '" +
                                   copy + "'"),
              0)
        << joinLines(lines);
    // The service went on with defaults and wrote them to a new file.
    EXPECT_NO_THROW(parseObject(readFile(prepared.settingsPath())));
}

} // namespace vantorel_executable_test
} // namespace
