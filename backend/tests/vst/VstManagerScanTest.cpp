// The plug-in scan on folder trees built in a temporary folder: the folders it starts with, the walk, the
// header test, its failures, its thread and its end; and a scan of the distribution's plug-ins.
#include "vst/VstManager.h"
#include "vst/VstPluginInstance.h"

#include "platform/faults/FaultGuard.h"
#include "support/BoundedWait.h"
#include "support/ElfHeader.h"
#include "support/Peers.h"
#include "support/TestText.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {
namespace vst_manager_scan_test {
using namespace vantorel;
namespace fs = std::filesystem;

namespace {

constexpr auto kLimit = std::chrono::seconds(30);

struct Line {
    std::string logger;
    Poco::Message::Priority priority;
    std::string text;
};

// A channel that keeps every line and, for the tests that need a scan to stay running or to fail from
// within, can hold the writing thread at a chosen line until it is opened, or throw there.
class ScanLog : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::unique_lock<std::mutex> lock(mutex_);
        lines_.push_back({message.getSource(), message.getPriority(), message.getText()});
        changed_.notify_all();
        const bool hold = !holdAt_.empty() && message.getText().rfind(holdAt_, 0) == 0;
        if (!throwAt_.empty() && message.getText().rfind(throwAt_, 0) == 0) {
            throw std::runtime_error("the log refused the line");
        }
        if (!hold) return;
        ++held_;
        changed_.notify_all();
        // Bounded so that a broken test ends instead of hanging its scan thread for ever.
        if (!changed_.wait_for(lock, kLimit, [this] { return open_; })) timedOut_ = true;
    }

    void holdAt(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        holdAt_ = prefix;
        open_ = false;
    }
    void throwAt(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        throwAt_ = prefix;
    }
    // Waits until `count` threads were held at the line.
    bool waitHeld(int count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return held_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool holdTimedOut() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return timedOut_;
    }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts(const std::string& logger, Poco::Message::Priority priority) const {
        std::vector<std::string> out;
        for (const Line& line : lines()) {
            if (line.logger == logger && line.priority == priority) out.push_back(line.text);
        }
        return out;
    }
    bool waitForLine(const std::string& prefix) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const Line& line) { return line.text.rfind(prefix, 0) == 0; });
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    std::string holdAt_;
    std::string throwAt_;
    bool open_ = true;
    int held_ = 0;
    bool timedOut_ = false;
};

// Routes "vantorel.vst" and "vantorel.thread" into a ScanLog for the scope's lifetime.
class ScopedScanLog {
public:
    ScopedScanLog() : channel_(new ScanLog) {
        for (const char* name : {"vantorel.vst", "vantorel.thread"}) {
            Poco::Logger& logger = Poco::Logger::get(name);
            saved_.push_back({&logger, logger.getChannel(), logger.getLevel()});
            logger.setChannel(Poco::Channel::Ptr(channel_.get(), true));
            logger.setLevel(Poco::Message::PRIO_INFORMATION);
        }
    }
    ~ScopedScanLog() {
        for (const Saved& s : saved_) {
            s.logger->setChannel(s.channel);
            s.logger->setLevel(s.level);
        }
    }
    ScopedScanLog(const ScopedScanLog&) = delete;
    ScopedScanLog& operator=(const ScopedScanLog&) = delete;

    ScanLog* operator->() { return channel_.get(); }

private:
    struct Saved {
        Poco::Logger* logger;
        Poco::Channel::Ptr channel;
        int level;
    };
    Poco::AutoPtr<ScanLog> channel_;
    std::vector<Saved> saved_;
};

// Counts completed scans through the scan-complete callback and lets a test wait for the next one. Its
// state lives as long as the callback that counts into it, whichever goes first.
class ScanWatch {
public:
    // `also` runs on the scan thread before the count goes up.
    explicit ScanWatch(VstManager& manager, std::function<void()> also = nullptr) : state_(std::make_shared<State>()) {
        manager.setOnScanComplete([state = state_, also] {
            if (also) also();
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->completed;
            state->thread = std::this_thread::get_id();
            state->changed.notify_all();
        });
    }
    bool waitFor(int completed) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, kLimit, [&] { return state_->completed >= completed; });
    }
    int completed() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->completed;
    }
    std::thread::id thread() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->thread;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int completed = 0;
        std::thread::id thread;
    };
    std::shared_ptr<State> state_;
};

std::vector<std::string> scanPathsOf(const VstManager& manager) {
    std::vector<std::string> paths;
    const auto array = manager.vstListJson()->getArray("scan_paths");
    for (std::size_t i = 0; i < array->size(); ++i) paths.push_back(array->getElement<std::string>(i));
    return paths;
}

// Leaves only `folders` to scan: the fixed ones would add the machine's own plug-ins to the results.
void scanOnly(VstManager& manager, const std::vector<std::string>& folders) {
    for (const std::string& folder : scanPathsOf(manager)) manager.removeScanPath(folder);
    for (const std::string& folder : folders) manager.addScanPath(folder);
    ASSERT_EQ(scanPathsOf(manager), folders);
}

// Runs one scan to its end and returns what it found.
std::vector<VstPluginInfo> scanToEnd(VstManager& manager) {
    ScanWatch watch(manager);
    manager.startScan();
    EXPECT_TRUE(watch.waitFor(1)) << "the scan did not complete";
    manager.setOnScanComplete(nullptr);
    return manager.getPlugins();
}

std::vector<std::string> pathsOf(const std::vector<VstPluginInfo>& plugins) {
    std::vector<std::string> paths;
    for (const VstPluginInfo& plugin : plugins) paths.push_back(plugin.path);
    return paths;
}

const VstPluginInfo* findPlugin(const std::vector<VstPluginInfo>& plugins, const std::string& path) {
    for (const VstPluginInfo& plugin : plugins) {
        if (plugin.path == path) return &plugin;
    }
    return nullptr;
}

// The first bytes of a shared object's ELF header: class 1 (32-bit) or 2 (64-bit), byte order 1 (little)
// or 2 (big), and the machine.
std::string elfHeader(unsigned char elfClass, unsigned char byteOrder, unsigned machine) {
    return test::elfHeader(elfClass, byteOrder, test::kElfShared, machine);
}

constexpr unsigned kMachine386 = test::kElfMachine386;
constexpr unsigned kMachineArm = test::kElfMachineArm;
constexpr unsigned kMachineX8664 = test::kElfMachineX8664;

class VstScan : public testing::Test {
protected:
    void SetUp() override {
        // Readable by every user: one test walks the tree with the rights of an ordinary one.
        ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
        root_ = fs::canonical(folder_.path()).string();
    }

    std::string at(const std::string& relative) const { return root_ + "/" + relative; }
    void makeFolder(const std::string& relative) const { fs::create_directories(at(relative)); }
    void writeFile(const std::string& relative, const std::string& bytes) const {
        fs::create_directories(fs::path(at(relative)).parent_path());
        std::ofstream(at(relative), std::ios::binary) << bytes;
    }
    void link(const std::string& target, const std::string& relative) const {
        fs::create_directories(fs::path(at(relative)).parent_path());
        fs::create_symlink(target, at(relative));
    }

    test::TemporaryFolder folder_;
    std::string root_;
};

// Restores HOME as it was.
class HomeOverride {
public:
    HomeOverride() {
        if (const char* home = std::getenv("HOME")) saved_ = home;
    }
    ~HomeOverride() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> saved_;
};

} // namespace

TEST(VstScanFolders, EveryConstructionStartsWithTheSystemAndHomeFolders) {
    const std::vector<std::string> system = {"/usr/lib/vst3", "/usr/local/lib/vst3", "/usr/lib/vst",
                                             "/usr/local/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/lxvst"};
    struct Case {
        const char* home; // null: unset
        std::vector<std::string> behind;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"/home/op", {"/home/op/.vst3", "/home/op/.vst", "/home/op/.lxvst"}},
        {"/srv/a home", {"/srv/a home/.vst3", "/srv/a home/.vst", "/srv/a home/.lxvst"}},
    };
    HomeOverride restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        if (c.home) {
            ::setenv("HOME", c.home, 1);
        } else {
            ::unsetenv("HOME");
        }
        std::vector<std::string> expected = system;
        expected.insert(expected.end(), c.behind.begin(), c.behind.end());
        VstManager manager;
        EXPECT_EQ(scanPathsOf(manager), expected);
        // Ordinary members of the persisted folders.
        const auto block = Poco::JSON::Parser().parse(manager.vstConfigJson()).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(block->getArray("scan_paths")->size(), expected.size());
        EXPECT_FALSE(manager.scanning());
        EXPECT_TRUE(manager.getPlugins().empty());
    }
}

TEST(VstScanFolders, AddingAndRemovingChangeTheListAndTellTheSettingsButStartNoScan) {
    HomeOverride restore;
    ::unsetenv("HOME");
    VstManager manager;
    ScopedScanLog log;
    std::vector<std::string> told;
    manager.setOnConfigChanged([&](const std::string& text) {
        const auto block = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        const auto paths = block->getArray("scan_paths");
        told.push_back(paths->getElement<std::string>(paths->size() - 1) + " of " + std::to_string(paths->size()));
    });
    struct Step {
        bool add;
        std::string folder;
        std::vector<std::string> told; // what the settings heard: the last folder and the count
    };
    const Step steps[] = {
        {true, "", {}},                                          // empty: ignored
        {true, "/opt/plugins", {"/opt/plugins of 7"}},           // appended behind the fixed folders
        {true, "/opt/plugins", {}},                              // exactly present: nothing
        {true, "/opt/Plugins", {"/opt/Plugins of 8"}},           // another text: appended
        {true, "/opt/plugins/", {"/opt/plugins/ of 9"}},
        {false, "/opt/none", {}},                                // nothing to remove
        {false, "/usr/lib/vst", {"/opt/plugins/ of 8"}},         // a fixed folder goes like any other
        {false, "/opt/plugins", {"/opt/plugins/ of 7"}},
        {false, "/opt/plugins", {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE((step.add ? "add " : "remove ") + step.folder);
        told.clear();
        if (step.add) {
            manager.addScanPath(step.folder);
        } else {
            manager.removeScanPath(step.folder);
        }
        EXPECT_EQ(told, step.told);
    }
    EXPECT_EQ(scanPathsOf(manager),
              (std::vector<std::string>{"/usr/lib/vst3", "/usr/local/lib/vst3", "/usr/local/lib/vst", "/usr/lib/lxvst",
                                        "/usr/local/lib/lxvst", "/opt/Plugins", "/opt/plugins/"}));
    EXPECT_FALSE(manager.scanning());
    EXPECT_TRUE(log->lines().empty());

    // The removed fixed folder is back, in its place, at the next construction.
    VstManager next;
    EXPECT_EQ(scanPathsOf(next)[2], "/usr/lib/vst");
}

TEST(VstScanFolders, IsListedComparesPathsWithoutLetterCase) {
    std::vector<VstPluginInfo> plugins(2);
    plugins[0].path = "/opt/vst/Reverb.so";
    plugins[1].path = "/opt/vst3/Comp.vst3";
    struct Case {
        std::string path;
        bool listed;
    };
    for (const Case& c : {Case{"/opt/vst/Reverb.so", true}, Case{"/OPT/VST/reverb.SO", true},
                          Case{"/opt/vst3/comp.vst3", true}, Case{"/opt/vst/Reverb.so.1", false},
                          Case{"/opt/vst/Reverb", false}, Case{"", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(VstManager::isListed(plugins, c.path), c.listed);
    }
    EXPECT_FALSE(VstManager::isListed({}, "/opt/vst/Reverb.so"));
}

TEST_F(VstScan, FoldersThatDifferInCaseOrTrailingSlashesAreWalkedOnceAsFirstWritten) {
    writeFile("Plugins/one.so", "x");
    writeFile("Other/two.so", "x");
    struct Case {
        std::vector<std::string> folders;
        int distinct;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {{at("Plugins"), at("Plugins/"), at("Plugins//")}, 1, {at("Plugins/one.so")}},
        {{at("Plugins"), at("PLUGINS\\"), at("plugins/\\/")}, 1, {at("Plugins/one.so")}},
        // Linux keeps both spellings apart, the scan does not: only the first, missing here, is walked.
        {{at("PLUGINS"), at("Plugins")}, 1, {}},
        {{at("Plugins"), at("Other"), at("other/")}, 2, {at("Plugins/one.so"), at("Other/two.so")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folders.back());
        VstManager manager;
        scanOnly(manager, c.folders);
        ScopedScanLog log;
        EXPECT_EQ(pathsOf(scanToEnd(manager)), c.found);
        const auto lines = log->texts("vantorel.vst", Poco::Message::PRIO_INFORMATION);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Starting VST plugin scan across " + std::to_string(c.distinct) + " directories");
        EXPECT_EQ(lines[1], "VST plugin scan completed: found " + std::to_string(c.found.size()) + " plugins");
        EXPECT_TRUE(log->texts("vantorel.vst", Poco::Message::PRIO_WARNING).empty());
    }
}

TEST_F(VstScan, EntriesAreTakenByTheirLowerCaseExtensionIntoTheirRecords) {
    writeFile("vst/Reverb.so", "not an image, and still listed");
    writeFile("vst/LOUD.SO", "x");
    writeFile("vst/multi.part.name.so", "x");
    writeFile("vst/Delay.vst3", "x");
    makeFolder("vst/Comp.vst3/Contents/x86_64-linux");
    makeFolder("vst/Upper.VST3/Contents");
    writeFile("vst/ProM.vst/ProM.so", "x"); // a folder of another extension is walked
    for (const char* ignored : {"vst/win.dll", "vst/notes.txt", "vst/noextension", "vst/so", "vst/lib.so.1"}) {
        writeFile(ignored, "x");
    }
    makeFolder("vst/folder.so");
    VstManager manager;
    scanOnly(manager, {at("vst")});
    const std::vector<VstPluginInfo> found = scanToEnd(manager);

    struct Expected {
        std::string path;
        std::string name;
        std::string format;
    };
    const Expected expected[] = {
        {at("vst/Reverb.so"), "Reverb", "vst2"},         {at("vst/LOUD.SO"), "LOUD", "vst2"},
        {at("vst/multi.part.name.so"), "multi.part.name", "vst2"},
        {at("vst/Delay.vst3"), "Delay", "vst3"},         {at("vst/Comp.vst3"), "Comp", "vst3"},
        {at("vst/Upper.VST3"), "Upper", "vst3"},         {at("vst/ProM.vst/ProM.so"), "ProM", "vst2"},
    };
    EXPECT_EQ(found.size(), std::size(expected)) << testing::PrintToString(pathsOf(found));
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        const VstPluginInfo* plugin = findPlugin(found, e.path);
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->name, e.name);
        EXPECT_EQ(plugin->format, e.format);
        EXPECT_EQ(plugin->vendor, e.format == "vst3" ? "VST3 Plugin" : "VST2 Plugin");
        EXPECT_EQ(plugin->version, "");
        EXPECT_EQ(plugin->category, "Effect");
        EXPECT_EQ(plugin->num_inputs, 2);
        EXPECT_EQ(plugin->num_outputs, 2);
        EXPECT_FALSE(plugin->is_instrument);
    }
}

TEST_F(VstScan, TheWalkIsDepthFirstWithTheFolderListedLastWalkedFirst) {
    writeFile("root/top.so", "x");
    for (const char* name : {"a", "b", "c", "d"}) {
        writeFile(std::string("root/") + name + "/near.so", "x");
        writeFile(std::string("root/") + name + "/deeper/far.so", "x");
    }
    // The order the system lists the folders in decides the walk; read it the same way.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(at("root"))) {
        if (entry.is_directory()) listed.push_back(entry.path().filename().string());
    }
    std::vector<std::string> expected = {at("root/top.so")};
    for (auto name = listed.rbegin(); name != listed.rend(); ++name) {
        expected.push_back(at("root/" + *name + "/near.so"));
        expected.push_back(at("root/" + *name + "/deeper/far.so"));
    }
    VstManager manager;
    scanOnly(manager, {at("root")});
    EXPECT_EQ(pathsOf(scanToEnd(manager)), expected);
}

TEST_F(VstScan, FoldersBelowAVst3NameAreExaminedButNeverWalkedDeeper) {
    // Like ~/.vst3: the scan folder's own name does not count.
    writeFile(".vst3/Sub/in-home.so", "x");
    // A bundle's insides are never walked.
    writeFile(".vst3/Real.vst3/Contents/x86_64-linux/Real.so", "x");
    // Below a folder whose name holds ".vst3": its files count, its sub-folders are not walked.
    writeFile(".vst3/Old.vst3.d/kept.so", "x");
    writeFile(".vst3/Old.vst3.d/sub/hidden.so", "x");
    writeFile(".vst3/Sub/x.vst3.bak/also-kept.so", "x");
    writeFile(".vst3/Sub/x.vst3.bak/deep/also-hidden.so", "x");
    VstManager manager;
    scanOnly(manager, {at(".vst3")});
    std::vector<std::string> found = pathsOf(scanToEnd(manager));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{at(".vst3/Old.vst3.d/kept.so"), at(".vst3/Real.vst3"),
                                               at(".vst3/Sub/in-home.so"), at(".vst3/Sub/x.vst3.bak/also-kept.so")}));
}

TEST_F(VstScan, OnlyWhatIsProvenA32BitX86ImageIsLeftOut) {
    struct Fixture {
        std::string name;
        std::function<void(const std::string&)> make;
        bool listed;
    };
    const auto folder = [this](std::initializer_list<const char*> inside) {
        return [this, inside](const std::string& name) {
            makeFolder("x/" + name);
            for (const char* sub : inside) makeFolder("x/" + name + "/" + sub);
        };
    };
    const auto file = [this](const std::string& bytes) {
        return [this, bytes](const std::string& name) { writeFile("x/" + name, bytes); };
    };
    const std::string elf32x86 = elfHeader(1, 1, kMachine386);
    const std::vector<Fixture> fixtures = {
        {"B64.vst3", folder({"Contents/x86_64-linux"}), true},
        {"B32.vst3", folder({"Contents/i386-linux"}), false},
        {"Both.vst3", folder({"Contents/i386-linux", "Contents/x86_64-linux"}), true},
        {"NoContents.vst3", folder({}), false},
        {"EmptyContents.vst3", folder({"Contents"}), true},
        {"OtherArch.vst3", folder({"Contents/aarch64-linux"}), true},
        {"elf64-x86-64.so", file(elfHeader(2, 1, kMachineX8664)), true},
        {"elf32-x86.so", file(elf32x86), false},
        {"ELF32-X86.SO", file(elf32x86), false},
        {"elf32-x86.vst3", file(elf32x86), false},
        {"elf32-x86-big-endian.so", file(elfHeader(1, 2, kMachine386)), false},
        // Machine 0x0300 in big-endian order: its bytes read little-endian would say 3.
        {"elf32-big-endian-0x0300.so", file(elfHeader(1, 2, 0x0300)), true},
        {"elf32-arm.so", file(elfHeader(1, 1, kMachineArm)), true},
        {"elf64-claiming-x86.so", file(elfHeader(2, 1, kMachine386)), true},
        {"elf32-x86-no-byte-order.so", file(elfHeader(1, 0, kMachine386)), true},
        {"y.so", file("just a text file named like a plug-in\n"), true},
        {"short.so", file(elf32x86.substr(0, 19)), true},
        {"empty.so", file(""), true},
    };
    for (const Fixture& f : fixtures) f.make(f.name);
    VstManager manager;
    scanOnly(manager, {at("x")});
    const std::vector<VstPluginInfo> found = scanToEnd(manager);
    for (const Fixture& f : fixtures) {
        EXPECT_EQ(findPlugin(found, at("x/" + f.name)) != nullptr, f.listed) << f.name;
    }
    EXPECT_EQ(found.size(), static_cast<std::size_t>(std::count_if(fixtures.begin(), fixtures.end(),
                                                                   [](const Fixture& f) { return f.listed; })));
    // What cannot be read is not proven 32-bit.
    EXPECT_TRUE(VstManager::is64BitPlugin(at("x/missing.so"), false));
    EXPECT_FALSE(VstManager::is64BitPlugin(at("x/missing.vst3"), true));
}

// Each entry this host cannot load carries the reason, as far as the files tell without loading one; the
// marks say exactly what a load of each entry then does (the companion folders of a load included, which
// the scan takes from HOME as a load does).
TEST_F(VstScan, EntriesThisHostCannotLoadAreMarkedWithTheReasonALoadWouldMeet) {
    platform::FaultGuard::prepareThread();
    HomeOverride restore;
    ::setenv("HOME", at("home").c_str(), 1);
    const std::string libraries = VANTOREL_TEST_LIBRARY_DIR;
    const auto copy = [&](const std::string& variant, const std::string& relative) {
        fs::create_directories(fs::path(at(relative)).parent_path());
        fs::copy_file(libraries + "/libvantorel_test_vst_" + variant + ".so", at(relative));
    };
    std::string object = elfHeader(2, 1, kMachineX8664);
    object[16] = 1;  // ET_REL: an object file
    struct Fixture {
        std::string entry;
        std::string reason;  // empty: not marked
    };
    const std::vector<Fixture> fixtures = {
        {"vst/Gain.so", ""},
        {"vst/MainOnly.so", ""},
        {"vst/NoEntry.so", "no_entry_point"},
        {"vst/Broken-vst.so", "not_a_library"},
        {"vst/Arm64.so", "other_machine"},
        {"vst/Arm32.so", "other_machine"},
        {"vst/Object.so", "not_shared"},
        {"vst3/Dual.vst3", ""},                    // a VST3 library that exports a VST2 entry itself
        {"vst3/Paired.vst3", ""},                  // resolves to ~/.vst/Paired.so
        {"vst3/Lonely.vst3", "no_vst2_companion"},
        {"vst3/BrokenPair.vst3", "not_a_library"},  // its companion is a text file
        {"vst3/File.vst3", "no_vst2_companion"},   // a VST3 library as a single file
        {"vst3/EmptyContents.vst3", "bundle_without_library"},
    };
    copy("vstpluginmain", "vst/Gain.so");
    copy("main", "vst/MainOnly.so");
    copy("no_entry", "vst/NoEntry.so");
    writeFile("vst/Broken-vst.so", "this is text\n");
    writeFile("vst/Arm64.so", elfHeader(2, 1, 183));
    writeFile("vst/Arm32.so", elfHeader(1, 1, kMachineArm));
    writeFile("vst/Object.so", object);
    copy("both", "vst3/Dual.vst3/Contents/x86_64-linux/Dual.so");
    copy("no_entry", "vst3/Paired.vst3/Contents/x86_64-linux/Paired.so");
    copy("vstpluginmain", "home/.vst/Paired.so");
    copy("no_entry", "vst3/Lonely.vst3/Contents/x86_64-linux/Lonely.so");
    copy("no_entry", "vst3/BrokenPair.vst3/Contents/x86_64-linux/BrokenPair.so");
    writeFile("home/.vst/BrokenPair.so", "not a library either\n");
    copy("no_entry", "vst3/File.vst3");
    makeFolder("vst3/EmptyContents.vst3/Contents");

    VstManager manager;
    scanOnly(manager, {at("vst"), at("vst3")});
    const std::vector<VstPluginInfo> found = scanToEnd(manager);
    ASSERT_EQ(found.size(), fixtures.size()) << testing::PrintToString(pathsOf(found));
    const auto plugins = manager.vstListJson()->getArray("plugins");
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.entry);
        const VstPluginInfo* plugin = findPlugin(found, at(f.entry));
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->unloadable, f.reason);
        // The list message carries the reason only where there is one.
        for (std::size_t i = 0; i < plugins->size(); ++i) {
            const auto object = plugins->getObject(static_cast<unsigned>(i));
            if (object->getValue<std::string>("path") != at(f.entry)) continue;
            EXPECT_EQ(object->has("unloadable"), !f.reason.empty());
            if (!f.reason.empty()) EXPECT_EQ(object->getValue<std::string>("unloadable"), f.reason);
        }
        // What a load does.
        VstPluginInstance instance;
        EXPECT_EQ(instance.load(at(f.entry), 48000.0, 256), f.reason.empty());
        instance.unload();
    }
}

TEST_F(VstScan, APluginIsListedWithoutEverBeingLoaded) {
    // This library aborts the process when it is loaded: the test living on is the proof.
    const std::string library = std::string(VANTOREL_TEST_LIBRARY_DIR) + "/libvantorel_test_vst_abort_on_load.so";
    ASSERT_TRUE(fs::exists(library)) << library;
    makeFolder("vst");
    fs::copy_file(library, at("vst/Aborts.so"));
    makeFolder("vst3/Aborts.vst3/Contents/x86_64-linux");
    fs::copy_file(library, at("vst3/Aborts.vst3/Contents/x86_64-linux/Aborts.so"));
    VstManager manager;
    scanOnly(manager, {at("vst"), at("vst3")});
    EXPECT_EQ(pathsOf(scanToEnd(manager)), (std::vector<std::string>{at("vst/Aborts.so"), at("vst3/Aborts.vst3")}));
}

TEST_F(VstScan, OnePluginReachedTwiceIsListedOnce) {
    writeFile("a/Twice.so", "x");
    // Two files to Linux, one plug-in to the scan, which compares paths without letter case.
    writeFile("cases/Same.so", "x");
    writeFile("cases/SAME.so", "x");
    VstManager byCase;
    scanOnly(byCase, {at("cases")});
    const std::vector<VstPluginInfo> sameTwice = scanToEnd(byCase);
    ASSERT_EQ(sameTwice.size(), 1u);
    EXPECT_TRUE(sameTwice[0].name == "Same" || sameTwice[0].name == "SAME") << sameTwice[0].name;

    makeFolder("b");
    link(at("a"), "b/to-a");       // the same folder again, through a link
    link(at("a"), "c");            // and as a scan folder of its own
    link(at("a/Twice.so"), "b/twice-link.so");
    VstManager manager;
    scanOnly(manager, {at("a"), at("b"), at("c"), at("A/")});
    // The link to the file is another path, so another entry; the folder itself is walked once.
    EXPECT_EQ(pathsOf(scanToEnd(manager)), (std::vector<std::string>{at("a/Twice.so"), at("b/twice-link.so")}));
}

TEST_F(VstScan, FolderLinkLoopsEnd) {
    writeFile("loop/a/one.so", "x");
    writeFile("loop/b/two.so", "x");
    link(at("loop"), "loop/a/up");
    link("../a", "loop/b/to-a");
    link(".", "loop/b/self");
    VstManager manager;
    scanOnly(manager, {at("loop")});
    std::vector<VstPluginInfo> found = scanToEnd(manager);
    // Which link reaches a folder first depends on the listing order; each plug-in shows up once.
    ASSERT_EQ(found.size(), 2u) << testing::PrintToString(pathsOf(found));
    std::vector<std::string> names = {found[0].name, found[1].name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

TEST_F(VstScan, FailuresCostTheirFolderOrEntryAndTheScanGoesOn) {
    writeFile("good/first.so", "x");
    writeFile("good/last.so", "x");
    // Entries whose type cannot be read: a link that leads to itself, and one into a loop of two.
    link("self.so", "good/self.so");
    link("ping.so", "good/pong.so");
    link("pong.so", "good/ping.so");
    link("gone", "good/dangling.so"); // leads nowhere: neither folder nor file
    writeFile("after/third.so", "x");
    writeFile("a-file.so", "x");
    link("loop-folder", "loop-folder");
    const std::string tooLong = at(std::string(300, 'n'));
    const std::vector<std::string> folders = {at("missing"), at("good"), at("a-file.so"),
                                              at("a-file.so/below"), tooLong, at("loop-folder"), at("after")};
    VstManager manager;
    scanOnly(manager, folders);
    ScopedScanLog log;
    std::vector<std::string> found = pathsOf(scanToEnd(manager));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{at("after/third.so"), at("good/first.so"), at("good/last.so")}));
    // Only the folders whose type could not be read are worth a line; missing ones and files are not.
    const auto warnings = log->texts("vantorel.vst", Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 2u) << testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].rfind("VST scan error in " + tooLong + ": ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("too long"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("VST scan error in " + at("loop-folder") + ": ", 0), 0u) << warnings[1];
    EXPECT_NE(warnings[1].find("symbolic links"), std::string::npos) << warnings[1];
    EXPECT_EQ(log->texts("vantorel.vst", Poco::Message::PRIO_INFORMATION).back(),
              "VST plugin scan completed: found 3 plugins");
}

TEST_F(VstScan, AFolderThatCannotBeListedIsLeftOutAndTheWalkGoesOn) {
    writeFile("tree/before.so", "x");
    writeFile("tree/locked/inside.so", "x");
    writeFile("tree/locked-too/inside.so", "x");
    writeFile("tree/open/after.so", "x");
    writeFile("second/also.so", "x");
    ASSERT_EQ(::chmod(at("tree/locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(at("tree/locked-too").c_str(), 0), 0);
    VstManager manager;
    scanOnly(manager, {at("tree"), at("second")});
    // The scan thread takes its rights from the thread that starts it: started with the file-system rights
    // of an ordinary user (dropping root's override of permissions with them), it meets the locked folders
    // as any service user would.
    const int previousGroup = ::setfsgid(65534);
    const int previousUser = ::setfsuid(65534);
    ScopedScanLog log;
    std::vector<std::string> found = pathsOf(scanToEnd(manager));
    ::setfsuid(previousUser);
    ::setfsgid(previousGroup);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{at("second/also.so"), at("tree/before.so"), at("tree/open/after.so")}));
    EXPECT_TRUE(log->texts("vantorel.vst", Poco::Message::PRIO_WARNING).empty());
    ::chmod(at("tree/locked").c_str(), 0755);
    ::chmod(at("tree/locked-too").c_str(), 0755);
}

TEST_F(VstScan, ACompletedScanReplacesTheListAndThenCallsBackOnItsThreadWithNoLockHeld) {
    writeFile("vst/one.so", "x");
    VstManager manager;
    scanOnly(manager, {at("vst")});
    std::vector<std::string> seenByCallback;
    bool scanningSeen = true;
    std::string configSeen;
    ScanWatch watch(manager, [&] {
        // Each of these takes the manager's locks: a lock still held here would deadlock.
        seenByCallback = pathsOf(manager.getPlugins());
        scanningSeen = manager.vstListJson()->getValue<bool>("scanning");
        configSeen = manager.vstConfigJson();
    });
    ScopedScanLog log;
    manager.startScan();
    ASSERT_TRUE(watch.waitFor(1));
    EXPECT_NE(watch.thread(), std::this_thread::get_id());
    EXPECT_EQ(seenByCallback, std::vector<std::string>{at("vst/one.so")});
    EXPECT_FALSE(scanningSeen);
    EXPECT_NE(configSeen.find("scan_paths"), std::string::npos);
    EXPECT_EQ(log->texts("vantorel.vst", Poco::Message::PRIO_INFORMATION),
              (std::vector<std::string>{"Starting VST plugin scan across 1 directories",
                                        "VST plugin scan completed: found 1 plugins"}));

    // The next scan replaces the list as a whole.
    fs::remove(at("vst/one.so"));
    writeFile("vst/two.so", "x");
    manager.startScan();
    ASSERT_TRUE(watch.waitFor(2));
    EXPECT_EQ(pathsOf(manager.getPlugins()), std::vector<std::string>{at("vst/two.so")});
}

// A request's list and the scan's own, built and sent on two threads at once: the client gets them in the
// order they were built. Here the request's list (built before the scan, no plug-in) is held on its way out
// while the scan runs: the scan's list (one plug-in) waits for it and arrives last. The hold is bounded: a
// list that did not wait would arrive first, and the older list last.
TEST_F(VstScan, AListBuiltBeforeAScanEndsNeverReachesAClientAfterTheScansOwn) {
    writeFile("vst/one.so", "x");
    VstManager manager;
    scanOnly(manager, {at("vst")});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> received; // the plug-ins each list the client got names
    bool scanSending = false;
    const auto deliver = [&](const std::string& text) {
        const auto plugins = test::parseObject(text)->getArray("plugins");
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(plugins->size());
        changed.notify_all();
    };
    ScanWatch watch(manager, [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            scanSending = true;
            changed.notify_all();
        }
        manager.sendVstList(deliver);
    });
    manager.sendVstList([&](const std::string& text) {
        manager.startScan();
        std::unique_lock<std::mutex> lock(mutex);
        // Long enough for the scan's list to overtake this one, were it not held back.
        changed.wait_for(lock, std::chrono::seconds(1), [&] { return !received.empty(); });
        lock.unlock();
        deliver(text);
    });
    ASSERT_TRUE(watch.waitFor(1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(scanSending);
    EXPECT_EQ(received, (std::vector<std::size_t>{0, 1})) << "the older list arrived last";
}

TEST_F(VstScan, TheListMessageCarriesTheLastCompletedScanInTheOrderFound) {
    writeFile("one/Zeta.so", "x");
    writeFile("two/Alpha.vst3", "x");
    VstManager manager;
    scanOnly(manager, {at("one"), at("two")});
    EXPECT_EQ(manager.vstListJson()->getArray("plugins")->size(), 0u) << "nothing before the first scan";
    const std::vector<VstPluginInfo> found = scanToEnd(manager);
    ASSERT_EQ(found.size(), 2u);

    const auto plugins = manager.vstListJson()->getArray("plugins");
    ASSERT_EQ(plugins->size(), 2u);
    std::ostringstream first, second;
    plugins->getObject(0)->stringify(first);
    plugins->getObject(1)->stringify(second);
    // Not sorted: the first scan folder's plug-in comes first. Neither file is a library, which each says.
    EXPECT_EQ(first.str(), "{\"category\":\"Effect\",\"format\":\"vst2\",\"is_instrument\":false,\"name\":\"Zeta\","
                           "\"num_inputs\":2,\"num_outputs\":2,\"path\":\"" + at("one/Zeta.so") +
                               "\",\"unloadable\":\"not_a_library\",\"vendor\":\"VST2 Plugin\",\"version\":\"\"}");
    EXPECT_EQ(second.str(), "{\"category\":\"Effect\",\"format\":\"vst3\",\"is_instrument\":false,\"name\":\"Alpha\","
                            "\"num_inputs\":2,\"num_outputs\":2,\"path\":\"" + at("two/Alpha.vst3") +
                                "\",\"unloadable\":\"not_a_library\",\"vendor\":\"VST3 Plugin\",\"version\":\"\"}");
}

TEST_F(VstScan, ACallbackThatThrowsCostsOnlyALineAndTheResultStands) {
    writeFile("vst/one.so", "x");
    struct Case {
        std::function<void()> fail;
        std::string warning;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("no clients"); }, "m_onScanComplete exception: no clients"},
        {[] { throw Poco::NotFoundException("engine"); }, "m_onScanComplete exception: Not found: engine"},
        {[] { throw 7; }, "m_onScanComplete threw a non-standard exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        VstManager manager;
        scanOnly(manager, {at("vst")});
        ScopedScanLog log;
        int calls = 0;
        manager.setOnScanComplete([&] {
            ++calls;
            c.fail();
        });
        manager.startScan();
        ASSERT_TRUE(log->waitForLine("m_onScanComplete"));
        EXPECT_EQ(log->texts("vantorel.vst", Poco::Message::PRIO_WARNING), std::vector<std::string>{c.warning});
        EXPECT_EQ(pathsOf(manager.getPlugins()), std::vector<std::string>{at("vst/one.so")});
        EXPECT_TRUE(log->texts("vantorel.thread", Poco::Message::PRIO_FATAL).empty());
        manager.setOnScanComplete(nullptr);
        // And the next scan starts as usual.
        ScanWatch watch(manager);
        manager.startScan();
        ASSERT_TRUE(watch.waitFor(1));
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(VstScan, AStartFromTheScanThreadItselfFailsAndLeavesTheNextStartPossible) {
    writeFile("vst/one.so", "x");
    VstManager manager;
    scanOnly(manager, {at("vst")});
    bool attempted = false;
    bool refused = false;
    std::string why;
    // Scan threads run one after the other (each start joins the previous one), so these need no lock.
    ScanWatch watch(manager, [&] {
        if (attempted) return;
        attempted = true;
        try {
            manager.startScan();
        } catch (const std::system_error& e) {
            refused = e.code() == std::errc::resource_deadlock_would_occur;
            why = e.what();
        }
    });
    manager.startScan();
    ASSERT_TRUE(watch.waitFor(1));
    ASSERT_TRUE(test::waitBounded([&] { return !manager.scanning(); }));
    manager.startScan();
    ASSERT_TRUE(watch.waitFor(2));
    EXPECT_TRUE(attempted);
    EXPECT_TRUE(refused) << why;
    // The refused start started nothing.
    EXPECT_EQ(watch.completed(), 2);
}

TEST_F(VstScan, AStartWhileAScanRunsDoesNothing) {
    writeFile("vst/one.so", "x");
    VstManager manager;
    scanOnly(manager, {at("vst")});
    ScopedScanLog log;
    ScanWatch watch(manager);
    // The scan stays running, held at its first line, until the test lets it go on.
    log->holdAt("Starting VST plugin scan");
    manager.startScan();
    ASSERT_TRUE(log->waitHeld());
    EXPECT_TRUE(manager.scanning());
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) starters.emplace_back([&manager] { manager.startScan(); });
    for (std::thread& starter : starters) starter.join();
    EXPECT_TRUE(manager.vstListJson()->getValue<bool>("scanning"));
    // A folder added now is not part of the running scan, which works on its own copy.
    writeFile("later/two.so", "x");
    manager.addScanPath(at("later"));
    log->open();
    ASSERT_TRUE(watch.waitFor(1));
    EXPECT_FALSE(log->holdTimedOut());
    EXPECT_EQ(pathsOf(manager.getPlugins()), std::vector<std::string>{at("vst/one.so")});
    EXPECT_FALSE(manager.scanning());

    // The next scan takes the new folder; no other scan ran in between.
    log->holdAt("");
    manager.startScan();
    ASSERT_TRUE(watch.waitFor(2));
    EXPECT_EQ(pathsOf(manager.getPlugins()), (std::vector<std::string>{at("vst/one.so"), at("later/two.so")}));
    const auto starts = log->texts("vantorel.vst", Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(std::count_if(starts.begin(), starts.end(),
                            [](const std::string& text) { return text.rfind("Starting", 0) == 0; }),
              2);
    EXPECT_EQ(watch.completed(), 2);
}

TEST_F(VstScan, AScanThatDiesIsReportedAndTheNextOneCanStart) {
    writeFile("vst/one.so", "x");
    VstManager manager;
    scanOnly(manager, {at("vst")});
    const std::vector<VstPluginInfo> before = scanToEnd(manager);
    ScopedScanLog log;
    // The scan's first line throws out of the scan body.
    log->throwAt("Starting VST plugin scan");
    manager.startScan();
    ASSERT_TRUE(log->waitForLine("thread 'VST scan' died"));
    EXPECT_EQ(log->texts("vantorel.thread", Poco::Message::PRIO_FATAL),
              std::vector<std::string>{"thread 'VST scan' died of an unhandled exception: the log refused the line -- "
                                       "that feature has stopped, the service keeps running"});
    // No result: the previous list stands. Nor is the scan left marked as running.
    EXPECT_EQ(pathsOf(manager.getPlugins()), pathsOf(before));
    ASSERT_TRUE(test::waitBounded([&] { return !manager.scanning(); }));

    log->throwAt("no such line");
    writeFile("vst/two.so", "x");
    EXPECT_EQ(scanToEnd(manager).size(), 2u);
}

TEST_F(VstScan, DestructionStopsARunningScanWithoutAResultLineOrCallback) {
    // A tree large enough that the walk is still going long after the destruction asked it to stop.
    constexpr int kFolders = 20000;
    for (int i = 0; i < kFolders / 100; ++i) {
        for (int j = 0; j < 100; ++j) makeFolder("big/" + std::to_string(i) + "/" + std::to_string(j));
    }
    writeFile("big/0/0/one.so", "x");
    auto manager = std::make_unique<VstManager>();
    scanOnly(*manager, {at("big")});
    ScopedScanLog log;
    bool called = false;
    manager->setOnScanComplete([&called] { called = true; });
    log->holdAt("Starting VST plugin scan");
    manager->startScan();
    ASSERT_TRUE(log->waitHeld());
    std::thread destroyer([&] {
        log->open();
        manager.reset();
    });
    destroyer.join();
    EXPECT_FALSE(called);
    EXPECT_EQ(log->texts("vantorel.vst", Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"Starting VST plugin scan across 1 directories"});
    EXPECT_EQ(log->lines().size(), 1u);
}

TEST(VstScanRealPlugins, TheDistributionsPluginsAreFoundInTheFixedFolders) {
    for (const char* file :
         {"/usr/lib/vst/3BandEQ-vst.so", "/usr/lib/vst/ProM.vst/ProM.so", "/usr/lib/vst3/ZamComp.vst3"}) {
        ASSERT_TRUE(fs::exists(file)) << file
                                      << " is missing: scripts/bootstrap installs dpf-plugins-vst and zam-plugins";
    }
    // No folder below HOME may offer a companion of its own.
    HomeOverride restore;
    ::unsetenv("HOME");
    VstManager manager;
    const std::vector<VstPluginInfo> found = scanToEnd(manager);
    struct Expected {
        std::string path;
        std::string name;
        std::string format;
        std::string vendor;
    };
    for (const Expected& e : {Expected{"/usr/lib/vst/3BandEQ-vst.so", "3BandEQ-vst", "vst2", "VST2 Plugin"},
                              Expected{"/usr/lib/vst/ProM.vst/ProM.so", "ProM", "vst2", "VST2 Plugin"},
                              Expected{"/usr/lib/vst3/ZamComp.vst3", "ZamComp", "vst3", "VST3 Plugin"}}) {
        SCOPED_TRACE(e.path);
        const VstPluginInfo* plugin = findPlugin(found, e.path);
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->name, e.name);
        EXPECT_EQ(plugin->format, e.format);
        EXPECT_EQ(plugin->vendor, e.vendor);
    }
    // The bundles' insides are not listed on their own.
    EXPECT_EQ(findPlugin(found, "/usr/lib/vst3/ZamComp.vst3/Contents/x86_64-linux/ZamComp.so"), nullptr);

    // None of the VST3 plug-ins exports a VST2 entry, and their VST2 builds are named otherwise
    // ("ZamComp-vst.so", not "ZamComp.so"): a load finds no companion for any, which each entry says. The
    // VST2 builds load.
    std::size_t vst3 = 0;
    for (const VstPluginInfo& plugin : found) {
        if (plugin.path.rfind("/usr/lib/", 0) != 0) continue;
        SCOPED_TRACE(plugin.path);
        if (plugin.format == "vst3") {
            ++vst3;
            EXPECT_EQ(plugin.unloadable, "no_vst2_companion");
        } else {
            EXPECT_EQ(plugin.unloadable, "");
        }
    }
    EXPECT_GE(vst3, 1u);
    platform::FaultGuard::prepareThread();
    VstPluginInstance zamComp;
    EXPECT_FALSE(zamComp.load("/usr/lib/vst3/ZamComp.vst3", 48000.0, 256)) << "the mark says what a load meets";
}

} // namespace vst_manager_scan_test
} // namespace
