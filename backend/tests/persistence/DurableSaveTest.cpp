// Saves of "settings.json", "vantorel.cfg" and "ui_password.dat" through the one durable writer: the
// order of the file-system steps seen through the test seam, a failing step leaving the old file, the
// permissions of each file, and a process killed at random points of a save loop leaving every file
// readable.
#include "persistence/CfgWriter.h"
#include "persistence/Settings.h"
#include "web/UiAuth.h"

#include "platform/files/DurableFile.h"

#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

namespace {
namespace durable_save_test {
using namespace vantorel;
using vantorel::test::TemporaryFolder;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Passes every call to the system and notes it by the base name of the file it concerns ("." for the
// folder under test); consecutive writes to one file are noted once. A step named in `failing` fails
// with EIO instead.
class RecordingCalls : public platform::FileSystemCalls {
public:
    explicit RecordingCalls(std::string folder) : folder_(std::move(folder)) {}

    std::vector<std::string> steps;
    std::string failing;

    int open(const char* path, int flags, mode_t mode) override {
        const std::string name = path == folder_ ? "." : baseName(path);
        if (fails("open " + name)) return -1;
        const int fd = ::open(path, flags, mode);
        if (fd >= 0) names_[fd] = name;
        return fd;
    }
    int fchmod(int fd, mode_t mode) override {
        std::ostringstream text;
        text << "fchmod " << names_[fd] << ' ' << std::oct << mode;
        if (fails(text.str())) return -1;
        return ::fchmod(fd, mode);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        const std::string step = "write " + names_[fd];
        if (steps.empty() || steps.back() != step) {
            if (fails(step)) return -1;
        }
        return ::write(fd, data, size);
    }
    int fsync(int fd) override {
        if (fails("fsync " + names_[fd])) return -1;
        return ::fsync(fd);
    }
    int close(int fd) override {
        steps.push_back("close " + names_[fd]);
        names_.erase(fd);
        return ::close(fd);
    }
    int rename(const char* from, const char* to) override {
        if (fails("rename " + baseName(from) + " " + baseName(to))) return -1;
        return ::rename(from, to);
    }

private:
    // Notes the step; true (with errno set) when it is the one to fail.
    bool fails(const std::string& step) {
        steps.push_back(step);
        if (step != failing) return false;
        errno = EIO;
        return true;
    }

    std::string folder_;
    std::map<int, std::string> names_;
};

// Installs the recorder for one scope.
class SeamInstalled {
public:
    explicit SeamInstalled(platform::FileSystemCalls& calls) { platform::setFileSystemCallsForTesting(&calls); }
    ~SeamInstalled() { platform::setFileSystemCallsForTesting(nullptr); }
};

// One of the three files with the save that writes it.
struct Saver {
    const char* file;
    bool ownerOnly;
    // Saves new content into `folder`; true when the save reported success.
    std::function<bool(const std::string& folder, int round)> save;
};

const Saver kSavers[] = {
    {"settings.json", true,
     [](const std::string& folder, int round) {
         Settings settings(folder + "/settings.json");
         settings.setChainOrder({"eq" + std::to_string(round)});
         bool written = false;
         settings.setSaveHooksForTesting({nullptr, [&written](bool ok) { written = ok; }});
         settings.flush();
         settings.setSaveHooksForTesting({});
         return written;
     }},
    {"vantorel.cfg", false,
     [](const std::string& folder, int round) {
         return CfgWriter::apply(folder + "/vantorel.cfg", {{"vantorel.bufferFrames", std::to_string(256 + round)}});
     }},
    {"ui_password.dat", true,
     [](const std::string& folder, int round) {
         UiAuth::load(folder + "/ui_password.dat");
         return UiAuth::setPassword("pass" + std::to_string(round));
     }},
};

} // namespace

TEST(DurableSave, EachFileIsWrittenSyncedRenamedAndItsFolderSynced) {
    for (const Saver& saver : kSavers) {
        SCOPED_TRACE(saver.file);
        TemporaryFolder folder;
        UiAuth::resetForTesting();
        const std::string file = saver.file;
        const std::string temporary = file + ".tmp";
        RecordingCalls calls(folder.path());
        bool saved = false;
        {
            SeamInstalled seam(calls);
            saved = saver.save(folder.path(), 1);
        }
        EXPECT_TRUE(saved);

        // The configuration and the password are read through the same calls before they are written (the
        // settings only at their start, where there was no file yet).
        std::vector<std::string> expected;
        if (file != "settings.json") expected.push_back("open " + file);
        expected.push_back("open " + temporary);
        if (saver.ownerOnly) expected.push_back("fchmod " + temporary + " 600");
        for (const std::string step : {"write ", "fsync ", "close "}) expected.push_back(step + temporary);
        expected.push_back("rename " + temporary + " " + file);
        for (const std::string step : {"open .", "fsync .", "close ."}) expected.push_back(step);
        EXPECT_EQ(calls.steps, expected);

        struct stat info {};
        ASSERT_EQ(::stat(folder.file(file).c_str(), &info), 0);
        if (saver.ownerOnly) {
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask); // the configuration file keeps the usual mode
        }
        EXPECT_FALSE(Poco::File(folder.file(temporary)).exists());
    }
    UiAuth::resetForTesting();
}

// A file kept elsewhere and linked in: the save goes to the file the link leads to (which the next start
// reads through the link) and the link stays a link.
TEST(DurableSave, EachFileIsWrittenThroughALinkToTheFileItLeadsTo) {
    for (const Saver& saver : kSavers) {
        SCOPED_TRACE(saver.file);
        TemporaryFolder folder;
        TemporaryFolder elsewhere;
        UiAuth::resetForTesting();
        ASSERT_TRUE(saver.save(elsewhere.path(), 1));
        const std::string target = elsewhere.file(saver.file);
        const std::string before = readFile(target);
        ASSERT_EQ(::symlink(target.c_str(), folder.file(saver.file).c_str()), 0);

        EXPECT_TRUE(saver.save(folder.path(), 2));
        struct stat link {};
        ASSERT_EQ(::lstat(folder.file(saver.file).c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
        EXPECT_NE(readFile(target), before);
        EXPECT_FALSE(Poco::File(target + ".tmp").exists());
        EXPECT_FALSE(Poco::File(folder.file(saver.file) + ".tmp").exists());
    }
    UiAuth::resetForTesting();
}

TEST(DurableSave, AFailingStepBeforeTheRenameLeavesTheOldFile) {
    for (const Saver& saver : kSavers) {
        for (const std::string step : {"write ", "fsync ", "rename "}) {
            SCOPED_TRACE(std::string(saver.file) + ": " + step);
            TemporaryFolder folder;
            UiAuth::resetForTesting();
            ASSERT_TRUE(saver.save(folder.path(), 1));
            const std::string before = readFile(folder.file(saver.file));

            RecordingCalls calls(folder.path());
            const std::string temporary = std::string(saver.file) + ".tmp";
            calls.failing = step == "rename " ? step + temporary + " " + saver.file : step + temporary;
            bool saved = true;
            {
                SeamInstalled seam(calls);
                saved = saver.save(folder.path(), 2);
            }
            EXPECT_FALSE(saved);
            EXPECT_EQ(readFile(folder.file(saver.file)), before);
            // Nothing after the failing step touched the file's name, and the copy did not stay behind.
            EXPECT_EQ(std::count(calls.steps.begin(), calls.steps.end(), "open ."), 0);
            EXPECT_FALSE(Poco::File(folder.file(temporary)).exists());
        }
    }
    UiAuth::resetForTesting();
}

// A link into a folder that is not there (a disk not mounted yet) is treated alike by every writer: the save
// fails and says so, the folder is never made behind the link, and the link stays a link.
TEST(DurableSave, ALinkIntoAFolderNotThereIsRefusedByEveryWriterAndStaysALink) {
    for (const Saver& saver : kSavers) {
        SCOPED_TRACE(saver.file);
        TemporaryFolder folder;
        TemporaryFolder elsewhere;
        UiAuth::resetForTesting();
        const std::string missing = elsewhere.file("not-mounted");
        ASSERT_EQ(::symlink((missing + "/" + saver.file).c_str(), folder.file(saver.file).c_str()), 0);

        EXPECT_FALSE(saver.save(folder.path(), 1));
        EXPECT_FALSE(Poco::File(missing).exists());
        struct stat link {};
        ASSERT_EQ(::lstat(folder.file(saver.file).c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
        EXPECT_FALSE(Poco::File(folder.file(std::string(saver.file) + ".tmp")).exists());
    }
    UiAuth::resetForTesting();
}

// A copy that a run left behind (its disk full, or ended part way) goes at the next start, for each of the
// files the service reads at its start (vantorel.cfg's: ServicePathsTest).
TEST(DurableSave, ACopyAnEarlierRunLeftBehindIsRemovedAtTheNextStart) {
    TemporaryFolder folder;
    const std::string settings = folder.file("settings.json");
    const std::string password = folder.file("ui_password.dat");
    for (const std::string& file : {settings, password}) writeFile(file + ".tmp", "");
    Settings loaded(settings);
    UiAuth::load(password);
    EXPECT_FALSE(Poco::File(settings + ".tmp").exists());
    EXPECT_FALSE(Poco::File(password + ".tmp").exists());
    UiAuth::resetForTesting();
}

namespace {

// Each file is readable as what it is: a JSON object, a property file with the key, a password record.
void expectReadable(const TemporaryFolder& folder, int killedAt) {
    SCOPED_TRACE("killed after " + std::to_string(killedAt) + " saves");
    const std::string settings = readFile(folder.file("settings.json"));
    EXPECT_NO_THROW(Poco::JSON::Parser().parse(settings).extract<Poco::JSON::Object::Ptr>()) << settings;

    try {
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> cfg(
            new Poco::Util::PropertyFileConfiguration(folder.file("vantorel.cfg")));
        EXPECT_GE(cfg->getInt("vantorel.bufferFrames"), 256);
        EXPECT_EQ(cfg->getString("port"), "9153"); // the line the loop never touches
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << e.displayText() << "\n" << readFile(folder.file("vantorel.cfg"));
    }

    int iterations = 0;
    std::string salt, key;
    const std::string record = readFile(folder.file("ui_password.dat"));
    EXPECT_TRUE(UiAuth::parseRecord(record, iterations, salt, key)) << record;
}

// Waits up to `bound` for one byte on `fd`; false on time-out or end of file.
bool readByte(int fd, std::chrono::milliseconds bound) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(bound.count())) != 1) return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
}

} // namespace

TEST(DurableSave, AProcessKilledDuringASaveLoopLeavesEveryFileReadable) {
    constexpr int kSaves = 1000;
    constexpr int kRounds = 3;
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < kRounds; ++round) {
        TemporaryFolder folder;
        writeFile(folder.file("vantorel.cfg"), "port = 9153\nvantorel.bufferFrames = 256\n");
        UiAuth::resetForTesting();
        ASSERT_TRUE(kSavers[0].save(folder.path(), 0));
        ASSERT_TRUE(kSavers[2].save(folder.path(), 0));
        UiAuth::resetForTesting();

        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child saves the settings and the configuration in turn and reports each save through the
            // pipe; the password is derived slowly, so it is saved only with every 100th save.
            ::close(pipeFds[0]);
            Settings settings(folder.file("settings.json"));
            UiAuth::load(folder.file("ui_password.dat"));
            for (int i = 1; i <= kSaves; ++i) {
                if (i % 2 == 0) {
                    settings.setChainOrder({"eq", "glue", std::string(static_cast<std::size_t>(i % 97) * 40, 'x')});
                    settings.flush();
                } else {
                    CfgWriter::apply(folder.file("vantorel.cfg"), {{"vantorel.bufferFrames", std::to_string(256 + i)}});
                }
                if (i % 100 == 0) UiAuth::setPassword("pass" + std::to_string(i));
                const char byte = 1;
                if (::write(pipeFds[1], &byte, 1) != 1) ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        const int killAt = std::uniform_int_distribution<int>(1, kSaves - 1)(random);
        int seen = 0;
        while (seen < killAt && readByte(pipeFds[0], std::chrono::seconds(30))) ++seen;
        ::kill(child, SIGKILL);
        ::close(pipeFds[0]);

        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pid_t reaped = 0;
        while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            ::poll(nullptr, 0, 5);
        }
        ASSERT_EQ(reaped, child) << "the killed save loop did not end within 30 s";
        EXPECT_EQ(seen, killAt) << "the save loop stopped reporting before it was killed";
        EXPECT_TRUE(WIFSIGNALED(status));
        expectReadable(folder, seen);
    }
    UiAuth::resetForTesting();
}

} // namespace durable_save_test
} // namespace
