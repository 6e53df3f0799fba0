// What a file's own bytes say about loading it, read without loading it: the ELF header's class, byte
// order, processor and type, and the global symbols of its dynamic symbol table, on headers written here,
// the tests' own libraries and Debian's plug-ins.
#include "platform/libraries/LibraryFile.h"

#include "support/ElfHeader.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
namespace library_file_test {
using vantorel::platform::checkLibraryFile;
using vantorel::platform::definesDynamicSymbol;
using Verdict = vantorel::platform::LibraryFileCheck::Verdict;
namespace fs = std::filesystem;

namespace {

const std::string kLibraries = VANTOREL_TEST_LIBRARY_DIR;

using vantorel::test::elfHeader;
constexpr unsigned kExecutable = vantorel::test::kElfExecutable;
constexpr unsigned kShared = vantorel::test::kElfShared;
constexpr unsigned kRelocatable = vantorel::test::kElfRelocatable;
constexpr unsigned kX86 = vantorel::test::kElfMachine386;
constexpr unsigned kArm = vantorel::test::kElfMachineArm;
constexpr unsigned kX8664 = vantorel::test::kElfMachineX8664;
constexpr unsigned kAarch64 = vantorel::test::kElfMachineAarch64;

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

} // namespace

TEST(LibraryFile, TheHeaderTellsASharedLibraryOfThisMachineFromEverythingElse) {
    vantorel::test::TemporaryFolder folder;
    const std::string plain = kLibraries + "/libvantorel_test_plain.so";
    ASSERT_TRUE(fs::exists(plain)) << plain;
    ::mkfifo(folder.file("pipe.so").c_str(), 0600);
    fs::create_directory(folder.file("folder.so"));
    struct Case {
        std::string name;
        std::string bytes;  // written to a file of that name, unless the name is a path already there
        Verdict verdict;
    };
    const Case cases[] = {
        {"x86-64 shared", elfHeader(2, 1, kShared, kX8664), Verdict::SharedLibrary},
        {"x86-64 executable", elfHeader(2, 1, kExecutable, kX8664), Verdict::NotShared},
        {"x86-64 object file", elfHeader(2, 1, kRelocatable, kX8664), Verdict::NotShared},
        {"aarch64 shared", elfHeader(2, 1, kShared, kAarch64), Verdict::OtherMachine},
        {"32-bit x86 shared", elfHeader(1, 1, kShared, kX86), Verdict::OtherMachine},
        {"32-bit arm shared", elfHeader(1, 1, kShared, kArm), Verdict::OtherMachine},
        {"x86-64 in big-endian order", elfHeader(2, 2, kShared, kX8664), Verdict::OtherMachine},
        {"no class", elfHeader(0, 1, kShared, kX8664), Verdict::NotElf},
        {"no byte order", elfHeader(2, 0, kShared, kX8664), Verdict::NotElf},
        {"cut inside the machine field", elfHeader(2, 1, kShared, kX8664).substr(0, 19), Verdict::NotElf},
        {"text", "this is text\n", Verdict::NotElf},
        {"empty", "", Verdict::NotElf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(folder.file(c.name), c.bytes);
        EXPECT_EQ(checkLibraryFile(folder.file(c.name)).verdict, c.verdict);
    }
    EXPECT_EQ(checkLibraryFile(plain).verdict, Verdict::SharedLibrary);
    // Never opened for reading: a pipe without a writer would hold the reader.
    EXPECT_EQ(checkLibraryFile(folder.file("pipe.so")).verdict, Verdict::NotElf);
    EXPECT_EQ(checkLibraryFile(folder.file("folder.so")).verdict, Verdict::NotElf);
    EXPECT_EQ(checkLibraryFile(folder.file("missing.so")).verdict, Verdict::Unreadable);
    EXPECT_NE(checkLibraryFile(folder.file("missing.so")).error, "");
}


// With the rights of an ordinary user (root reads everything), a library without read permission for it.
TEST(LibraryFile, AFileThatCannotBeReadSaysWhy) {
    vantorel::test::TemporaryFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string locked = folder.file("locked.so");
    fs::copy_file(kLibraries + "/libvantorel_test_plain.so", locked);
    ASSERT_EQ(::chmod(locked.c_str(), 0200), 0);
    const int previousGroup = ::setfsgid(65534);
    const int previousUser = ::setfsuid(65534);
    const vantorel::platform::LibraryFileCheck check = checkLibraryFile(locked);
    const auto symbols = definesDynamicSymbol(locked, {"vantorel_test_answer"});
    ::setfsuid(previousUser);
    ::setfsgid(previousGroup);
    EXPECT_EQ(check.verdict, Verdict::Unreadable);
    EXPECT_NE(check.error.find("Permission denied"), std::string::npos) << check.error;
    EXPECT_FALSE(symbols.has_value()) << "a file that cannot be read does not tell";
}

TEST(LibraryFile, OnlyDefinedVisibleSymbolsOfTheDynamicTableCount) {
    const std::string plain = kLibraries + "/libvantorel_test_plain.so";
    struct Case {
        std::vector<std::string_view> names;
        bool defined;
    };
    const Case cases[] = {
        {{"vantorel_test_answer"}, true},            // a function
        {{"vantorel_test_counter"}, true},           // data
        {{"no_such_symbol", "vantorel_test_answer"}, true},
        {{"vantorel_test_hidden"}, false},           // not exported
        {{"__cxa_finalize"}, false},                 // only referred to: another library defines it
        {{"vantorel_test_answe"}, false},            // a name is compared whole
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.empty() ? std::string("(none)") : std::string(c.names.front()));
        const auto defined = definesDynamicSymbol(plain, c.names);
        ASSERT_TRUE(defined.has_value());
        EXPECT_EQ(*defined, c.defined);
    }
}

TEST(LibraryFile, TheEntryPointsOfTheTestPluginsAndDebiansPluginsAreSeenWithoutLoadingThem) {
    const std::vector<std::string_view> entries = {"VSTPluginMain", "main"};
    struct Case {
        std::string path;
        bool defined;
    };
    const Case cases[] = {
        {kLibraries + "/libvantorel_test_vst_vstpluginmain.so", true},
        {kLibraries + "/libvantorel_test_vst_main.so", true},
        {kLibraries + "/libvantorel_test_vst_both.so", true},
        {kLibraries + "/libvantorel_test_vst_no_entry.so", false},
        // This one aborts the process when loaded: the test living on is the proof that it was not.
        {kLibraries + "/libvantorel_test_vst_abort_on_load.so", true},
        {"/usr/lib/vst/3BandEQ-vst.so", true},
        {"/usr/lib/vst3/ZamComp.vst3/Contents/x86_64-linux/ZamComp.so", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(fs::exists(c.path)) << "missing (scripts/bootstrap installs dpf-plugins-vst and zam-plugins)";
        EXPECT_EQ(checkLibraryFile(c.path).verdict, Verdict::SharedLibrary);
        const auto defined = definesDynamicSymbol(c.path, entries);
        ASSERT_TRUE(defined.has_value());
        EXPECT_EQ(*defined, c.defined);
    }
}

// A file whose section headers are gone or lie beyond its end does not tell; nothing is read past it.
TEST(LibraryFile, AFileWhoseTablesCannotBeFoundDoesNotTell) {
    vantorel::test::TemporaryFolder folder;
    const std::string library = bytesOf(kLibraries + "/libvantorel_test_vst_no_entry.so");
    ASSERT_GT(library.size(), 4096u);

    std::string noSections = library;
    for (std::size_t i = 0x28; i < 0x30; ++i) noSections[i] = 0;  // e_shoff
    write(folder.file("no-sections.so"), noSections);
    write(folder.file("cut.so"), library.substr(0, 4096));
    std::string hugeCount = library;
    hugeCount[0x3C] = '\xff';  // e_shnum: 65535 sections, far past the file's end
    hugeCount[0x3D] = '\xff';
    write(folder.file("huge-count.so"), hugeCount);
    write(folder.file("header-only.so"), elfHeader(2, 1, kShared, kX8664));

    for (const char* name : {"no-sections.so", "cut.so", "huge-count.so", "header-only.so"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(definesDynamicSymbol(folder.file(name), {"VSTPluginMain", "main"}).has_value());
    }
    EXPECT_FALSE(definesDynamicSymbol(folder.file("missing.so"), {"main"}).has_value());
}

} // namespace library_file_test
} // namespace
