// Rewriting "vantorel.cfg": which line a key replaces, what the file looks like afterwards (its other lines,
// line ends, permissions, owner and links as they were), how failures leave the old file and keep the keys
// to be written again, and that what is written reads back unchanged at the next start.
#include "persistence/CfgText.h"
#include "persistence/CfgWriter.h"
#include "service/ServiceConfig.h"

#include "persistence/UnstoredChanges.h"

#include "support/DiskFullCalls.h"
#include "support/LogLines.h"
#include "support/LogTap.h"
#include "support/Peers.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace cfg_writer_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

void writeText(const std::string& path, const std::string& text) {
    Poco::FileOutputStream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    out << text;
}

std::string readText(const std::string& path) {
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

TEST(CfgLineMatchesKey, FindsOnlyAssignmentsOfExactlyThatKey) {
    struct Case {
        const char* line;
        bool matches;
        const char* prefix;
    };
    const Case cases[] = {
        {"vantorel.bufferFrames=256", true, "vantorel.bufferFrames="},
        {"  vantorel.bufferFrames \t = 256", true, "  vantorel.bufferFrames \t ="},
        {"\tvantorel.bufferFrames=", true, "\tvantorel.bufferFrames="},
        {"vantorel.bufferFrames = a = b", true, "vantorel.bufferFrames ="},
        {"# vantorel.bufferFrames = 256", false, ""},
        {"  ! vantorel.bufferFrames = 256", false, ""},
        {"; vantorel.bufferFrames = 256", false, ""},
        // The reader takes a colon as the separator too, whichever of the two comes first.
        {"vantorel.bufferFrames : 256", true, "vantorel.bufferFrames :"},
        {"vantorel.bufferFrames:a=b", true, "vantorel.bufferFrames:"},
        {"vantorel.bufferFrames", false, ""},
        {"vantorel.bufferFramesX = 256", false, ""},
        {"Vantorel.bufferFrames = 256", false, ""},
        {"other = vantorel.bufferFrames", false, ""},
        {"   ", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string prefix;
        EXPECT_EQ(CfgWriter::lineMatchesKey(c.line, "vantorel.bufferFrames", prefix), c.matches) << c.line;
        if (c.matches) {
            EXPECT_EQ(prefix, c.prefix) << c.line;
        }
    }
}

class CfgApply : public ::testing::Test {
protected:
    LogLines log{"vantorel.cfg"};
    TemporaryFolder folder;
    std::string path = folder.file("vantorel.cfg");
};

TEST_F(CfgApply, RewritesLinesAndKeepsEverythingElse) {
    struct Case {
        const char* name;
        std::optional<std::string> before; // nothing: no file
        CfgWriter::Keys keys;
        std::string after;
    };
    const Case cases[] = {
        {"blanks and all up to the equals sign stay", "# audio\nvantorel.bufferFrames=256\nport = 9153\n",
         {{"vantorel.bufferFrames", "512"}}, "# audio\nvantorel.bufferFrames= 512\nport = 9153\n"},
        {"a key only in a comment is appended", "# vantorel.api = wasapi\n", {{"vantorel.api", "asio"}},
         "# vantorel.api = wasapi\nvantorel.api = asio\n"},
        // The reader keeps the last line of a key, so that is the one that takes the new value.
        {"only the last of two lines is rewritten", "a = 1\nb = 2\na = 3\n", {{"a", "9"}}, "a = 1\nb = 2\na = 9\n"},
        {"a colon line is a line of its key", "a = 1\na: 3\n", {{"a", "9"}}, "a = 1\na: 9\n"},
        // A line that goes on the value before it is no key line; the lines of a replaced value go with it.
        {"continued values", "b = x\\\na = 1\na = y\\\n  z\\\n  w\nc = 2\n", {{"a", "9"}},
         "b = x\\\na = 1\na = 9\nc = 2\n"},
        {"a key appended after a value that goes on", "a = x\\\n", {{"b", "1"}}, "a = x\\\n\nb = 1\n"},
        {"an escaped backslash at the end continues nothing", "a = x\\\\\nb = 1\n", {{"b", "2"}},
         "a = x\\\\\nb = 2\n"},
        {"missing file holds just the keys in key order", std::nullopt, {{"b", "2"}, {"a", "1"}}, "a = 1\nb = 2\n"},
        {"empty file", "", {{"a", "1"}}, "a = 1\n"},
        {"no final line feed stays without one", "a = 1\nb = 2", {{"b", "3"}}, "a = 1\nb = 3"},
        {"appending to a file without a final line feed", "a = 1\nb = 2", {{"c", "4"}}, "a = 1\nb = 2\nc = 4"},
        // Every line keeps the end it had; the reader takes a lone carriage return as a line end too.
        {"carriage return and line feed stay", "a = 1\r\nb = 2\r\n", {{"a", "5"}}, "a = 5\r\nb = 2\r\n"},
        {"the first key of a run of lone carriage returns",
         "vantorel.deviceIn = x\rbindAddress = 127.0.0.1\rport = 9000\r", {{"vantorel.deviceIn", "y"}},
         "vantorel.deviceIn = y\rbindAddress = 127.0.0.1\rport = 9000\r"},
        {"a key inside a run of lone carriage returns", "a = 1\rb = 2\rc = 3", {{"b", "9"}}, "a = 1\rb = 9\rc = 3"},
        {"mixed line ends", "a = 1\r\nb = 2\rc = 3\n\rd = 4\n", {{"b", "8"}, {"d", "9"}},
         "a = 1\r\nb = 8\rc = 3\n\rd = 9\n"},
        {"appended lines end as the file's lines do", "a = 1\r", {{"b", "2"}, {"c", "3"}}, "a = 1\rb = 2\rc = 3\r"},
        {"appended to lone carriage returns without a last one", "a = 1\rb = 2", {{"c", "3"}},
         "a = 1\rb = 2\rc = 3"},
        {"a continued value over lone carriage returns", "a = x\\\r  y\rb = 1\r", {{"a", "9"}}, "a = 9\rb = 1\r"},
        {"a replaced value ends as its last line did", "b = 0\na = x\\\n  y", {{"a", "9"}}, "b = 0\na = 9"},
        {"blanks the reader drops before a key", "\f\va = 1\n", {{"a", "2"}}, "\f\va = 2\n"},
        {"blank lines are kept", "\n\na = 1\n\n", {{"a", "2"}}, "\n\na = 2\n\n"},
        {"several keys in one file", "x = 0\nb = 1\n", {{"a", "A"}, {"b", "B"}, {"x", "X"}},
         "x = X\nb = B\na = A\n"},
        {"backslashes are doubled", "vantorel.fileWriter.path = D:\\\\old\n",
         {{"vantorel.fileWriter.path", "C:\\rec\\"}}, "vantorel.fileWriter.path = C:\\\\rec\\\\\n"},
        {"empty value", "vantorel.deviceIn = Mic\n", {{"vantorel.deviceIn", ""}}, "vantorel.deviceIn = \n"},
        // An editor's byte order mark stays in front, and the first line is still its key's line.
        {"the first key behind a byte order mark", "\xEF\xBB\xBFport = 9153\nbindAddress = 127.0.0.1\n",
         {{"port", "9200"}}, "\xEF\xBB\xBFport = 9200\nbindAddress = 127.0.0.1\n"},
        {"appended behind a byte order mark", "\xEF\xBB\xBF# audio\n", {{"a", "1"}}, "\xEF\xBB\xBF# audio\na = 1\n"},
        {"a byte order mark alone", "\xEF\xBB\xBF", {{"a", "1"}}, "\xEF\xBB\xBF" "a = 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            writeText(path, *c.before);
        } else {
            Poco::File(path).remove();
        }
        log.clear();
        EXPECT_TRUE(CfgWriter::apply(path, c.keys));
        EXPECT_EQ(readText(path), c.after);
        // What the reader takes from the file changes only in the keys written.
        std::map<std::string, std::string> expected = c.before ? parseCfgText(*c.before) : std::map<std::string, std::string>{};
        for (const auto& [key, value] : c.keys) expected[key] = value;
        EXPECT_EQ(parseCfgText(readText(path)), expected);
        EXPECT_FALSE(Poco::File(path + ".tmp").exists());
        EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING,
                            "setKey: '" + path + "' missing \xE2\x80\x94 creating fresh"),
                  c.before ? 0u : 1u);
        for (const auto& [key, value] : c.keys) {
            EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION,
                                "cfg: " + key + " = '" + value + "'  (persisted to " + path + ")"),
                      1u)
                << key;
        }
        EXPECT_EQ(log.count("cfg: "), c.keys.size());
    }
}

TEST_F(CfgApply, FailuresLeaveTheOldFile) {
    EXPECT_FALSE(CfgWriter::apply("", {{"a", "1"}}));
    EXPECT_FALSE(CfgWriter::apply(path, {}));

    // The temporary copy cannot be created below a regular file.
    writeText(folder.file("plain"), "x");
    const std::string below = folder.file("plain") + "/vantorel.cfg";
    EXPECT_FALSE(CfgWriter::apply(below, {{"a", "1"}}));
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "setKey: cannot open temp '" + below + ".tmp' for write"), 1u);

    // A "file" that cannot be read is neither replaced by a rewrite of nothing nor moved: the key is not
    // written (it waits, as on a full disk) and what is there stays where it is.
    Poco::File(folder.file("dir.cfg")).createDirectories();
    writeText(folder.file("dir.cfg/inside"), "port = 9000\n");
    EXPECT_FALSE(CfgWriter::apply(folder.file("dir.cfg"), {{"a", "1"}}));
    std::vector<std::string> copies;
    for (Poco::DirectoryIterator it(folder.path()), end; it != end; ++it) {
        if (it.name().rfind("dir.cfg.bad-", 0) == 0) copies.push_back(it.name());
    }
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(readText(folder.file("dir.cfg/inside")), "port = 9000\n");
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "setKey: cannot read '" + folder.file("dir.cfg") + "' ("), 1u);
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, ") -- it is kept as it is and not written over"), 1u);

    // A temporary copy that cannot be opened (here a folder of that name) leaves the old file as it was.
    writeText(path, "a = 0\n");
    Poco::File(path + ".tmp").createDirectories();
    EXPECT_FALSE(CfgWriter::apply(path, {{"a", "1"}}));
    EXPECT_EQ(readText(path), "a = 0\n");
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "setKey: cannot open temp '" + path + ".tmp' for write"), 1u);
    EXPECT_EQ(log.count("cfg: a"), 0u);
}

// The rewritten file is the old one in all but the key: its permissions, owner and group stay, and a
// symbolic link is written through to the file it leads to (the file the reader reads), staying a link.
TEST_F(CfgApply, KeepsTheFilesPermissionsOwnerAndLinks) {
    ASSERT_EQ(::geteuid(), 0u) << "giving a file to another owner needs root (the tests run as root)";
    const mode_t mask = ::umask(022);
    struct Case {
        const char* name;
        // Lays out the folder around `cfg` and returns the file that must hold the result.
        std::function<std::string(const TemporaryFolder&, const std::string& cfg)> prepare;
        mode_t mode;
        uid_t owner;
        gid_t group;
    };
    const auto plain = [](mode_t mode, uid_t owner, gid_t group) {
        return [=](const TemporaryFolder&, const std::string& cfg) {
            writeText(cfg, "port = 9000\na = 1\n");
            EXPECT_EQ(::chmod(cfg.c_str(), mode), 0);
            EXPECT_EQ(::chown(cfg.c_str(), owner, group), 0);
            return cfg;
        };
    };
    const auto linked = [](const std::string& linkText, const std::string& target) {
        return [=](const TemporaryFolder& f, const std::string& cfg) {
            Poco::File(f.file("elsewhere")).createDirectories();
            writeText(f.file(target), "port = 9000\na = 1\n");
            EXPECT_EQ(::chmod(f.file(target).c_str(), 0640), 0);
            EXPECT_EQ(::symlink((linkText.front() == '/' ? f.path() + linkText : linkText).c_str(), cfg.c_str()), 0);
            return f.file(target);
        };
    };
    const Case cases[] = {
        {"owner only", plain(0600, 0, 0), 0600, 0, 0},
        {"read-only for all", plain(0444, 0, 0), 0444, 0, 0},
        {"another owner and group", plain(0640, 65534, 65534), 0640, 65534, 65534},
        {"an absolute link", linked("/elsewhere/real.cfg", "elsewhere/real.cfg"), 0640, 0, 0},
        {"a relative link", linked("elsewhere/real.cfg", "elsewhere/real.cfg"), 0640, 0, 0},
        {"a link to a link",
         [&](const TemporaryFolder& f, const std::string& cfg) {
             const std::string target = linked("real.cfg", "elsewhere/real.cfg")(f, f.file("elsewhere/second"));
             EXPECT_EQ(::symlink("elsewhere/second", cfg.c_str()), 0);
             return target;
         },
         0640, 0, 0},
        {"a link to a file not there yet",
         [](const TemporaryFolder& f, const std::string& cfg) {
             EXPECT_EQ(::symlink("new.cfg", cfg.c_str()), 0);
             return f.file("new.cfg");
         },
         0644, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder f;
        const std::string cfg = f.file("vantorel.cfg");
        const std::string target = c.prepare(f, cfg);
        struct stat before {};
        const bool linkedIn = ::lstat(cfg.c_str(), &before) == 0 && S_ISLNK(before.st_mode);

        ASSERT_TRUE(CfgWriter::apply(cfg, {{"a", "2"}}));
        std::map<std::string, std::string> values = parseCfgText(readText(target));
        EXPECT_EQ(values["a"], "2");
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_gid, c.group);
        struct stat link {};
        ASSERT_EQ(::lstat(cfg.c_str(), &link), 0);
        EXPECT_EQ(S_ISLNK(link.st_mode), linkedIn) << "a link stays a link, a file a file";
        EXPECT_FALSE(Poco::File(target + ".tmp").exists());
        EXPECT_EQ(log.count("(persisted to " + target + ")"), 1u);
        log.clear();
    }
    ::umask(mask);

    // A link that leads nowhere it can be followed is refused, by its name, and the key is not stored.
    TemporaryFolder f;
    const std::string cfg = f.file("vantorel.cfg");
    ASSERT_EQ(::symlink("loop.cfg", cfg.c_str()), 0);
    ASSERT_EQ(::symlink("vantorel.cfg", f.file("loop.cfg").c_str()), 0);
    EXPECT_FALSE(CfgWriter::apply(cfg, {{"a", "2"}}));
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "setKey: cannot follow the link '" + cfg + "': "), 1u);
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "Too many levels of symbolic links"), 1u);
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "-- not stored yet: a"), 1u);
}

// A rewrite that fails loses nothing: the keys stay queued behind newer requests and the next write takes
// them, and until then the service's record of what is not stored names them.
TEST_F(CfgApply, AFailedRewriteKeepsItsKeysForTheNextWrite) {
    writeText(path, "port = 9000\nvantorel.deviceIn = old\n");
    // Installed first, so that it outlives the writer thread that may call it too.
    DiskFullCalls disk;
    CfgWriter writer;
    // Only the flushes below write, whatever the writer thread's timing.
    writer.setRetryDelayForTesting(std::chrono::hours(1));
    const auto unstoredKeys = [&] {
        for (const UnstoredChanges::File& file : UnstoredChanges::instance().state().files) {
            if (file.path == path) return file.items;
        }
        return std::vector<std::string>{};
    };
    {
        ASSERT_TRUE(writer.setKey(path, "vantorel.deviceIn", "studio-desk"));
        writer.flush();
        EXPECT_EQ(readText(path), "port = 9000\nvantorel.deviceIn = old\n");
        EXPECT_EQ(unstoredKeys(), std::vector<std::string>{"vantorel.deviceIn"});
        EXPECT_GE(log.count(Poco::Message::PRIO_ERROR, "setKey: write to '" + path +
                                                           ".tmp' failed (File access error: no space left on device"),
                  1u);
        EXPECT_GE(log.count(Poco::Message::PRIO_ERROR, "-- not stored yet: vantorel.deviceIn"), 1u);

        // A second change of that key, and another key, while the disk is still full.
        ASSERT_TRUE(writer.setKey(path, "vantorel.deviceIn", "studio-desk-2"));
        ASSERT_TRUE(writer.setKey(path, "vantorel.api", "asio"));
        writer.flush();
        EXPECT_EQ(unstoredKeys(), (std::vector<std::string>{"vantorel.api", "vantorel.deviceIn"}));
        EXPECT_GE(log.count(Poco::Message::PRIO_ERROR, "-- not stored yet: vantorel.api, vantorel.deviceIn"), 1u);
    }
    disk.full = false;
    writer.flush();
    EXPECT_EQ(readText(path), "port = 9000\nvantorel.deviceIn = studio-desk-2\nvantorel.api = asio\n");
    EXPECT_TRUE(unstoredKeys().empty());
    EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION, "setKey: '" + path + "' written after "), 1u);
    EXPECT_EQ(log.count("cfg: vantorel.deviceIn = 'studio-desk-2'"), 1u);
    EXPECT_EQ(log.count("cfg: vantorel.deviceIn = 'studio-desk'  "), 0u);
}

TEST_F(CfgApply, RequestsWithLineBreaksOrWithoutPathOrKeyAreRefused) {
    CfgWriter writer;
    struct Case {
        std::string path, key, value;
    };
    const Case refused[] = {
        {"", "vantorel.api", "asio"},        {path, "", "asio"},
        {path, "vantorel.api", "as\nio"},    {path, "vantorel.api", "asio\r"},
        {path, "vantorel\n.api", "asio"},    {path, "vantorel.api\r", "asio"},
    };
    for (const Case& c : refused) EXPECT_FALSE(writer.setKey(c.path, c.key, c.value)) << c.key << c.value;
    writer.flush();
    EXPECT_FALSE(Poco::File(path).exists());
    EXPECT_TRUE(writer.setKey(path, "vantorel.api", ""));
}

TEST_F(CfgApply, WrittenValuesReadBackUnchanged) {
    const std::string values[] = {
        "C:\\rec\\",         "\\\\server\\share\\day",   "a\\tb\\nc",         "x = y : z # ! ;",
        "Line In (Studio)",  "caf\xC3\xA9 \xE2\x80\x94 2", "tab\tinside",       "$HOME/rec",
        "trailing\\\\",      "=",                           "",
        // References are never expanded in what the service writes, and blanks at either end are kept.
        "${vantorel.deviceIn}", "/srv/rec-${port}",        "$",                 "${",
        "\\${x}",             " Mic",                     "Mic ",              "  ",
        "\t",                  "a\\",                    "\\ ",             "#1",
        "!x",                   ": y",                      "\f x \v",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        writeText(path, "port = 9000\nvantorel.fileWriter.path = D:\\\\old\\\\\nvantorel.deviceIn=Mic\n");
        CfgWriter writer;
        ASSERT_TRUE(writer.setKey(path, "vantorel.fileWriter.path", value));
        ASSERT_TRUE(writer.setKey(path, "vantorel.deviceOut", value)); // appended
        writer.flush();
        const ServiceConfig config = loadServiceConfig(path);
        EXPECT_EQ(config.fileWriterPath, value);
        EXPECT_EQ(config.deviceOut, value);
        EXPECT_EQ(config.deviceIn, "Mic");
        EXPECT_EQ(config.port, 9000);
    }
}

TEST_F(CfgApply, TheLineOfAStoredValueStaysOneLineOfValidUtf8) {
    // Line breaks are refused before they reach the file; any other byte is stored and shown safely.
    const std::string values[] = {"Card\x01\x1b[2J", "Mic\xff\xfe", "Out\xc2\x85next", "caf\xC3\xA9"};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        log.clear();
        CfgWriter writer;
        ASSERT_TRUE(writer.setKey(path, "vantorel.deviceIn", value));
        writer.flush();
        EXPECT_EQ(loadServiceConfig(path).deviceIn, value);
        ASSERT_EQ(log.count("cfg: vantorel.deviceIn = '"), 1u);
        for (const auto& line : log.lines()) EXPECT_TRUE(staysOneValidLine(line.text)) << line.text;
    }
}

TEST_F(CfgApply, InstanceIsOneWriterForTheProcess) {
    CfgWriter& writer = CfgWriter::instance();
    EXPECT_EQ(&writer, &CfgWriter::instance());
    EXPECT_TRUE(cfgSetKey(path, "vantorel.asrc", "off"));
    EXPECT_FALSE(cfgSetKey(path, "vantorel.asrc", "o\nff"));
    writer.flush();
    EXPECT_EQ(readText(path), "vantorel.asrc = off\n");
}

} // namespace

} // namespace cfg_writer_test
} // namespace
