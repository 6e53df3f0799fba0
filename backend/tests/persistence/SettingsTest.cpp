// The settings file: loading every form it may have on disk, what a save writes, and the bank and preset
// operations the web control and the start-up rely on.
#include "persistence/Settings.h"

#include "core/JsonText.h"
#include "core/Version.h"

#include "persistence/UnstoredChanges.h"
#include "platform/files/DurableFile.h"

#include "support/DiskFullCalls.h"

#include "support/LogLines.h"
#include "support/LogTap.h"
#include "support/Peers.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace vantorel {
// Exercises the settings store against a temporary file: each test writes a file's text or calls
// the store's setters, then checks the getters, the JSON a flush writes, the lines caught from the
// settings logger, and the process-wide record of changes not yet stored. The fixture gives every
// test its own folder, a settings path inside it that does not exist yet, and a capture of the
// logger. A table of load cases drives one parameterized test, while the save tests swap in
// failing file-system calls or a full disk to reach error paths. Flush is the point where a
// pending change, and any requested snapshot, reaches the disk; finish or destruction is the stop.
// PrintTo lets gtest show a BankMeta as name, modified flag and build when an equality check
// fails.
void PrintTo(const BankMeta& meta, std::ostream* out) {
    *out << "{\"" << meta.presetName << "\", " << (meta.modified ? "modified" : "unmodified") << ", \"" << meta.build
         << "\"}";
}
} // namespace vantorel

namespace {
namespace settings_test {
using namespace vantorel;
using namespace vantorel::test;
using Poco::JSON::Object;

namespace {

// The system's own file calls, except that every rename fails (as on a file system gone read-only).
class RenameFails : public vantorel::platform::FileSystemCalls {
public:
    // Every call but rename goes straight to the system call with the same arguments, so opening,
    // writing and syncing the temporary copy succeed and only the final replace over the old file
    // fails.
    int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
    int fsync(int fd) override { return ::fsync(fd); }
    int close(int fd) override { return ::close(fd); }
    // Fails the way a real rename does, returning -1 with errno set, so code that reports the
    // failure from errno sees a read-only file system as the cause.
    int rename(const char*, const char*) override {
        errno = EROFS;
        return -1;
    }
};

// The entries of `folder` whose names start with `prefix`.
std::vector<std::string> entriesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        // rfind with position 0 matches only at the start, so this is a prefix test; for the
        // prefix "settings.json.bad-" the settings file itself and its temporary copy are not
        // matched.
        if (it.name().rfind(prefix, 0) == 0) names.push_back(it.name());
    }
    return names;
}

// The output stream truncates any earlier text, so a test can rewrite the same path between cases;
// an empty text leaves an empty file, which the EmptyFile load case needs.
void writeText(const std::string& path, const std::string& text) {
    Poco::FileOutputStream out(path);
    // The stream is flushed and closed when it goes out of scope at the end of the function,
    // before any Settings opened afterwards reads the file.
    out << text;
}

// Returns the file's bytes as they are, a byte order mark included, which the byte order mark
// tests compare against.
std::string readText(const std::string& path) {
    Poco::FileInputStream in(path);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

Object::Ptr parseObject(const std::string& text) {
    Poco::JSON::Parser parser;
    // extract throws when the top-level value is not an object, so a saved file of the wrong shape
    // fails the test at this call.
    return parser.parse(text).extract<Object::Ptr>();
}

std::vector<std::string> memberNames(const Object::Ptr& object) {
    std::vector<std::string> names;
    // Poco's Object walks its members in key order unless it was built to keep insertion order, so
    // the lists these names are compared against are sorted.
    for (const auto& member : *object) names.push_back(member.first);
    return names;
}

// Makes a change and writes it at once, as the shutdown does.
void saveNow(Settings& settings) {
    settings.markDirty();
    // flush writes what markDirty left pending before it returns, so the file can be read right
    // after; without the markDirty, a flush with nothing pending writes nothing, as
    // FlushWithNothingPendingWritesNothing shows.
    settings.flush();
}

class SettingsFile : public ::testing::Test {
protected:
    // Declared before any Settings of a test, so it outlives the writer thread that logs into it.
    LogLines log{"vantorel.settings"};
    TemporaryFolder folder;
    // Members are initialised in declaration order, so folder exists before its file() builds this
    // path; moving folder below path would use it unconstructed.
    std::string path = folder.file("settings.json");

    // Reads and parses what the last save wrote; it throws if the file is missing or its top level
    // is not an object.
    Object::Ptr savedFile() { return parseObject(readText(path)); }
};

// ---- loading ----------------------------------------------------------------------------------------

struct LoadCase {
    const char* name;
    const char* content;
    const char* warning; // fragment of the one expected warning, or null for none
    // Runs against the loaded Settings; every case whose file is refused uses expectDefaults here.
    std::function<void(Settings&)> check;
};

// The state a store has when it read nothing: no chain, music active with no preset, bypass off,
// no user presets, three banks with empty text and empty records, and no stream, metadata or vst
// block.
void expectDefaults(Settings& s) {
    EXPECT_TRUE(s.chainOrder().empty());
    EXPECT_EQ(s.activeBank(), "music");
    EXPECT_EQ(s.activeBankPreset(), "");
    EXPECT_FALSE(s.getMasterBypass());
    EXPECT_TRUE(s.userPresetNames().empty());
    for (const char* bank : {"music", "speech", "temp"}) {
        EXPECT_EQ(s.bank(bank), "") << bank;
        EXPECT_EQ(s.bankMeta(bank), BankMeta{}) << bank;
    }
    EXPECT_EQ(s.streamsJson(), "");
    EXPECT_EQ(s.metadataConfigJson(), "");
    EXPECT_EQ(s.vstJson(), "");
}

// Each case is one file text and what the load makes of it, and its name becomes the test's name.
// All refused texts log one warning containing "is not valid JSON" and give defaults, which shows
// that only an object at the top is accepted and that a byte order mark is passed over once, and
// only at the very start.
const LoadCase kLoadCases[] = {
    {"TopLevelArray", "[]", "is not valid JSON", expectDefaults},
    {"TopLevelString", "\"x\"", "is not valid JSON", expectDefaults},
    {"NotJsonAtAll", "x", "is not valid JSON", expectDefaults},
    {"EmptyFile", "", "is not valid JSON", expectDefaults},
    {"TruncatedObject", R"({"chainOrder": ["eq"], "presets": {)", "is not valid JSON", expectDefaults},
    // The mark an editor may write in front of UTF-8 text is passed over; nothing else is.
    {"ByteOrderMarkInFront", "\xEF\xBB\xBF{\"masterBypass\": true}", nullptr,
     [](Settings& s) { EXPECT_TRUE(s.getMasterBypass()); }},
    {"ByteOrderMarkAlone", "\xEF\xBB\xBF", "is not valid JSON", expectDefaults},
    {"ByteOrderMarkAfterBlanks", " \xEF\xBB\xBF{}", "is not valid JSON", expectDefaults},
    {"ByteOrderMarkTwice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "is not valid JSON", expectDefaults},
    {"ChainOrderSkipsNonStrings", R"({"chainOrder": ["eq", 5, "glue"]})", nullptr,
     [](Settings& s) { EXPECT_EQ(s.chainOrder(), (std::vector<std::string>{"eq", "glue"})); }},
    {"ChainOrderOfWrongTypeIsPassedOver", R"({"chainOrder": "eq"})", nullptr,
     [](Settings& s) { EXPECT_TRUE(s.chainOrder().empty()); }},
    {"MasterBypassTrue", R"({"masterBypass": true})", nullptr, [](Settings& s) { EXPECT_TRUE(s.getMasterBypass()); }},
    {"MasterBypassNumber", R"({"masterBypass": 1})", nullptr, [](Settings& s) { EXPECT_TRUE(s.getMasterBypass()); }},
    {"MasterBypassZero", R"({"masterBypass": 0})", nullptr, [](Settings& s) { EXPECT_FALSE(s.getMasterBypass()); }},
    {"PresetsKeepOnlyObjects", R"({"presets": {"b": {"eq": {"enabled": true}}, "a": [1], "c": 3, "d": {}}})", nullptr,
     [](Settings& s) {
         // Only members whose values are objects become presets: a, an array, and c, a number, are
         // dropped, while d, an empty object, counts.
         EXPECT_EQ(s.userPresetNames(), (std::vector<std::string>{"b", "d"}));
         // A preset's text is its stored object written compactly, without spaces.
         EXPECT_EQ(s.userPreset("b"), R"({"eq":{"enabled":true}})");
         EXPECT_EQ(s.userPreset("d"), "{}");
         // A dropped preset reads as empty text, the same as a name that was never stored.
         EXPECT_EQ(s.userPreset("a"), "");
     }},
    {"PresetsOfWrongTypeArePassedOver", R"({"presets": [{"a": 1}]})", nullptr,
     [](Settings& s) { EXPECT_TRUE(s.userPresetNames().empty()); }},
    {"MusicBankOnlyIsCopiedToSpeech",
     R"({"banks": {"active": "music", "music": {"glue": {"enabled": true}}, "music_preset": "loud",
         "music_modified": false, "music_build": "35.0800"}})",
     nullptr,
     [](Settings& s) {
         // With a music bank in the file and no speech bank, speech gets a copy of music's text
         // and of its whole record (name, modified flag, build); temp is not filled from it.
         EXPECT_EQ(s.bank("speech"), R"({"glue":{"enabled":true}})");
         EXPECT_EQ(s.bank("speech"), s.bank("music"));
         EXPECT_EQ(s.bankMeta("speech"), (BankMeta{"loud", false, "35.0800"}));
         EXPECT_EQ(s.bank("temp"), "");
         // activeBankPreset is the name in the active bank's record, here music's "loud".
         EXPECT_EQ(s.activeBankPreset(), "loud");
     }},
    {"PresetWithoutModifiedFlagCountsAsModified", R"({"banks": {"music_preset": "x"}})", nullptr,
     [](Settings& s) { EXPECT_EQ(s.bankMeta("music"), (BankMeta{"x", true, ""})); }},
    {"OlderBankInitials", R"({"banks": {"active": "S", "S": {"s": 1}, "M": {"m": 1}}})", nullptr,
     [](Settings& s) {
         // The single letters of the older form, M, S and T, map to music, speech and temp, both
         // as the active value and as bank keys.
         EXPECT_EQ(s.activeBank(), "speech");
         EXPECT_EQ(s.bank("speech"), R"({"s":1})");
         EXPECT_EQ(s.bank("music"), R"({"m":1})");
         EXPECT_EQ(s.bank("temp"), "");
     }},
    {"PresentBankNamesWinOverInitials", R"({"banks": {"temp": {"new": 1}, "T": {"old": 1}}})", nullptr,
     [](Settings& s) { EXPECT_EQ(s.bank("temp"), R"({"new":1})"); }},
    {"OlderAbBlock", R"({"ab": {"active": "B", "A": {"a": 1}}})", nullptr,
     [](Settings& s) {
         // An ab block whose active value is B selects speech, so B maps to speech and A to music.
         EXPECT_EQ(s.activeBank(), "speech");
         EXPECT_EQ(s.bank("music"), R"({"a":1})");
         EXPECT_EQ(s.bank("speech"), R"({"a":1})"); // empty after "ab", then copied from music
     }},
    {"AbIsIgnoredWhenBanksIsAnObject", R"({"banks": {"active": "temp"}, "ab": {"active": "B", "A": {"a": 1}}})",
     nullptr,
     [](Settings& s) {
         // With banks an object, the ab block is not read at all: music stays empty although ab
         // holds A.
         EXPECT_EQ(s.activeBank(), "temp");
         EXPECT_EQ(s.bank("music"), "");
     }},
    {"AbIsUsedWhenBanksIsNoObject", R"({"banks": [], "ab": {"A": {"a": 1}, "B": {"b": 1}}})", nullptr,
     [](Settings& s) {
         // A banks value that is an array counts as absent, so ab is read; having no active value,
         // it leaves music active.
         EXPECT_EQ(s.activeBank(), "music");
         EXPECT_EQ(s.bank("speech"), R"({"b":1})");
     }},
    {"ActivePresetWithoutBookkeepingMovesIntoTheActiveBank", R"({"activePreset": "p", "banks": {"active": "T"}})",
     nullptr,
     [](Settings& s) {
         // A top-level activePreset with no bank records moves into the record of the active bank,
         // temp through its letter T, as modified with no build; the other banks get nothing.
         EXPECT_EQ(s.activeBank(), "temp");
         EXPECT_EQ(s.bankMeta("temp"), (BankMeta{"p", true, ""}));
         EXPECT_EQ(s.bankMeta("music"), BankMeta{});
         EXPECT_EQ(s.activeBankPreset(), "p");
     }},
    {"ActiveBankThatNamesNoBank", R"({"activePreset": "p", "banks": {"active": "X"}})", nullptr,
     [](Settings& s) {
         // An active value that names no bank is kept as read, but no record can hold its preset,
         // so the top-level name reaches no bank and the active preset reads empty.
         EXPECT_EQ(s.activeBank(), "X");
         EXPECT_EQ(s.activeBankPreset(), "");
         EXPECT_EQ(s.bankMeta("music"), BankMeta{});
     }},
    {"BlocksOfTheRightType",
     R"({"streams": [{"id": 1, "password": "pw"}], "metadata_config": {"udp_port": 9154}, "vst": {"slot1": {}}})",
     nullptr,
     [](Settings& s) {
         // Each block is kept as the compact JSON text of the stored value, the stream password
         // included.
         EXPECT_EQ(s.streamsJson(), R"([{"id":1,"password":"pw"}])");
         EXPECT_EQ(s.metadataConfigJson(), R"({"udp_port":9154})");
         EXPECT_EQ(s.vstJson(), R"({"slot1":{}})");
     }},
    {"BlocksOfTheWrongTypeArePassedOver", R"({"streams": {"id": 1}, "metadata_config": [1], "vst": "x"})", nullptr,
     [](Settings& s) {
         // streams must be an array, metadata_config and vst objects; each one of the wrong type
         // reads as empty text.
         EXPECT_EQ(s.streamsJson(), "");
         EXPECT_EQ(s.metadataConfigJson(), "");
         EXPECT_EQ(s.vstJson(), "");
     }},
};

class SettingsLoad : public SettingsFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, GivesTheMembersAndWarnings) {
    const LoadCase& c = GetParam();
    writeText(path, c.content);
    Settings settings(path);
    c.check(settings);
    // Every warning line is counted, not just the expected one, so a case that logs an extra
    // warning fails.
    std::size_t warnings = 0;
    for (const auto& line : log.lines()) {
        if (line.priority == Poco::Message::PRIO_WARNING) ++warnings;
    }
    // A refused file logs its one warning and no "loaded" line; an accepted file logs no warning
    // and exactly one information line naming the path it loaded.
    if (c.warning) {
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING, c.warning), 1u);
        EXPECT_EQ(log.count("settings: loaded"), 0u);
    } else {
        EXPECT_EQ(warnings, 0u);
        EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION, "settings: loaded '" + path + "'"), 1u);
    }
}

// The last argument names each instance after its case, so a failure shows as, for example,
// Cases/SettingsLoad.GivesTheMembersAndWarnings/EmptyFile.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsLoad, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, AStoredFlagThatIsNoFlagIsRefusedWithAWarningAndCostsOnlyItself) {
    struct Case {
        const char* content;
        const char* warning;
        bool masterBypass;
        bool tempModified;
    };
    // Each case holds exactly one bad flag while the other stays good, so the checks show that a
    // bad flag costs only its own member and not the rest of the file.
    const Case cases[] = {
        // "no" must not start the programme in bypass.
        {R"({"masterBypass": "no", "banks": {"temp_preset": "x", "temp_modified": false}})",
         R"(settings: "masterBypass" is not a flag ("no") -- the master bypass starts off)", false, false},
        {R"({"masterBypass": "true", "banks": {"temp_preset": "x", "temp_modified": false}})",
         R"(settings: "masterBypass" is not a flag ("true") -- the master bypass starts off)", false, false},
        {R"({"masterBypass": null, "banks": {"temp_preset": "x", "temp_modified": false}})",
         R"(settings: "masterBypass" is not a flag (null) -- the master bypass starts off)", false, false},
        {R"({"masterBypass": 2, "banks": {"temp_preset": "x", "temp_modified": false}})",
         R"(settings: "masterBypass" is not a flag (2) -- the master bypass starts off)", false, false},
        // A bank's flag that is no flag counts the bank as modified, never as its unchanged preset.
        {R"({"masterBypass": true, "banks": {"temp_preset": "x", "temp_modified": "no"}})",
         R"(settings: "temp_modified" is not a flag ("no") -- the bank counts as modified)", true, true},
        {R"({"masterBypass": true, "banks": {"temp_preset": "x", "temp_modified": null}})",
         R"(settings: "temp_modified" is not a flag (null) -- the bank counts as modified)", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The fixture's capture spans the whole loop, so it is cleared to start each case's counts
        // from zero.
        log.clear();
        writeText(path, c.content);
        Settings settings(path);
        EXPECT_EQ(settings.getMasterBypass(), c.masterBypass);
        EXPECT_EQ(settings.bankMeta("temp"), (BankMeta{"x", c.tempModified, ""}));
        // Together with the count of the full text on the next line, this counts all warnings with
        // an empty fragment, showing the expected warning is the only one.
        EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING, ""), 1u);
        EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING, c.warning), 1u);
        // A bad flag is no reason to refuse the file: the load still logs its success line.
        EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION, "settings: loaded '" + path + "'"), 1u);
    }
}

TEST_F(SettingsFile, AStoredIntegerBeyond64BitsStaysHugeInTheBlocks) {
    // The JSON library would read 2^64 + 1 as 1: a stream with that id would replace output 1, a band
    // index in a bank would name band 1.
    writeText(path, R"({"streams": [{"id": 18446744073709551617, "port": 8010}],)"
                    R"( "banks": {"music": {"eq": {"bands": [{"band": 18446744073709551618, "gain_db": 3}]}}},)"
                    R"( "vst": {"slot1": {"path": "p", "params": [{"id": 18446744073709551616, "value": 1}]}}})");
    Settings settings(path);
    // 1.8e19 lies just below 2^64, about 1.845e19, so each check passes only when the id kept
    // roughly its stored size and fails if it came back as a small number.
    const auto streams = parseJson(settings.streamsJson()).extract<Poco::JSON::Array::Ptr>();
    EXPECT_GT(streams->getObject(0)->get("id").convert<double>(), 1.8e19) << settings.streamsJson();
    // The bank text is checked the same way, through the eq object's bands array, so the rule
    // holds inside banks and not only in the top-level blocks.
    const auto bands = parseJson(settings.bank("music"))
                           .extract<Object::Ptr>()
                           ->getObject("eq")
                           ->getArray("bands");
    EXPECT_GT(bands->getObject(0)->get("band").convert<double>(), 1.8e19) << settings.bank("music");
    // The vst params are checked too; their id is 2^64 exactly.
    const auto params = parseJson(settings.vstJson()).extract<Object::Ptr>()->getObject("slot1")->getArray("params");
    EXPECT_GT(params->getObject(0)->get("id").convert<double>(), 1.8e19) << settings.vstJson();
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndItsFirstSaveHasFiveMembers) {
    {
        Settings settings(path);
        // A missing file is reported as information, not as a warning, and the load goes on with
        // defaults.
        EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION,
                            "settings: '" + path + "' does not exist yet -- using defaults"),
                  1u);
        expectDefaults(settings);
        // Loading alone never creates the file; only the save that follows does.
        EXPECT_FALSE(Poco::File(path).exists());
        saveNow(settings);
    }
    // A first save writes five members: the empty stream, metadata and vst blocks are left out,
    // and banks holds only active, since no bank has text or a named record.
    const Object::Ptr root = savedFile();
    EXPECT_EQ(memberNames(root),
              (std::vector<std::string>{"activePreset", "banks", "chainOrder", "masterBypass", "presets"}));
    EXPECT_EQ(root->getValue<std::string>("activePreset"), "");
    EXPECT_EQ(memberNames(root->getObject("banks")), std::vector<std::string>{"active"});
    EXPECT_EQ(root->getObject("banks")->getValue<std::string>("active"), "music");
    EXPECT_EQ(root->getArray("chainOrder")->size(), 0u);
    EXPECT_FALSE(root->getValue<bool>("masterBypass"));
    EXPECT_EQ(root->getObject("presets")->size(), 0u);
}

// The summary counts the chainOrder entries and the presets and names the active bank's preset: 3,
// 2 and 'signature' for this file.
TEST_F(SettingsFile, LoadSummaryCountsWhatWasRead) {
    writeText(path, R"({"chainOrder": ["eq", "glue", "mbc"], "presets": {"a": {}, "b": {}},
                        "banks": {"music_preset": "signature", "music_modified": false}})");
    Settings settings(path);
    EXPECT_EQ(log.count("settings: loaded '" + path + "' (chainOrder: 3 entries, presets: 2, active: 'signature')"),
              1u);
}

TEST_F(SettingsFile, TheLoadSummaryShowsTheActivePresetsNameAsOneValidLine) {
    // The name is an operator's free text from the browser; the parser hands escapes on as raw bytes,
    // and refuses a file that is no UTF-8, so that case ends in the "not valid JSON" line instead.
    struct Case {
        const char* label;
        std::string name;   // as written into the file
        bool loads;
    };
    // Backslash escapes become control characters in the name, and raw multi-byte controls are
    // passed on as they are; only the case with bytes that are no UTF-8 fails to load.
    const Case cases[] = {
        {"carriage return and line feed", R"(Morning\r\n2026-01-01 [Error] forged)", true},
        {"C1 control NEL", "Morning\xC2\x85" "forged", true},
        {"escaped C1 control", R"(Morning\u0085forged)", true},
        {"line separator", "Morning\xE2\x80\xA8" "forged", true},
        {"all of them", R"(a\r\nb\u0085c\u2028d\u2029e\u0001forged)", true},
        {"invalid UTF-8", "Morning\xFF\xFE" "forged\xC3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        // The name is pasted into the JSON text unescaped, so the backslash sequences in it are
        // JSON escapes that the parser turns into the characters they stand for.
        writeText(path, R"({"banks": {"music_preset": ")" + c.name + R"(", "music_modified": false}})");
        Settings settings(path);
        EXPECT_EQ(log.count("settings: loaded '" + path + "'"), c.loads ? 1u : 0u);
        EXPECT_EQ(log.count("is not valid JSON"), c.loads ? 0u : 1u);
        // Every captured line is checked, warning or information, so neither the loaded summary
        // nor a refusal may split into more than one line.
        for (const auto& line : log.lines()) EXPECT_TRUE(staysOneValidLine(line.text)) << line.text;
        // The name itself is kept as it was stored.
        if (c.loads) {
            // Only the cases that load check the name; finding "forged", which comes after the
            // controls, shows the text past them was kept in memory.
            EXPECT_NE(settings.activeBankPreset().find("forged"), std::string::npos);
        }
    }
}

TEST_F(SettingsFile, AJsonComplaintThatQuotesTheFilesOwnByteStaysOneValidLine) {
    // The parser names the byte it stopped at as it is: a line break, an escape, or one byte of a character.
    const char* const contents[] = {
        "{\"a\": tru\n[2099-01-01 00:00:00] FORGED}",
        "{\"a\": tru\r}",
        "{\"a\": \xE2\x80\xA8}",
        "\x1b[31m",
    };
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        log.clear();
        writeText(path, content);
        Settings settings(path);
        // Each text fails to parse, and the warning carries the parser's own complaint after "JSON
        // Exception: "; the loop line below checks that the byte it quotes does not break the
        // line.
        EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING, "is not valid JSON (JSON Exception: "), 1u);
        for (const auto& line : log.lines()) EXPECT_TRUE(staysOneValidLine(line.text)) << line.text;
    }
}

TEST_F(SettingsFile, OlderFormsAreWrittenBackInThePresentForm) {
    // Here activePreset "speech" is a preset name, not a bank; ab with active B makes speech the
    // active bank, and unknown is a member the present form does not have.
    writeText(path, R"({"activePreset": "speech", "ab": {"active": "B", "A": {"a": 1}, "B": {"b": 2}},
                        "unknown": 1, "chainOrder": ["eq"]})");
    {
        Settings settings(path);
        saveNow(settings);
    }
    const Object::Ptr root = savedFile();
    // The unknown member is not written back, and banks replaces ab.
    EXPECT_EQ(memberNames(root),
              (std::vector<std::string>{"activePreset", "banks", "chainOrder", "masterBypass", "presets"}));
    const Object::Ptr banks = root->getObject("banks");
    // Music comes from A and speech from B; the top-level activePreset became speech's record,
    // modified and with no build, so no speech_build member is written.
    EXPECT_EQ(memberNames(banks),
              (std::vector<std::string>{"active", "music", "speech", "speech_modified", "speech_preset"}));
    EXPECT_EQ(banks->getValue<std::string>("active"), "speech");
    EXPECT_EQ(banks->getValue<std::string>("speech_preset"), "speech");
    EXPECT_TRUE(banks->getValue<bool>("speech_modified"));
    EXPECT_EQ(banks->getObject("speech")->getValue<int>("b"), 2);
    // The top-level activePreset is written again from the active bank's record.
    EXPECT_EQ(root->getValue<std::string>("activePreset"), "speech");

    // Read back, the present form gives the same state.
    Settings again(path);
    // Loading the rewritten file reads only the present form and gives the same active bank,
    // record and music text.
    EXPECT_EQ(again.activeBank(), "speech");
    EXPECT_EQ(again.bankMeta("speech"), (BankMeta{"speech", true, ""}));
    EXPECT_EQ(again.bank("music"), R"({"a":1})");
}

// ---- saving -----------------------------------------------------------------------------------------

TEST_F(SettingsFile, SaveIsSortedIndentedByTwoAndEndsWithALineFeed) {
    Settings settings(path);
    settings.setChainOrder({"glue", "eq"});
    // make-active keeps music active, which it already is; the keys are given unsorted to show
    // that the save sorts nested members too.
    settings.saveBank("music", R"({"z":1,"a":{"y":true,"b":2}})", true);
    // Naming the preset of the active bank also sets the top-level activePreset written below.
    settings.setBankMeta("music", {"loud", false, "35.0925"});
    settings.flush();
    // The exact text: two-space indent, keys sorted at every level, arrays kept in their order
    // (glue before eq), an empty object written as braces on two lines, and a final line feed.
    EXPECT_EQ(readText(path), R"({
  "activePreset": "loud",
  "banks": {
    "active": "music",
    "music": {
      "a": {
        "b": 2,
        "y": true
      },
      "z": 1
    },
    "music_build": "35.0925",
    "music_modified": false,
    "music_preset": "loud"
  },
  "chainOrder": [
    "glue",
    "eq"
  ],
  "masterBypass": false,
  "presets": {
  }
}
)");
    // The temporary copy the save writes through is gone once the save is done.
    EXPECT_FALSE(Poco::File(path + ".tmp").exists());
}

TEST_F(SettingsFile, BookkeepingIsWrittenOnlyWithAPresetName) {
    Settings settings(path);
    settings.setBankMeta("music", {"", true, "35.0925"}); // no name: nothing of it is written
    settings.setBankMeta("speech", {"talk", true, ""});   // no build: no build member
    settings.setBankMeta("temp", {"loud", false, "35.0925"});
    settings.flush();
    // The list shows the rules: a record without a name writes nothing even with a build, and a
    // bank with no text writes no member of its own.
    EXPECT_EQ(memberNames(savedFile()->getObject("banks")),
              (std::vector<std::string>{"active", "speech_modified", "speech_preset", "temp_build", "temp_modified",
                                        "temp_preset"}));
}

TEST_F(SettingsFile, ActivePresetIsWrittenFromTheActiveBanksRecord) {
    writeText(path, R"({"banks": {"active": "X", "music_preset": "m", "music_modified": false}})");
    Settings settings(path);
    // The active bank names no bank: the name is kept in memory, but the file has no bank to take it from.
    settings.setActivePreset("p", "35.0925");
    settings.flush();
    // The file's activePreset comes from the active bank's record; with active X there is none, so
    // it is written empty while active keeps X.
    EXPECT_EQ(savedFile()->getValue<std::string>("activePreset"), "");
    EXPECT_EQ(savedFile()->getObject("banks")->getValue<std::string>("active"), "X");

    // saveBank through the alias S with make-active switches the active bank to speech; the record
    // set next then supplies activePreset.
    settings.saveBank("S", "{}", true);
    settings.setBankMeta("speech", {"talk", false, ""});
    settings.flush();
    EXPECT_EQ(savedFile()->getValue<std::string>("activePreset"), "talk");
}

TEST_F(SettingsFile, UserPresetThatIsNoObjectIsLeftOutWithAWarningAndKept) {
    Settings settings(path);
    settings.saveUserPreset("good", R"({"eq":{"enabled":false}})");
    settings.saveUserPreset("array", "[1,2]");
    settings.saveUserPreset("broken", "{not json");
    settings.flush();
    const Object::Ptr presets = savedFile()->getObject("presets");
    // Only good, an object, reaches the file; array and broken are not JSON objects, and each gets
    // its own warning.
    EXPECT_EQ(memberNames(presets), std::vector<std::string>{"good"});
    EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING, "settings: user preset 'array' is not valid JSON and is NOT saved: "),
              1u);
    EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING, "settings: user preset 'broken' is not valid JSON and is NOT saved: "),
              1u);
    // In memory the refused presets stay, in the order they were saved.
    EXPECT_EQ(settings.userPreset("array"), "[1,2]");
    EXPECT_EQ(settings.userPresetNames(), (std::vector<std::string>{"good", "array", "broken"}));

    saveNow(settings); // warned again on every save
    // The count of two is one warning about array from each of the two saves.
    EXPECT_EQ(log.count("settings: user preset 'array'"), 2u);
}

TEST_F(SettingsFile, ABlockThatCannotBeWrittenKeepsItsLastGoodTextAndTheFailureIsLogged) {
    // This local capture of the same logger shadows the fixture's member, and the counts below
    // read it.
    LogLines log{"vantorel.settings"};
    Settings settings(path);
    // Never good yet: left out, and said so.
    settings.setVstJson("not json");
    settings.flush();
    // vst is left out because no good text for it was ever given.
    EXPECT_FALSE(savedFile()->has("vst"));
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "the vst block cannot be written as JSON"), 1u);

    // Three good blocks are written, and each becomes that block's last good text.
    settings.setStreamsJson(R"([{"id":1}])");
    settings.setMetadataConfigJson(R"({"udp_port":9154})");
    settings.setVstJson(R"({"scan_paths":[],"slot1":{"path":"/a.so"}})");
    settings.flush();
    Object::Ptr root = savedFile();
    EXPECT_EQ(root->getArray("streams")->size(), 1u);
    EXPECT_EQ(root->getObject("metadata_config")->getValue<int>("udp_port"), 9154);
    EXPECT_EQ(root->getObject("vst")->getObject("slot1")->getValue<std::string>("path"), "/a.so");

    // What a number JSON cannot hold turns a block into, and blocks of the wrong kind.
    log.clear();
    settings.setStreamsJson(R"({"id":1})");
    settings.setMetadataConfigJson("[]");
    // inf is no JSON number, so this vst text cannot be written as JSON.
    settings.setVstJson(R"({"scan_paths":[],"slot1":{"path":"/a.so","params":[{"id":0,"value":inf}]}})");
    settings.flush();
    settings.flush(); // a second save logs nothing new
    root = savedFile();
    // Each block in the file is its last good text: one stream, udp_port 9154, and the slot
    // without params.
    EXPECT_EQ(root->getArray("streams")->size(), 1u);
    EXPECT_EQ(root->getObject("metadata_config")->getValue<int>("udp_port"), 9154);
    EXPECT_EQ(root->getObject("vst")->getObject("slot1")->getValue<std::string>("path"), "/a.so");
    EXPECT_FALSE(root->getObject("vst")->getObject("slot1")->has("params"));
    // Each failing block logs one error over the two flushes, since the second save finds the same
    // text.
    for (const char* block : {"streams", "metadata_config", "vst"}) {
        EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, std::string("the ") + block + " block cannot be written as JSON"),
                  1u)
            << block;
    }
    EXPECT_NE(settings.vstJson().find("inf"), std::string::npos) << "stored as given";

    // A block its owner empties is left out; a good one is written again.
    settings.setStreamsJson("");
    settings.setVstJson(R"({"slot1":{}})");
    settings.flush();
    root = savedFile();
    // A block emptied by its setter is left out of the file instead of falling back to its last
    // good text.
    EXPECT_FALSE(root->has("streams"));
    EXPECT_EQ(root->getObject("vst")->getObject("slot1")->size(), 0u);
}

TEST_F(SettingsFile, BankTextThatIsNoObjectIsLeftOut) {
    Settings settings(path);
    settings.saveBank("music", "[1]", false);
    settings.saveBank("temp", R"({"t":1})", false);
    settings.flush();
    // Music's array text is not written at all, while temp's object is; no records were named, so
    // none appear.
    EXPECT_EQ(memberNames(savedFile()->getObject("banks")), (std::vector<std::string>{"active", "temp"}));
}

TEST_F(SettingsFile, FileAndItsTemporaryCopyAreReadableByTheOwnerOnly) {
    // Stale copies from a run with a permissive umask: both readable by everyone.
    const mode_t previousMask = ::umask(0);
    // With the umask cleared, both stale files are created readable and writable by everyone, as
    // the next check confirms.
    writeText(path, "{}");
    writeText(path + ".tmp", "left over");
    ::umask(previousMask);
    // The mode bits are masked with 0777 so that the file-type bits in st_mode do not enter the
    // comparison.
    struct stat info{};
    ASSERT_EQ(::stat((path + ".tmp").c_str(), &info), 0);
    ASSERT_EQ(info.st_mode & 0777, 0666u);

    Settings settings(path);
    // The stream block here holds a password, the content that makes the file's mode matter.
    settings.setStreamsJson(R"([{"password":"secret"}])");
    settings.flush();
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // After the save the file is 0600, although the stale copy at the temporary path was 0666.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SettingsFile, FailedSavesLeaveTheOldFileAndReportFalse) {
    struct Case {
        const char* name;
        std::function<std::string(TemporaryFolder&)> prepare; // returns the settings path
        const char* error;
        bool renameFails = false;
    };
    // Three ways a save fails: a plain file stands where the folder must go, the temporary copy's
    // path is a directory, or the rename over the old file fails.
    const Case cases[] = {
        {"folder below a regular file",
         [](TemporaryFolder& f) {
             writeText(f.file("plain"), "x");
             return f.file("plain") + "/config/settings.json";
         },
         "settings: cannot create directory for '"},
        {"temporary copy cannot be written",
         [](TemporaryFolder& f) {
             writeText(f.file("settings.json"), R"({"masterBypass": true})");
             Poco::File(f.file("settings.json.tmp")).createDirectories();
             return f.file("settings.json");
         },
         "settings: cannot write '"},
        {"old file cannot be replaced",
         [](TemporaryFolder& f) {
             writeText(f.file("settings.json"), R"({"masterBypass": true})");
             return f.file("settings.json");
         },
         "settings: cannot replace '", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder f;
        // Each case gets its own folder, so nothing left by one case reaches the next.
        const std::string settingsPath = c.prepare(f);
        // The first case has no old file, so only the other two compare contents after the
        // failure.
        const bool hadOldFile = Poco::File(settingsPath).exists() && Poco::File(settingsPath).isFile();
        const std::string oldContent = hadOldFile ? readText(settingsPath) : std::string();
        log.clear();
        std::vector<bool> results;
        Settings settings(settingsPath);
        // The hook pair's second member receives the result of each save.
        settings.setSaveHooksForTesting({nullptr, [&](bool written) { results.push_back(written); }});
        settings.setChainOrder({"eq"});
        RenameFails renameFails;
        // The failing calls are installed only around the flush, so the load before it uses the
        // system's own calls.
        if (c.renameFails) platform::setFileSystemCallsForTesting(&renameFails);
        settings.flush();
        // Reset right after the flush, so the checks and every later test use the system calls
        // again.
        platform::setFileSystemCallsForTesting(nullptr);
        // Exactly one save was tried, and it reported false.
        EXPECT_EQ(results, std::vector<bool>{false});
        EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, c.error), 1u);
        // The line names what is not stored (the members that differ from the file).
        EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "-- not stored yet: "), 1u);
        // chainOrder, the one member set, appears in exactly one error line, the one naming what
        // waits.
        EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "chainOrder"), 1u);
        if (hadOldFile) {
            // The old file is left byte for byte as it was.
            EXPECT_EQ(readText(settingsPath), oldContent);
        }
    }
}

// A save the disk refuses loses nothing: the state stays to be saved, so the next flush (the one before a
// restart in place, or at a stop) writes it, and until then the record of what is not stored names the
// members that differ from the file.
TEST_F(SettingsFile, AFailedSaveIsWrittenByTheNextFlushAndNamesWhatWaits) {
    writeText(path, R"({"chainOrder": ["eq"], "masterBypass": false, "streams": [{"id": 1}]})");
    // Installed first, so that it outlives the writer thread that may call it too.
    DiskFullCalls disk;
    Settings settings(path);
    // Only the flushes below write, whatever the writer thread's timing.
    settings.setRetryDelayForTesting(std::chrono::hours(1));
    std::atomic<int> failed{0};
    std::atomic<int> written{0};
    // Counters, atomic because the writer thread may call the hook as well as the flushes below.
    settings.setSaveHooksForTesting({nullptr, [&](bool ok) { ++(ok ? written : failed); }});
    // Returns the unstored items recorded for this path, or an empty list when the record names no
    // such file.
    const auto unstored = [&] {
        for (const UnstoredChanges::File& file : UnstoredChanges::instance().state().files) {
            if (file.path == path) return file.items;
        }
        return std::vector<std::string>{};
    };
    const std::string before = readText(path);
    {
        settings.setMasterBypass(true);
        settings.flush();
        // The full disk fails the write, so the file keeps its old bytes.
        EXPECT_EQ(readText(path), before);
        // The file's own members are compared as JSON: only the changed one and those the file lacked.
        EXPECT_EQ(unstored(), (std::vector<std::string>{"activePreset", "banks", "masterBypass", "presets"}));
        // At least one such line, since a second attempt may log it again.
        EXPECT_GE(log.count(Poco::Message::PRIO_ERROR, "settings: cannot write '" + path + ".tmp': "), 1u);
        EXPECT_GE(log.count(Poco::Message::PRIO_ERROR,
                            "-- not stored yet: activePreset, banks, masterBypass, presets"), 1u);

        // Nothing changed since: the flush before a restart in place still has the state to write.
        settings.flush();
        settings.setChainOrder({"glue"});
        settings.flush();
        // chainOrder now differs from the file's ["eq"] and joins the list; streams, equal to the
        // file's, never does.
        EXPECT_EQ(unstored(), (std::vector<std::string>{"activePreset", "banks", "chainOrder", "masterBypass", "presets"}));
    }
    // Each flush tried again.
    EXPECT_GE(failed.load(), 3);
    EXPECT_EQ(written.load(), 0);
    // With room again, one flush writes everything that waited: the bypass, the new chain, and the
    // streams kept from the file.
    disk.full = false;
    settings.flush();
    EXPECT_EQ(written.load(), 1);
    const Object::Ptr saved = savedFile();
    EXPECT_TRUE(saved->getValue<bool>("masterBypass"));
    EXPECT_EQ(saved->getArray("chainOrder")->getElement<std::string>(0), "glue");
    EXPECT_EQ(saved->getArray("streams")->size(), 1u);
    // A successful write clears this path's entry from the record.
    EXPECT_TRUE(unstored().empty());
    // The first success after failures is logged once, as information.
    EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION, "settings: '" + path + "' written after "), 1u);

    // Stored: nothing is left to write.
    const int failures = failed.load();
    settings.flush();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(failed.load(), failures);
}

// Written through a symbolic link to the file it leads to: the link stays, and the file it names is the one
// the next start reads.
TEST_F(SettingsFile, ALinkIsWrittenThroughToItsFile) {
    Poco::File(folder.file("elsewhere")).createDirectories();
    writeText(folder.file("elsewhere/settings.json"), R"({"masterBypass": false})");
    // A relative target is resolved against the link's own folder, so it names
    // elsewhere/settings.json beside it.
    ASSERT_EQ(::symlink("elsewhere/settings.json", path.c_str()), 0);
    {
        Settings settings(path);
        settings.setMasterBypass(true);
        settings.flush();
    }
    struct stat link {};
    // lstat looks at the link itself: a save that renamed its copy over the path would have left a
    // plain file there.
    ASSERT_EQ(::lstat(path.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_TRUE(parseObject(readText(folder.file("elsewhere/settings.json")))->getValue<bool>("masterBypass"));
    // A new load through the link reads the file that was written.
    EXPECT_TRUE(Settings(path).getMasterBypass());
}

// A link into a folder that is not there (a disk not mounted yet): the save fails like any other and is
// tried again, the folder is never made behind the link, and the link stays. The file that appears behind
// it later is the operator's, which this run never read: it is not written over, and the next start reads
// it.
TEST_F(SettingsFile, ALinkIntoAFolderNotThereIsNeverFollowedByMakingItNorWrittenOverOnceItComes) {
    const std::string later = folder.file("disk/config");
    ASSERT_EQ(::symlink((later + "/settings.json").c_str(), path.c_str()), 0);
    // Returns the reason recorded for this path, or empty text when the record names no such file.
    const auto unstored = [&] {
        for (const UnstoredChanges::File& file : UnstoredChanges::instance().state().files) {
            if (file.path == path) return file.reason;
        }
        return std::string();
    };
    {
        Settings settings(path);
        settings.setRetryDelayForTesting(std::chrono::hours(1));
        settings.setMasterBypass(true);
        // The flush fails because the folder behind the link is missing, and the next check shows
        // it was not created.
        settings.flush();
        EXPECT_FALSE(Poco::File(folder.file("disk")).exists());
        struct stat link {};
        ASSERT_EQ(::lstat(path.c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
        // The error names the temporary copy beside the link's target, so the save writes through
        // to the resolved path and not beside the link.
        EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "settings: cannot write '" + later + "/settings.json.tmp': "), 1u);
        EXPECT_FALSE(unstored().empty());

        // The disk comes, with the operator's settings on it.
        Poco::File(later).createDirectories();
        const std::string operators = R"({"chainOrder": ["eq"], "masterBypass": false})";
        writeText(later + "/settings.json", operators);
        settings.flush();
        // The file that appeared after the start keeps the operator's text; the flush refuses it
        // with an error line.
        EXPECT_EQ(readText(later + "/settings.json"), operators);
        EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "settings: '" + later +
                                                           "/settings.json' is not written: it appeared after the start"),
                  1u);
        // The record for this path now gives that reason, where a failed write earlier left one.
        EXPECT_EQ(unstored(), "it appeared after the start, which could not read it: it is not written over");
        // finish at the stop leaves the operator's file untouched as well.
        settings.finish("the stop");
        EXPECT_EQ(readText(later + "/settings.json"), operators);
    }
    // The next start reads the operator's file, where masterBypass is false.
    EXPECT_FALSE(Settings(path).getMasterBypass());
}

// The last save of a run names what it cannot write once, as lost (never as "not stored yet"), and nothing
// names it again afterwards, the destructor's flush included.
TEST_F(SettingsFile, TheLastSaveOfARunNamesWhatItLosesOnceAndNothingAfterIt) {
    writeText(path, R"({"chainOrder": ["eq"], "masterBypass": false})");
    // Makes every write fail until its full member is cleared.
    DiskFullCalls disk;
    {
        Settings settings(path);
        settings.setRetryDelayForTesting(std::chrono::hours(1));
        settings.setMasterBypass(true);
        // finish is the last save; on the full disk it fails, and the loss is logged under the
        // name given here, as "-- lost at the stop: ".
        settings.finish("the stop");
        // One copy of the record: begin and end of two copies would walk from one into the other.
        const std::vector<UnstoredChanges::File> files = UnstoredChanges::instance().state().files;
        // After the last save the record has no entry for this path: the loss was logged, not left
        // waiting.
        EXPECT_TRUE(std::none_of(files.begin(), files.end(),
                                 [&](const UnstoredChanges::File& file) { return file.path == path; }));
    }
    // One line names the loss; the destructor's flush adds none, and no line calls anything "not
    // stored yet".
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "-- lost at the stop: "), 1u);
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "masterBypass"), 1u);
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "not stored yet"), 0u);
    // The failed write leaves no temporary copy behind.
    EXPECT_FALSE(Poco::File(path + ".tmp").exists());
}

// A run that changed nothing since the file was read or last written writes nothing at its stop: on a
// disk without room that save would otherwise claim a loss where there is none. A file that went meanwhile
// is written again.
TEST_F(SettingsFile, AStopThatChangedNothingWritesNothingAndNamesNoLoss) {
    {
        Settings settings(path);
        settings.setMasterBypass(true);
        // The first run stores the bypass, so the file now matches what the second run will load.
        settings.flush();
    }
    const std::string stored = readText(path);
    {
        // The full disk is scoped to the second run only.
        DiskFullCalls disk;
        Settings settings(path);
        std::atomic<int> attempts{0};
        // The first hook is counted as an attempt, so zero means no write was even tried.
        settings.setSaveHooksForTesting({[&] { ++attempts; }, nullptr});
        // markDirty asks for a save although nothing differs from the file; finish compares and
        // writes nothing.
        settings.markDirty();
        settings.finish("the stop");
        EXPECT_EQ(attempts.load(), 0);
        EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "lost at the stop"), 0u) << "nothing changed";
    }
    EXPECT_EQ(readText(path), stored);

    {
        Settings settings(path);
        // Removing the file after the load makes the state differ from the disk, so finish writes
        // it again with the same text.
        Poco::File(path).remove();
        settings.markDirty();
        settings.finish("the stop");
    }
    EXPECT_EQ(readText(path), stored);
}

TEST_F(SettingsFile, AFileThatCannotBeLoadedIsMovedAsideBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string content; // written as the file; empty: a folder takes its place
        bool renameFails;
    };
    // Each text is refused on load; the last case also fails the rename that would move the file
    // aside.
    const Case cases[] = {
        {"one stray comma", R"({"presets": {"mine": {"eq": {"enabled": true}}},, "streams": [{"name": "a"}]})", false},
        {"an array at the top", R"([{"presets": {}}])", false},
        {"a string at the top", R"("x")", false},
        {"cannot be moved aside", R"({"presets": {},})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder f;
        const std::string path = f.file("settings.json");
        if (c.content.empty()) {
            Poco::File(path).createDirectories();
            writeText(path + "/inside", "kept");
        } else {
            writeText(path, c.content);
        }
        log.clear();
        RenameFails renameFails;
        // Installed for the load, where the moving aside happens, and removed right after it,
        // before the save.
        if (c.renameFails) platform::setFileSystemCallsForTesting(&renameFails);
        {
            Settings settings(path);
            platform::setFileSystemCallsForTesting(nullptr);
            settings.setChainOrder({"eq"});
            settings.flush();
        }
        // Copies moved aside are found by their prefix, since the rest of the name is chosen by
        // the load.
        const auto copies = entriesStartingWith(f.path(), "settings.json.bad-");
        if (c.renameFails) {
            // Nothing may be written over the only copy.
            EXPECT_TRUE(copies.empty());
            // The refused file keeps its text, so the flush did not write over it.
            EXPECT_EQ(readText(path), c.content);
            EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "settings: '" + path + "' could not be used nor moved aside ("),
                      1u);
            continue;
        }
        // Exactly one copy is made, and it holds the refused file's bytes.
        ASSERT_EQ(copies.size(), 1u);
        const std::string copy = f.file(copies[0]);
        if (c.content.empty()) {
            EXPECT_EQ(readText(copy + "/inside"), "kept");
        } else {
            EXPECT_EQ(readText(copy), c.content);
        }
        // The error names both the old path and the copy's.
        EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "settings: '" + path + "' could not be used and was moved aside to '" +
                                                           copy + "' -- starting from defaults"),
                  1u);
        // The new file holds the state of this run.
        const auto saved = Poco::JSON::Parser().parse(readText(path)).extract<Poco::JSON::Object::Ptr>();
        // The save after the move holds this run's single chain entry.
        EXPECT_EQ(saved->getArray("chainOrder")->size(), 1u);
    }
}

// An operator's file saved by an editor that writes a byte order mark is the operator's file all the same:
// it stays where it is, and the next save writes the same members without the mark.
TEST_F(SettingsFile, AFileWithAByteOrderMarkIsReadAndNeverMovedAside) {
    const std::string stored = R"({"activePreset": "mine", "chainOrder": ["eq", "glue"], "presets": {"mine": {"eq": {"enabled": true}}}})";
    writeText(path, "\xEF\xBB\xBF" + stored);
    {
        Settings settings(path);
        // The mark is passed over on load, so the members read as they would without it.
        EXPECT_EQ(settings.chainOrder(), (std::vector<std::string>{"eq", "glue"}));
        EXPECT_EQ(settings.userPresetNames(), std::vector<std::string>{"mine"});
        settings.setMasterBypass(true);
        settings.flush();
    }
    // Nothing was moved aside, and no line speaks of moving.
    EXPECT_TRUE(entriesStartingWith(folder.path(), "settings.json.bad-").empty());
    EXPECT_EQ(log.count("moved aside"), 0u);
    EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION, "settings: loaded '" + path + "'"), 1u);
    const std::string saved = readText(path);
    // The saved text begins at its opening brace: the mark is not written back.
    EXPECT_EQ(saved.rfind("{", 0), 0u) << "the save writes plain JSON";
    const Object::Ptr root = savedFile();
    EXPECT_TRUE(root->getValue<bool>("masterBypass"));
    EXPECT_EQ(root->getArray("chainOrder")->size(), 2u);
    EXPECT_TRUE(root->getObject("presets")->has("mine"));
}

// A file that holds this run's very settings behind a byte order mark is not written again by a stop that
// changed nothing: on a full disk that write would name a loss where there is none.
TEST_F(SettingsFile, AByteOrderMarkAloneIsNoChangeToWrite) {
    {
        Settings first(path);
        first.setChainOrder({"eq"});
        first.flush();
    }
    // The very text this run would write, with the mark in front.
    const std::string marked = "\xEF\xBB\xBF" + readText(path);
    writeText(path, marked);
    std::atomic<int> saves{0};
    {
        Settings settings(path);
        settings.setSaveHooksForTesting({nullptr, [&](bool) { ++saves; }});
        // Past the mark, finish finds no difference, so no save result reaches the hook.
        settings.finish("the stop");
    }
    EXPECT_EQ(saves.load(), 0);
    // The marked file stays byte for byte as it was.
    EXPECT_EQ(readText(path), marked);
    EXPECT_EQ(log.count("lost at"), 0u);
}

TEST_F(SettingsFile, FlushWithNothingPendingWritesNothing) {
    std::atomic<int> saves{0};
    Settings settings(path);
    settings.setSaveHooksForTesting({nullptr, [&](bool) { ++saves; }});
    settings.flush();
    settings.setMasterBypass(false); // already false: no change
    settings.flush();
    // Neither flush saves, so a store that never changed never creates its file.
    EXPECT_EQ(saves.load(), 0);
    EXPECT_FALSE(Poco::File(path).exists());
}

// ---- banks and presets ------------------------------------------------------------------------------

TEST(CanonicalBankName, MapsTheAliasesCaseSensitively) {
    // The aliases are the single capitals plus "mus" and "sp"; anything else, lowercase "m",
    // "Music", "tmp" or empty, comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"music", "music"}, {"M", "music"},   {"mus", "music"}, {"speech", "speech"}, {"S", "speech"},
        {"sp", "speech"},   {"temp", "temp"}, {"T", "temp"},    {"m", "m"},           {"Music", "Music"},
        {"", ""},           {"tmp", "tmp"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(canonicalBankName(given), expected) << given;
}

class SettingsBanks : public SettingsFile {
protected:
    // Made in SetUp for each test; a test that needs a file first reassigns it.
    std::unique_ptr<Settings> settings;

    void SetUp() override { settings = std::make_unique<Settings>(path); }
    void TearDown() override { settings.reset(); }

    // True when the operation asked for a save (observed by a flush that writes).
    bool savesLater(const std::function<void()>& operation) {
        settings->flush(); // what earlier steps left pending is not this operation's save
        std::atomic<int> writes{0};
        // The hook counts only the saves of this operation's flush.
        settings->setSaveHooksForTesting({nullptr, [&](bool) { ++writes; }});
        operation();
        settings->flush();
        // Empty hooks again, since the counter is local to this call and must not be used after it
        // returns.
        settings->setSaveHooksForTesting({});
        return writes > 0;
    }
};

TEST_F(SettingsBanks, BankAcceptsAliasesAndNothingElse) {
    settings->saveBank("music", R"({"m":1})", false);
    EXPECT_EQ(settings->bank("M"), R"({"m":1})");
    EXPECT_EQ(settings->bank("mus"), R"({"m":1})");
    // Lowercase "m" is no alias, so it reads as no bank.
    EXPECT_EQ(settings->bank("m"), "");
    // An unknown bank is refused: false is returned, no save is asked for, and the active bank
    // stays music.
    EXPECT_FALSE(savesLater([&] { EXPECT_FALSE(settings->saveBank("x", "{}", true)); }));
    EXPECT_EQ(settings->activeBank(), "music");
}

TEST_F(SettingsBanks, SaveBankMakeActiveFollowsThatBanksPreset) {
    // Setting speech's record while music is active leaves the active preset empty.
    settings->setBankMeta("speech", {"talk", true, "35.0925"});
    EXPECT_EQ(settings->activeBankPreset(), "");
    EXPECT_TRUE(savesLater([&] { EXPECT_TRUE(settings->saveBank("S", R"({"s":1})", true)); }));
    EXPECT_EQ(settings->activeBank(), "speech");
    EXPECT_EQ(settings->activeBankPreset(), "talk");
    EXPECT_EQ(settings->bank("speech"), R"({"s":1})");
    EXPECT_EQ(settings->bankMeta("sp"), (BankMeta{"talk", true, "35.0925"})); // saveBank keeps the record

    // Without make-active the active bank stays.
    settings->saveBank("T", "{}", false);
    EXPECT_EQ(settings->activeBank(), "speech");
}

TEST_F(SettingsBanks, SetActivePresetAndBankMeta) {
    // setActivePreset writes the active bank's record: the name, unmodified, and the given build.
    EXPECT_TRUE(settings->setActivePreset("signature", kVersion));
    EXPECT_EQ(settings->bankMeta("music"), (BankMeta{"signature", false, kVersion}));
    EXPECT_EQ(settings->activeBankPreset(), "signature");

    // A record for another bank leaves the active preset alone; one for the active bank moves it.
    EXPECT_TRUE(settings->setBankMeta("T", {"loud", true, ""}));
    EXPECT_EQ(settings->activeBankPreset(), "signature");
    EXPECT_TRUE(settings->setBankMeta("mus", {"classic", true, "35.0800"}));
    EXPECT_EQ(settings->activeBankPreset(), "classic");
    // A record for an unknown bank is refused with no save, and reading that bank gives the empty
    // record.
    EXPECT_FALSE(savesLater([&] { EXPECT_FALSE(settings->setBankMeta("x", {"a", false, ""})); }));
    EXPECT_EQ(settings->bankMeta("x"), BankMeta{});
}

TEST_F(SettingsBanks, SetActivePresetWhileTheActiveBankNamesNoBank) {
    writeText(path, R"({"banks": {"active": "X", "music_preset": "m", "music_modified": false}})");
    // Reassigns the fixture's store so that it loads the file written just above.
    settings = std::make_unique<Settings>(path);
    // Returns true although the active bank X holds no record, so music keeps "m" and the active
    // preset stays empty.
    EXPECT_TRUE(settings->setActivePreset("p", "b"));
    EXPECT_EQ(settings->bankMeta("music"), (BankMeta{"m", false, ""}));
    EXPECT_EQ(settings->bankMeta("speech"), BankMeta{}); // no music bank text, so nothing was copied
    EXPECT_EQ(settings->activeBankPreset(), "");
    // With no record for the active bank there is nothing to mark.
    EXPECT_FALSE(settings->markActiveBankModified());
}

TEST_F(SettingsBanks, MarkActiveBankModifiedChangesTheFlagOnce) {
    settings->setActivePreset("signature", kVersion);
    // The first call turns the flag on and asks for a save; the second finds it already on and
    // does neither.
    EXPECT_TRUE(savesLater([&] { EXPECT_TRUE(settings->markActiveBankModified()); }));
    EXPECT_TRUE(settings->bankMeta("music").modified);
    EXPECT_FALSE(savesLater([&] { EXPECT_FALSE(settings->markActiveBankModified()); }));
}

TEST_F(SettingsBanks, FactoryPresetsOfOtherBuildsAreMarkedModifiedOnce) {
    // Names classic and loud as the factory presets for this test.
    const auto isFactory = [](const std::string& name) { return name == "classic" || name == "loud"; };
    struct Case {
        const char* what;
        BankMeta meta;
        bool marked;
    };
    // Only an unmodified factory preset whose build differs from kVersion, an empty build
    // included, is marked.
    const Case cases[] = {
        {"factory preset of another build", {"classic", false, "34.0001"}, true},
        {"factory preset without a build", {"loud", false, ""}, true},
        {"factory preset of this build", {"classic", false, kVersion}, false},
        {"already modified", {"classic", true, "34.0001"}, false},
        {"user preset of another build", {"mine", false, "34.0001"}, false},
        {"no preset", {"", false, "34.0001"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh store per case; setBankMeta below replaces whatever speech record an earlier
        // case saved.
        settings = std::make_unique<Settings>(path);
        settings->setBankMeta("speech", c.meta);
        std::size_t marked = 0;
        // savesLater is true only when a bank was marked, and the count returned is then 1,
        // otherwise 0.
        EXPECT_EQ(savesLater([&] { marked = settings->markFactoryBanksOfOtherBuilds(isFactory, kVersion); }),
                  c.marked);
        EXPECT_EQ(marked, c.marked ? 1u : 0u);
        // The expected record is the given one with modified turned on when it was marked.
        BankMeta want = c.meta;
        want.modified = c.meta.modified || c.marked;
        EXPECT_EQ(settings->bankMeta("speech"), want);
        // The other banks, holding no preset, stay as they are; a second pass finds nothing more.
        EXPECT_EQ(settings->bankMeta("music"), BankMeta{});
        EXPECT_EQ(settings->markFactoryBanksOfOtherBuilds(isFactory, kVersion), 0u);
    }
}

TEST_F(SettingsBanks, SavingAnExistingUserPresetMarksTheBanksThatHoldIt) {
    settings->saveUserPreset("a", R"({"x":1})");
    settings->saveUserPreset("mine", R"({"x":2})");
    settings->saveUserPreset("b", R"({"x":3})");
    settings->setBankMeta("music", {"mine", false, kVersion});
    settings->setBankMeta("speech", {"other", false, ""});
    settings->setBankMeta("temp", {"mine", false, ""});

    // Replacing "mine" keeps its place in the list and marks as modified every bank whose record
    // names it: music and temp, not speech.
    EXPECT_TRUE(settings->saveUserPreset("mine", R"({"x":4})"));
    EXPECT_EQ(settings->userPresetNames(), (std::vector<std::string>{"a", "mine", "b"}));
    EXPECT_EQ(settings->userPreset("mine"), R"({"x":4})");
    EXPECT_TRUE(settings->bankMeta("music").modified);
    EXPECT_FALSE(settings->bankMeta("speech").modified);
    EXPECT_TRUE(settings->bankMeta("temp").modified);

    EXPECT_TRUE(settings->saveUserPreset("new", "{}"));
    EXPECT_EQ(settings->userPresetNames(), (std::vector<std::string>{"a", "mine", "b", "new"}));
    // An empty name is refused without a save.
    EXPECT_FALSE(savesLater([&] { EXPECT_FALSE(settings->saveUserPreset("", "{}")); }));
    EXPECT_EQ(settings->userPreset("Mine"), ""); // names compare byte for byte
}

TEST_F(SettingsBanks, DeletingAUserPresetClearsTheBanksThatHoldIt) {
    settings->saveUserPreset("a", "{}");
    settings->saveUserPreset("mine", "{}");
    settings->saveUserPreset("c", "{}");
    // Music is active, so this makes "mine" music's record.
    settings->setActivePreset("mine", kVersion);
    settings->setBankMeta("temp", {"mine", true, ""});
    settings->setBankMeta("speech", {"a", true, ""});

    // Deleting empties every record naming the preset, music's and temp's, so the active preset
    // reads empty; speech, naming a, keeps its record.
    EXPECT_TRUE(settings->deleteUserPreset("mine"));
    EXPECT_EQ(settings->userPresetNames(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(settings->bankMeta("music"), BankMeta{});
    EXPECT_EQ(settings->bankMeta("temp"), BankMeta{});
    EXPECT_EQ(settings->bankMeta("speech"), (BankMeta{"a", true, ""}));
    EXPECT_EQ(settings->activeBankPreset(), "");
    // A second delete finds nothing: false and no save.
    EXPECT_FALSE(savesLater([&] { EXPECT_FALSE(settings->deleteUserPreset("mine")); }));

    // The presets after a deleted one are still found by name and replaced in place; a name saved
    // again after its deletion goes to the end.
    settings->saveUserPreset("d", R"({"d":1})");
    // After a deletion, c keeps its place and d follows it, while a, saved again, goes to the end.
    EXPECT_TRUE(settings->deleteUserPreset("a"));
    EXPECT_EQ(settings->userPreset("c"), "{}");
    EXPECT_EQ(settings->userPreset("d"), R"({"d":1})");
    EXPECT_EQ(settings->userPreset("a"), "");
    settings->saveUserPreset("c", R"({"c":2})");
    settings->saveUserPreset("a", R"({"a":3})");
    EXPECT_EQ(settings->userPresetNames(), (std::vector<std::string>{"c", "d", "a"}));
    EXPECT_EQ(settings->userPreset("c"), R"({"c":2})");
    EXPECT_EQ(settings->userPreset("a"), R"({"a":3})");
    // Destroying the store writes what is pending, so the reload sees the last saves.
    settings.reset();
    Settings reloaded(path);
    EXPECT_EQ(reloaded.userPreset("d"), R"({"d":1})");
    EXPECT_EQ(reloaded.userPreset("a"), R"({"a":3})");
}

TEST_F(SettingsBanks, MasterBypassSavesOnlyOnAChange) {
    // False is already the bypass value, so there is nothing to save.
    EXPECT_FALSE(savesLater([&] { settings->setMasterBypass(false); }));
    EXPECT_TRUE(savesLater([&] { settings->setMasterBypass(true); }));
    EXPECT_TRUE(settings->getMasterBypass());
    EXPECT_FALSE(savesLater([&] { settings->setMasterBypass(true); }));
}

TEST_F(SettingsBanks, EveryChangingOperationSavesLater) {
    // Each operation changes something from the state left by the ones before; for example,
    // setActivePreset names p in music's record and saveBank gives temp its text.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"setChainOrder", [&] { EXPECT_TRUE(settings->setChainOrder({"eq"})); }},
        {"setStreamsJson", [&] { EXPECT_TRUE(settings->setStreamsJson("[]")); }},
        {"setMetadataConfigJson", [&] { EXPECT_TRUE(settings->setMetadataConfigJson("{}")); }},
        {"setVstJson", [&] { EXPECT_TRUE(settings->setVstJson("{}")); }},
        {"saveUserPreset", [&] { EXPECT_TRUE(settings->saveUserPreset("p", "{}")); }},
        {"setActivePreset", [&] { EXPECT_TRUE(settings->setActivePreset("p", "")); }},
        {"saveBank", [&] { EXPECT_TRUE(settings->saveBank("temp", "{}", false)); }},
    };
    for (const auto& [name, operation] : operations) EXPECT_TRUE(savesLater(operation)) << name;
    EXPECT_EQ(settings->chainOrder(), std::vector<std::string>{"eq"});
    EXPECT_EQ(settings->streamsJson(), "[]");
    EXPECT_EQ(settings->metadataConfigJson(), "{}");
}

TEST_F(SettingsBanks, ExportHoldsExactlyTheParsablePresets) {
    // With no presets the export still has its four members, sorted, and no final line feed.
    EXPECT_EQ(settings->exportPresets(), R"({
  "app": "Quillbrook Vantorel",
  "presets": {
  },
  "type": "quillbrook-vantorel-presets",
  "version": 1
})");

    settings->saveUserPreset("zeta", R"({"eq":{"enabled":true,"bands":[{"band":0}]}})");
    // The array text is no object, so it is left out of the export but kept in memory.
    settings->saveUserPreset("array", "[1]");
    settings->saveUserPreset("alpha", "{}");
    const std::string exported = settings->exportPresets();
    // The export ends at its closing brace, unlike a save, which adds a line feed.
    EXPECT_EQ(exported.back(), '}');
    const Object::Ptr root = parseObject(exported);
    EXPECT_EQ(memberNames(root), (std::vector<std::string>{"app", "presets", "type", "version"}));
    EXPECT_EQ(root->getValue<std::string>("app"), "Quillbrook Vantorel");
    EXPECT_EQ(root->getValue<std::string>("type"), "quillbrook-vantorel-presets");
    EXPECT_EQ(root->getValue<int>("version"), 1);
    EXPECT_EQ(memberNames(root->getObject("presets")), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_TRUE(root->getObject("presets")->getObject("zeta")->getObject("eq")->getValue<bool>("enabled"));
    EXPECT_EQ(settings->userPreset("array"), "[1]");
}

// ---- snapshot capture (taken by flush on the calling thread, so without waiting) --------------------

TEST_F(SettingsFile, SnapshotGoesIntoTheActiveBankOnly) {
    Settings settings(path);
    // Music gets a record first, then saveBank with make-active makes speech the active bank.
    settings.setActivePreset("signature", kVersion);
    settings.saveBank("speech", R"({"s":1})", true);
    int calls = 0;
    settings.setSnapshotProvider([&] {
        ++calls;
        return std::string(R"({"chain":["eq"],"eq":{"enabled":true}})");
    });
    settings.requestSnapshot();
    // flush takes the requested snapshot on this thread, so the provider has run once it returns.
    settings.flush();
    EXPECT_EQ(calls, 1);
    // The snapshot replaces the text of speech, the active bank, and leaves music's empty text and
    // its record alone.
    EXPECT_EQ(settings.bank("speech"), R"({"chain":["eq"],"eq":{"enabled":true}})");
    EXPECT_EQ(settings.bank("music"), "");
    EXPECT_EQ(settings.bankMeta("music"), (BankMeta{"signature", false, kVersion})); // bookkeeping untouched
    EXPECT_TRUE(savedFile()->getObject("banks")->getObject("speech")->has("chain"));

    // No request pending: a flush takes no snapshot.
    settings.markDirty();
    // markDirty makes the flush write, yet with no request pending the provider is not called.
    settings.flush();
    EXPECT_EQ(calls, 1);
}

TEST_F(SettingsFile, FailedOrMissingSnapshotsCostTheSnapshotOnly) {
    struct Case {
        const char* name;
        std::function<Settings::SnapshotProvider()> provider;
        const char* warning;
    };
    // No provider and an empty result are silent; a thrown exception is logged as a warning, with
    // what() for a standard one.
    const Case cases[] = {
        {"no provider", [] { return Settings::SnapshotProvider{}; }, nullptr},
        {"empty text", [] { return Settings::SnapshotProvider([] { return std::string(); }); }, nullptr},
        {"standard exception",
         [] { return Settings::SnapshotProvider([]() -> std::string { throw std::runtime_error("engine gone"); }); },
         "settings: bank snapshot failed: engine gone"},
        {"anything else", [] { return Settings::SnapshotProvider([]() -> std::string { throw 42; }); },
         "settings: bank snapshot failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder f;
        log.clear();
        Settings settings(f.file("settings.json"));
        // Music is active, so a snapshot would replace this text; its surviving shows a failed or
        // empty one does not.
        settings.saveBank("music", R"({"old":1})", false);
        settings.setChainOrder({"glue"});
        settings.setSnapshotProvider(c.provider());
        settings.requestSnapshot();
        settings.flush();
        EXPECT_EQ(settings.bank("music"), R"({"old":1})");
        const Object::Ptr root = parseObject(readText(f.file("settings.json")));
        // The rest of the save goes ahead: the chain set before is written.
        EXPECT_EQ(root->getArray("chainOrder")->getElement<std::string>(0), "glue");
        EXPECT_EQ(root->getObject("banks")->getObject("music")->getValue<int>("old"), 1);
        EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING, "settings: bank snapshot failed"), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

TEST_F(SettingsFile, SnapshotForAnActiveBankThatNamesNoBankIsStoredNowhere) {
    writeText(path, R"({"banks": {"active": "X", "temp": {"t": 1}}})");
    Settings settings(path);
    settings.setSnapshotProvider([] { return std::string(R"({"new":1})"); });
    settings.requestSnapshot();
    settings.flush();
    for (const char* bank : {"music", "speech"}) EXPECT_EQ(settings.bank(bank), "") << bank;
    EXPECT_EQ(settings.bank("temp"), R"({"t":1})");
    // The save still happens, although the snapshot had no bank to go into.
    EXPECT_TRUE(Poco::File(path).exists());
}

TEST_F(SettingsFile, ClearedProviderCapturesNothing) {
    Settings settings(path);
    int calls = 0;
    settings.setSnapshotProvider([&] {
        ++calls;
        return std::string("{}");
    });
    // An empty provider clears the earlier one, so the request finds nothing to call.
    settings.setSnapshotProvider({});
    settings.requestSnapshot();
    settings.flush();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(settings.bank("music"), "");
}

// The writer thread took a change and a snapshot request and is still taking the snapshot (a busy engine)
// when a flush comes: the flush returns only once that save is on disk, since the change was made before it.
TEST_F(SettingsFile, FlushReturnsOnlyOnceASaveTheWriterBeganIsOnDisk) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    Settings settings(path);
    // The provider holds the writer thread inside the snapshot until the test sets release.
    settings.setSnapshotProvider([&] {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        // Bounded: a flush that never lets the test release it must not hang the writer for good.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return std::string(R"({"eq":{"enabled":true}})");
    });
    // The change and the request give the writer thread a save to begin with the snapshot.
    settings.setChainOrder({"eq", "glue"});
    settings.requestSnapshot();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until the writer is inside the provider, so the flush below overlaps a save
        // already begun.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }))
            << "the writer never took the snapshot";
        // release is set under the lock and notified after it, so the provider's wait cannot miss
        // it.
        release = true;
    }
    changed.notify_all();
    settings.flush();
    ASSERT_TRUE(Poco::File(path).exists()) << "flush returned before the writer's save reached the disk";
    const Object::Ptr root = savedFile();
    EXPECT_EQ(root->getArray("chainOrder")->size(), 2u);
    // The file holds both the chain set before and the snapshot the writer put into music, the
    // active bank.
    EXPECT_TRUE(root->getObject("banks")->getObject("music")->getObject("eq")->getValue<bool>("enabled"));
}

TEST_F(SettingsFile, DestructionWritesWhatIsPending) {
    {
        Settings settings(path);
        // No flush here: the destructor alone writes the change.
        settings.setChainOrder({"eq", "glue"});
    }
    EXPECT_EQ(savedFile()->getArray("chainOrder")->size(), 2u);
}

} // namespace

} // namespace settings_test
} // namespace
