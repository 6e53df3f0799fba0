// The built service (audio off) with its configuration folder on a full 256 KiB tmpfs and its data folder on
// a full 1 MiB one, as on a station whose recorder filled the disk: the browser's changes are answered at
// once, every browser is told what is not stored yet (a browser that comes later with its greeting, and the
// page shows it), the log lines name it, a UI setting the database refuses is in force and named as not
// stored, and once there is room everything is stored without a restart or a further change, the newest
// value of a key twice changed and vantorel.cfg keeping its permissions. A stop while the disk is full
// again ends cleanly, names once what it loses, says nothing after its last line and leaves no temporary
// copy behind. One service start for all of it.
#include "support/BoundedWait.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/SmallDisk.h"
#include "support/TestText.h"
#include "support/WsMessages.h"

#include "persistence/CfgText.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {
namespace stored_settings_full_disk_live_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// The writers try again every 5 s; a reply and a broadcast come much sooner.
constexpr auto kBound = std::chrono::seconds(20);

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

RawReply request(unsigned short port, const std::string& method, const std::string& target, const std::string& body) {
    return localJsonExchange(port, method, target, body);
}

// What a storage state message says is not stored: file name -> items.
std::map<std::string, std::set<std::string>> unstoredOf(const Poco::JSON::Object::Ptr& message) {
    std::map<std::string, std::set<std::string>> files;
    const Poco::JSON::Array::Ptr list = message->getArray("unstored");
    for (std::size_t i = 0; list && i < list->size(); ++i) {
        const Poco::JSON::Object::Ptr file = list->getObject(static_cast<unsigned>(i));
        std::set<std::string>& items = files[file->getValue<std::string>("file")];
        const Poco::JSON::Array::Ptr names = file->getArray("items");
        for (std::size_t j = 0; names && j < names->size(); ++j) items.insert(names->getElement<std::string>(static_cast<unsigned>(j)));
    }
    return files;
}

// True when the state names `item` of `file` as not stored.
bool waits(const Poco::JSON::Object::Ptr& message, const std::string& file, const std::string& item) {
    const auto files = unstoredOf(message);
    const auto found = files.find(file);
    return found != files.end() && found->second.count(item) != 0;
}

bool hasLine(const std::vector<std::string>& lines, const std::vector<std::string>& fragments) {
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
        if (all) return true;
    }
    return false;
}

} // namespace

TEST(StoredSettingsFullDiskLive, ChangesTheDiskRefusesAreReportedAndStoredOnceThereIsRoom) {
    ServiceHome home(ServiceHome::Audio::Off);
    const std::string cfgPath = home.configFile();
    const std::string cfgText = readFile(cfgPath) + "vantorel.deviceIn = old-desk\n";
    // Both disks are mounted over the folders before the service starts (it inherits them).
    SmallDisk configDisk(home.root() + "/config", "256k");
    ASSERT_TRUE(configDisk.error().empty()) << configDisk.error();
    Poco::File(home.root() + "/data").createDirectories();
    SmallDisk dataDisk(home.root() + "/data", "1m");
    ASSERT_TRUE(dataDisk.error().empty()) << dataDisk.error();
    std::ofstream(cfgPath) << cfgText;
    ASSERT_EQ(::chmod(cfgPath.c_str(), 0600), 0);

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    auto browser = connectWs(home.port());
    ASSERT_TRUE(readMessageUntil(*browser, "vantorel.bypass.state", kBound));
    // The start-up's own save first, so that what a failure names is the change alone.
    ASSERT_TRUE(waitBounded([&] {
        try {
            return parseObject(readFile(home.settingsFile()))->has("banks");
        } catch (...) {
            return false;
        }
    })) << joinLines(service.lines());

    ASSERT_TRUE(configDisk.fill());
    ASSERT_TRUE(dataDisk.fill());

    // Answered at once: the request never waits for the disk.
    const RawReply device = request(home.port(), "POST", "/api/device", R"({"side":"input","name":"studio-desk"})");
    EXPECT_EQ(device.status, 200);
    EXPECT_EQ(device.body, R"({"ok":true})");
    sendText(*browser, R"({"type":"vantorel.bypass.set","bypassed":true})");
    sendText(*browser, R"({"type":"vantorel.layout.save","json":"{\"panel\":\"streams\"}"})");
    // A UI setting the database refuses is in force all the same, named as not stored yet.
    const RawReply ui = request(home.port(), "PUT", "/api/config", R"({"ui.mode":"light"})");
    EXPECT_EQ(ui.status, 200);
    EXPECT_EQ(ui.body, R"({"ok":true,"unstored":["ui.mode"],"updated":1})");
    EXPECT_NE(request(home.port(), "GET", "/api/config", "").body.find(R"("ui.mode":"light")"), std::string::npos);
    // A password change the disk refuses is refused (the one in force stays), and leaves no copy behind.
    EXPECT_EQ(request(home.port(), "POST", "/api/password", R"({"password":"secret"})").status, 500);
    EXPECT_FALSE(Poco::File(home.root() + "/data/ui_password.dat.tmp").exists());

    const auto allWait = [](const Poco::JSON::Object::Ptr& message) {
        return waits(message, "vantorel.cfg", "vantorel.deviceIn") && waits(message, "settings.json", "masterBypass") &&
               waits(message, "vantorel.db", "layouts") && waits(message, "vantorel.db", "ui.mode");
    };
    const Poco::JSON::Object::Ptr told = readMessageUntil(*browser, "vantorel.storage.state", kBound, allWait);
    ASSERT_TRUE(told) << joinLines(service.lines());
    EXPECT_EQ(unstoredOf(told)["settings.json"], std::set<std::string>{"masterBypass"});
    // Beside the library's words, why: a full disk, as a code the page words in its language.
    const Poco::JSON::Array::Ptr files = told->getArray("unstored");
    for (std::size_t i = 0; i < files->size(); ++i) {
        const Poco::JSON::Object::Ptr file = files->getObject(static_cast<unsigned>(i));
        EXPECT_EQ(file->getValue<std::string>("error_code"), "no_space")
            << file->getValue<std::string>("file") << ": " << file->getValue<std::string>("error");
    }
    const auto lines = service.lines();
    EXPECT_TRUE(hasLine(lines, {"setKey: write to '" + cfgPath + ".tmp' failed (", "no space left on device",
                                "-- not stored yet: vantorel.deviceIn"}))
        << joinLines(lines);
    EXPECT_TRUE(hasLine(lines, {"settings: cannot write '", "-- not stored yet: masterBypass"})) << joinLines(lines);
    EXPECT_TRUE(hasLine(lines, {"saveLayout failed: ", "-- kept in memory to be written again"}))
        << joinLines(lines);

    // A browser that comes now is told in its greeting.
    auto later = connectWs(home.port());
    const Poco::JSON::Object::Ptr greeting = readMessageUntil(*later, "vantorel.storage.state", kBound);
    ASSERT_TRUE(greeting);
    EXPECT_TRUE(allWait(greeting)) << compactJson(greeting);

    // The page shows it, in the service's language (German, as seeded): what waits by the page's names, and
    // why in its words, from the reason code.
    VANTOREL_REQUIRE_PEER("chromium");
    TemporaryFolder profile;
    const PeerResult page = runPeer("chromium", {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                                 "--no-first-run", "--disable-background-networking",
                                                 "--disable-component-update", "--disable-sync",
                                                 "--user-data-dir=" + profile.path(), "--dump-dom",
                                                 "--virtual-time-budget=5000", home.localUrl()});
    for (const std::string shown :
         {"<p>Noch nicht gespeichert: Eingangsger\xC3\xA4t (vantorel.cfg: kein Platz mehr auf dem Datentr\xC3\xA4ger). ",
          "<p>Noch nicht gespeichert: Master-Bypass (settings.json: kein Platz mehr auf dem Datentr\xC3\xA4ger). ",
          "<p>Noch nicht gespeichert: Farbmodus, zuletzt gew\xC3\xA4hlte Bereiche (vantorel.db: kein Platz mehr auf dem "
          "Datentr\xC3\xA4ger). "}) {
        EXPECT_NE(page.output.find(shown), std::string::npos) << shown << "\n" << page.output;
    }

    // The same key changed again while the disk is still full: the newer value is the one stored.
    EXPECT_EQ(request(home.port(), "POST", "/api/device", R"({"side":"input","name":"studio-desk-2"})").status, 200);
    sendText(*browser, R"({"type":"vantorel.layout.save","json":"{\"panel\":\"devices\"}"})");
    sendText(*browser, R"({"type":"vantorel.layout.request"})");
    const Poco::JSON::Object::Ptr layout = readMessageUntil(*browser, "vantorel.layout", kBound);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->getValue<std::string>("json"), R"({"panel":"devices"})");

    // Room again: everything is stored by the writers' own retries, with no further change.
    configDisk.free();
    dataDisk.free();
    const auto nothingWaits = [](const Poco::JSON::Object::Ptr& message) { return unstoredOf(message).empty(); };
    ASSERT_TRUE(readMessageUntil(*browser, "vantorel.storage.state", kBound, nothingWaits)) << joinLines(service.lines());
    EXPECT_EQ(parseCfgText(readFile(cfgPath))["vantorel.deviceIn"], "studio-desk-2");
    struct stat info {};
    ASSERT_EQ(::stat(cfgPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(parseObject(readFile(home.settingsFile()))->getValue<bool>("masterBypass"));
    sendText(*later, R"({"type":"vantorel.layout.request"})");
    const Poco::JSON::Object::Ptr stored = readMessageUntil(*later, "vantorel.layout", kBound);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getValue<std::string>("json"), R"({"panel":"devices"})");
    EXPECT_TRUE(hasLine(service.lines(), {"setKey: '" + cfgPath + "' written after "}));
    EXPECT_TRUE(hasLine(service.lines(), {"config: the UI settings that waited are written to '"}));

    // Full again, and a stop before there is room: the service ends cleanly and says what it could not store.
    ASSERT_TRUE(configDisk.fill());
    EXPECT_EQ(request(home.port(), "POST", "/api/device", R"({"side":"input","name":"studio-desk-3"})").status, 200);
    ASSERT_TRUE(readMessageUntil(*browser, "vantorel.storage.state", kBound, [](const Poco::JSON::Object::Ptr& message) {
        return waits(message, "vantorel.cfg", "vantorel.deviceIn");
    }));
    browser.reset();
    later.reset();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), std::optional<int>(0)) << joinLines(service.lines());
    const auto atStop = service.lines();
    ASSERT_FALSE(atStop.empty());
    // The stop's last line is the last one.
    EXPECT_NE(atStop.back().find("Quillbrook Vantorel stopped cleanly"), std::string::npos) << joinLines(atStop);
    std::size_t lost = 0;
    for (const std::string& line : atStop) lost += line.find("vantorel.deviceIn") != std::string::npos &&
                                                   line.find("-- lost at the stop: vantorel.deviceIn") != std::string::npos;
    EXPECT_EQ(lost, 1u) << joinLines(atStop);
    EXPECT_EQ(parseCfgText(readFile(cfgPath))["vantorel.deviceIn"], "studio-desk-2");
    // A refused write leaves no temporary copy behind.
    for (const std::string& copy : {cfgPath + ".tmp", home.settingsFile() + ".tmp", home.root() + "/data/ui_password.dat.tmp"}) {
        EXPECT_FALSE(Poco::File(copy).exists()) << copy;
    }
}

} // namespace stored_settings_full_disk_live_test
} // namespace
