// Where the program's files go: the data root and its fallback, seeding "vantorel.cfg" from the
// template, a "vantorel.cfg" that is waited for until it can be read, and the forms of "data.dir".
#include "service/ServicePaths.h"

#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace service_paths_test {
using namespace vantorel;
using vantorel::test::LogCapture;
using vantorel::test::TemporaryFolder;

namespace {

// A file that cannot be opened yields an empty string rather than an exception, so a missing file
// shows up as a failed comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are created first so a test can place a file deep below a root that does not
// exist yet; the temporary stream is flushed and closed at the end of the statement, before the
// call returns.
void writeFile(const std::string& path, const std::string& content) {
    Poco::File(Poco::Path(path).parent()).createDirectories();
    std::ofstream(path) << content;
}

// An installation: the executable's folder with the configuration template beside it.
struct Installation {
    // Declared first on purpose: exeDir and templatePath are initialised in declaration order and
    // read folder.path(), so moving this member below them would use an unconstructed folder.
    TemporaryFolder folder;
    std::string exeDir = folder.path() + "/bin";
    std::string templatePath = exeDir + "/config/vantorel.cfg.example";

    // An empty content writes no template at all, which is how the no-template test gets its case;
    // the default gives the template port 9200.
    explicit Installation(const std::string& templateContent = "port = 9200\n") {
        Poco::File(exeDir).createDirectories();
        if (!templateContent.empty()) writeFile(templatePath, templateContent);
    }
    // The path is handed out as a callable because resolveServicePaths takes one, which lets
    // another test pass a callable that throws; the lambda copies exeDir so it does not depend on
    // this Installation staying alive.
    std::function<std::string()> executable() const {
        return [dir = exeDir] { return dir + "/vantorel"; };
    }
};

bool isDirectory(const std::string& path) {
    Poco::File f(path);
    return f.exists() && f.isDirectory();
}

} // namespace

// With a program-data folder the root is programData/Orrisfield/Quillbrook/Vantorel, the config
// folder is created, the template is copied in, and exactly one information line reports the
// seeding.
TEST(ServicePaths, WithProgramDataEverythingLivesBelowTheDataRoot) {
    Installation install;
    TemporaryFolder programData;
    LogCapture log("vantorel.app");
    ServicePaths paths;
    // ASSERT rather than EXPECT, since every later check reads fields that are only meaningful
    // after a successful resolution.
    ASSERT_TRUE(resolveServicePaths(install.executable(), programData.path(), paths));

    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    EXPECT_EQ(paths.exeDir, install.exeDir);
    EXPECT_EQ(paths.rootDir, root);
    EXPECT_EQ(paths.configDir, root + "/config");
    EXPECT_EQ(paths.cfgPath, root + "/config/vantorel.cfg");
    EXPECT_EQ(paths.dataDir, root + "/data");
    EXPECT_TRUE(isDirectory(paths.configDir));
    // The data folder is the start-up's to create, not this step's.
    EXPECT_FALSE(Poco::File(paths.dataDir).exists());

    EXPECT_EQ(readFile(paths.cfgPath), "port = 9200\n");
    EXPECT_EQ(paths.serviceConfig.port, 9200);
    // Exactly one message is allowed, so any extra warning during seeding fails the size check
    // before the text is compared.
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(messages[0].text, "seeded " + paths.cfgPath + " from " + install.templatePath);
}

// An empty program-data string makes the executable's folder the root, and the template is still
// seeded there.
TEST(ServicePaths, WithoutProgramDataEverythingLivesBelowTheExecutable) {
    Installation install;
    ServicePaths paths;
    ASSERT_TRUE(resolveServicePaths(install.executable(), "", paths));
    EXPECT_EQ(paths.rootDir, install.exeDir);
    EXPECT_EQ(paths.cfgPath, install.exeDir + "/config/vantorel.cfg");
    EXPECT_EQ(paths.dataDir, install.exeDir + "/data");
    EXPECT_EQ(readFile(paths.cfgPath), "port = 9200\n");
}

// An existing file must be neither overwritten by the template nor reported, hence the check that
// nothing at all was logged.
TEST(ServicePaths, AnExistingConfigurationIsReadUnchanged) {
    Installation install("port = 9200\n");
    TemporaryFolder programData;
    const std::string cfg = programData.path() + "/Orrisfield/Quillbrook/Vantorel/config/vantorel.cfg";
    writeFile(cfg, "port = 7000\n");
    LogCapture log("vantorel.app");
    ServicePaths paths;
    ASSERT_TRUE(resolveServicePaths(install.executable(), programData.path(), paths));
    EXPECT_EQ(readFile(cfg), "port = 7000\n");
    EXPECT_EQ(paths.serviceConfig.port, 7000);
    EXPECT_TRUE(log.texts().empty());
}

// Without a template no file is written and the built-in defaults (port 9153, apiIn "default")
// apply, announced by a single warning that names the missing template's path.
TEST(ServicePaths, NoTemplateStartsOnTheDefaultsWithoutWritingAFile) {
    Installation install("");
    TemporaryFolder programData;
    LogCapture log("vantorel.app");
    ServicePaths paths;
    ASSERT_TRUE(resolveServicePaths(install.executable(), programData.path(), paths));
    EXPECT_FALSE(Poco::File(paths.cfgPath).exists());
    EXPECT_EQ(paths.serviceConfig.port, 9153);
    EXPECT_EQ(paths.serviceConfig.apiIn, "default");
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(messages[0].text, "no vantorel.cfg and no template at " + install.templatePath +
                                    " -- starting on built-in defaults");
}

// Resolution still succeeds: the root stays the data root, the defaults apply, and only the
// warning's "config dir setup: " prefix is checked, because the rest carries the library's own
// error text.
TEST(ServicePaths, AFailingConfigurationFolderIsReportedAndTheStepGoesOn) {
    Installation install;
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    // A plain file where the configuration folder belongs: the template cannot be copied below it.
    writeFile(root + "/config", "not a folder");
    LogCapture log("vantorel.app");
    ServicePaths paths;
    ASSERT_TRUE(resolveServicePaths(install.executable(), programData.path(), paths));
    EXPECT_EQ(paths.rootDir, root);
    EXPECT_EQ(paths.serviceConfig.port, 9153);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].priority, Poco::Message::PRIO_WARNING);
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(messages[0].text.rfind("config dir setup: ", 0), 0u) << messages[0].text;
}

// Relative values are appended to the root as written, keeping a trailing slash ("deeper/store/"
// becomes "<root>/deeper/store/"), an empty value leaves "<root>/", and an absolute value is used
// as is but loses a trailing slash.
TEST(ServicePaths, DataDirForms) {
    struct Case {
        std::string line;
        std::string expected; // "<root>" stands for the data root
    };
    TemporaryFolder elsewhere;
    const Case cases[] = {
        {"", "<root>/data"},
        {"data.dir = store\n", "<root>/store"},
        {"data.dir = deeper/store/\n", "<root>/deeper/store/"},
        {"data.dir =\n", "<root>/"},
        {"data.dir = " + elsewhere.path() + "/db/\n", elsewhere.path() + "/db"},
        {"data.dir = " + elsewhere.path() + "/db\n", elsewhere.path() + "/db"},
    };
    for (const Case& c : cases) {
        const std::string& line = c.line;
        SCOPED_TRACE(line);
        // An empty template would skip seeding and take the no-template path, so the no-data.dir
        // case gets a comment-only template instead.
        Installation install(line.empty() ? "# nothing\n" : line);
        TemporaryFolder programData;
        ServicePaths paths;
        ASSERT_TRUE(resolveServicePaths(install.executable(), programData.path(), paths));
        std::string expected = c.expected;
        // substr(6) drops the six characters of "<root>": "<root>/store" becomes rootDir +
        // "/store", taken from the result because each case uses a fresh programData folder.
        if (expected.rfind("<root>", 0) == 0) expected = paths.rootDir + expected.substr(6);
        EXPECT_EQ(paths.dataDir, expected);
    }
}

// When the executable path throws, the call returns false before creating anything under
// programData and logs one error that embeds the exception's display text.
TEST(ServicePaths, AnUnknownExecutablePathFailsBeforeAnythingIsCreated) {
    TemporaryFolder programData;
    LogCapture log("vantorel.app");
    ServicePaths paths;
    const auto failing = []() -> std::string { throw Poco::SystemException("cannot read /proc/self/exe"); };
    EXPECT_FALSE(resolveServicePaths(failing, programData.path(), paths));
    EXPECT_FALSE(Poco::File(programData.path() + "/Orrisfield").exists());
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(messages[0].text, "cannot resolve executable path: System exception: cannot read /proc/self/exe");
}

namespace {

// A waiter whose pauses take no time; `onPause` runs at each with its number and says whether a stop was
// asked.
ConfigFileWaiter instantWaiter(std::function<bool(int)> onPause) {
    // The pause count and the fake clock live in shared_ptrs so the two lambdas, and any copies of
    // the waiter, see the same state; each pause advances the clock by the requested time and
    // passes onPause a count starting at 1.
    auto pauses = std::make_shared<int>(0);
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    return {[pauses, now, onPause](std::chrono::milliseconds time) {
                *now += time;
                return onPause(++*pauses);
            },
            [now] { return *now; }};
}

} // namespace

// A data root that is set is the station's root: one that cannot be created (here a regular file stands where
// its first folder must go, as a full or read-only disk refuses it) is waited for, never replaced by the
// executable's folder, and used once it can be created; a stop during the wait ends it.
TEST(ServicePaths, ADataRootThatCannotBeCreatedIsWaitedForAndNeverReplaced) {
    // The data root is blocked by a regular file until the third pause, and the result must still
    // point below programData rather than the executable's folder.
    Installation install;
    TemporaryFolder scratch;
    // scratch.file only names a path; writing "x" to it makes it a regular file, so creating any
    // folder below it fails.
    const std::string programData = scratch.file("programdata");
    writeFile(programData, "x");
    const std::string root = programData + "/Orrisfield/Quillbrook/Vantorel";
    {
        LogCapture log("vantorel.app");
        ServicePaths paths;
        const ConfigFileWaiter waiter = instantWaiter([&](int pause) {
            // Unblocking at pause 3 guarantees at least two failed attempts, so the warning and
            // the "can be created now" line are both logged.
            if (pause == 3) {
                Poco::File(programData).remove();
                Poco::File(programData).createDirectories();
            }
            return false;
        });
        ASSERT_TRUE(resolveServicePaths(install.executable(), programData, paths, waiter));
        EXPECT_EQ(paths.rootDir, root);
        EXPECT_EQ(paths.dataDir, root + "/data");
        EXPECT_EQ(readFile(paths.cfgPath), "port = 9200\n");
        EXPECT_FALSE(Poco::File(install.exeDir + "/config/vantorel.cfg").exists());
        const auto messages = log.messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[0].priority, Poco::Message::PRIO_WARNING);
        EXPECT_EQ(messages[0].text.rfind("cannot create the data root '" + root + "' (", 0), 0u) << messages[0].text;
        EXPECT_NE(messages[0].text.find(") -- waiting for it: the station's files are there and nowhere else"),
                  std::string::npos)
            << messages[0].text;
        EXPECT_EQ(messages[1].text, "the data root '" + root + "' can be created now after 0 s of waiting -- starting");
    }
    // A recursive remove clears the tree built in the first part before the path is turned back
    // into a blocking file for the stop case.
    Poco::File(programData).remove(true);
    writeFile(programData, "x");
    ServicePaths stopped;
    // onPause answers true at pause 2, so the wait ends with false and stopAsked set, and no
    // configuration is written beside the executable.
    EXPECT_FALSE(resolveServicePaths(install.executable(), programData, stopped,
                                     instantWaiter([](int pause) { return pause == 2; })));
    EXPECT_TRUE(stopped.stopAsked);
    EXPECT_FALSE(Poco::File(install.exeDir + "/config/vantorel.cfg").exists());
}

// A configuration that is there but cannot be read yet (a link into a folder whose disk is mounted later) is
// waited for and then read: never replaced by the template or the defaults, and the link stays.
TEST(ServicePaths, AConfigurationThatCannotBeReadYetIsWaitedForAndNeverReplaced) {
    Installation install("port = 9200\n");
    TemporaryFolder programData;
    TemporaryFolder elsewhere;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    Poco::File(root + "/config").createDirectories();
    const std::string disk = elsewhere.file("disk");
    // symlink(target, linkpath): the link points into a folder that does not exist yet, so opening
    // the configuration fails until pause 3 writes the target.
    ASSERT_EQ(::symlink((disk + "/vantorel.cfg").c_str(), (root + "/config/vantorel.cfg").c_str()), 0);
    ServicePaths paths;
    const ConfigFileWaiter waiter = instantWaiter([&](int pause) {
        if (pause == 3) writeFile(disk + "/vantorel.cfg", "port = 7000\n");
        return false;
    });
    ASSERT_TRUE(resolveServicePaths(install.executable(), programData.path(), paths, waiter));
    EXPECT_EQ(paths.serviceConfig.port, 7000);
    EXPECT_EQ(readFile(disk + "/vantorel.cfg"), "port = 7000\n");
    // lstat inspects the link itself, not the file it points to, proving the configuration was
    // read through the link rather than replaced by a regular file.
    struct stat link {};
    ASSERT_EQ(::lstat(paths.cfgPath.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
}

TEST(ServicePaths, AStopWhileTheConfigurationIsWaitedForEndsTheStepAtOnce) {
    Installation install;
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    Poco::File(root + "/config").createDirectories();
    // The two links point at each other, so every open fails with a loop and the wait can only end
    // through the stop at pause 2.
    ASSERT_EQ(::symlink("loop", (root + "/config/vantorel.cfg").c_str()), 0);
    ASSERT_EQ(::symlink("vantorel.cfg", (root + "/config/loop").c_str()), 0);
    ServicePaths paths;
    EXPECT_FALSE(resolveServicePaths(install.executable(), programData.path(), paths,
                                     instantWaiter([](int pause) { return pause == 2; })));
    EXPECT_TRUE(paths.stopAsked);
}

// A data root behind a link that leads nowhere yet is the operator's: its configuration is waited for, not
// replaced by one beside the executable.
TEST(ServicePaths, ADataRootBehindALinkThatLeadsNowhereYetIsWaitedForNotFallenBackFrom) {
    Installation install("port = 9200\n");
    TemporaryFolder programData;
    TemporaryFolder elsewhere;
    const std::string disk = elsewhere.file("disk");
    Poco::File(programData.path() + "/Orrisfield/Quillbrook").createDirectories();
    // The root itself is a link to a folder that does not exist; writing below the link target at
    // pause 2 makes the link resolve, and rootDir must stay the link's path.
    ASSERT_EQ(::symlink(disk.c_str(), (programData.path() + "/Orrisfield/Quillbrook/Vantorel").c_str()), 0);
    ServicePaths paths;
    const ConfigFileWaiter waiter = instantWaiter([&](int pause) {
        if (pause == 2) writeFile(disk + "/config/vantorel.cfg", "port = 7002\n");
        return false;
    });
    ASSERT_TRUE(resolveServicePaths(install.executable(), programData.path(), paths, waiter));
    EXPECT_EQ(paths.rootDir, programData.path() + "/Orrisfield/Quillbrook/Vantorel");
    EXPECT_EQ(paths.serviceConfig.port, 7002);
    EXPECT_FALSE(Poco::File(install.exeDir + "/config/vantorel.cfg").exists());
}

// A leftover ".tmp" copy next to an existing configuration is deleted during resolution.
TEST(ServicePaths, ACopyAnEarlierRunLeftBehindIsRemoved) {
    Installation install;
    TemporaryFolder programData;
    const std::string cfg = programData.path() + "/Orrisfield/Quillbrook/Vantorel/config/vantorel.cfg";
    writeFile(cfg, "port = 7000\n");
    writeFile(cfg + ".tmp", "");
    ServicePaths paths;
    ASSERT_TRUE(resolveServicePaths(install.executable(), programData.path(), paths));
    EXPECT_FALSE(Poco::File(cfg + ".tmp").exists());
}

} // namespace service_paths_test
} // namespace
