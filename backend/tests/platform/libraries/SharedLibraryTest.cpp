// Libraries opened at run time: symbols found by name, the loader's own reason when a library cannot be
// opened (absent, not a library, a dependency missing), closing and keeping a library loaded, and private
// copies in memory.
#include "platform/libraries/SharedLibrary.h"

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace shared_library_test {
using vantorel::platform::SharedLibrary;

namespace {

const std::string kLibraries = VANTOREL_TEST_LIBRARY_DIR;
const std::string kPlain = kLibraries + "/libvantorel_test_plain.so";

// How many open descriptors of this process are memory files named `name` (private copies).
std::size_t memoryFilesNamed(const std::string& name) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        count += !error && target.rfind("/memfd:" + name + " ", 0) == 0;
    }
    return count;
}

// Whether the loader still holds the library, asked without opening it again.
bool stillLoaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

} // namespace

TEST(SharedLibrary, FindsExportedFunctionsAndDataByNameAndNothingElse) {
    SharedLibrary library(kPlain);
    ASSERT_TRUE(library.isOpen()) << library.loaderError();
    EXPECT_EQ(library.loaderError(), "");
    EXPECT_EQ(library.fileName(), kPlain);

    auto answer = library.function<int (*)()>("vantorel_test_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    auto* counter = static_cast<int*>(library.symbol("vantorel_test_counter"));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, 7);

    EXPECT_EQ(library.symbol("vantorel_test_hidden"), nullptr) << "not exported";
    EXPECT_EQ(library.symbol("no_such_symbol"), nullptr);
    EXPECT_EQ(library.symbol(nullptr), nullptr);
    // A missing symbol leaves no stale reason behind for the next loader call on this thread.
    EXPECT_EQ(::dlerror(), nullptr);
}

TEST(SharedLibrary, ABareNameIsFoundOnTheLoadersSearchPath) {
    // The C library's maths part is on every machine, by its run-time name.
    SharedLibrary library("libm.so.6");
    ASSERT_TRUE(library.isOpen()) << library.loaderError();
    auto cosine = library.function<double (*)(double)>("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibrary, AFailedOpenKeepsTheLoadersReason) {
    vantorel::test::TemporaryFolder folder;
    const std::string notALibrary = folder.file("notes.so");
    std::ofstream(notALibrary) << "this is text, not a shared library\n";

    struct Case {
        const char* what;
        std::string fileName;
        std::string reasonNames;   // the file the loader's text names
        std::string reasonSays;    // part of the loader's text
    };
    const Case cases[] = {
        {"absent path", folder.file("absent.so"), folder.file("absent.so"), "No such file or directory"},
        {"absent bare name", "libvantorel-absent.so.0", "libvantorel-absent.so.0", "No such file or directory"},
        {"a dependency the loader cannot find", kLibraries + "/libvantorel_test_needs_unreachable.so",
         "libvantorel_test_unreachable.so", "No such file or directory"},
        {"not a library", notALibrary, notALibrary, ""},
        // Never the running program, which the loader would open for an empty name.
        {"no name", "", "no file name given", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedLibrary library(c.fileName);
        EXPECT_FALSE(library.isOpen());
        EXPECT_NE(library.loaderError().find(c.reasonNames), std::string::npos) << library.loaderError();
        EXPECT_NE(library.loaderError().find(c.reasonSays), std::string::npos) << library.loaderError();
        EXPECT_EQ(library.symbol("vantorel_test_answer"), nullptr);
        EXPECT_EQ(library.symbol("main"), nullptr);
        library.close(); // harmless when nothing is open
    }
    // The file that is not a library is refused for what it is, not as missing.
    EXPECT_EQ(SharedLibrary(notALibrary).loaderError().find("No such file"), std::string::npos);
}

TEST(SharedLibrary, ClosesOnCloseAndDestructionUnlessKeptLoaded) {
    ASSERT_FALSE(stillLoaded(kPlain));
    {
        SharedLibrary library(kPlain);
        ASSERT_TRUE(library.isOpen());
        EXPECT_TRUE(stillLoaded(kPlain));
        library.close();
        EXPECT_FALSE(library.isOpen());
        EXPECT_FALSE(stillLoaded(kPlain));
        EXPECT_EQ(library.symbol("vantorel_test_answer"), nullptr);
    }
    {
        SharedLibrary library(kPlain);
        ASSERT_TRUE(library.isOpen());
    }
    EXPECT_FALSE(stillLoaded(kPlain)) << "destruction closes";

    // A copy of its own, so that the library kept here stays out of the other cases' way.
    vantorel::test::TemporaryFolder folder;
    const std::string kept = folder.file("libkept.so");
    std::ofstream(kept, std::ios::binary) << std::ifstream(kPlain, std::ios::binary).rdbuf();
    {
        SharedLibrary library(kept);
        ASSERT_TRUE(library.isOpen()) << library.loaderError();
        library.keepLoaded();
    }
    EXPECT_TRUE(stillLoaded(kept)) << "kept for the life of the process";
}

TEST(SharedLibrary, MovingHandsTheOpenLibraryOverAndClosesWhatItReplaces) {
    SharedLibrary first(kPlain);
    ASSERT_TRUE(first.isOpen());
    SharedLibrary second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    ASSERT_TRUE(second.isOpen());
    EXPECT_EQ(second.function<int (*)()>("vantorel_test_answer")(), 42);

    // Assigning over an open library closes it: the loader's count drops back to nothing once the
    // moved-in failure replaces it.
    second = SharedLibrary(kLibraries + "/absent.so");
    EXPECT_FALSE(second.isOpen());
    EXPECT_NE(second.loaderError().find("absent.so"), std::string::npos);
    EXPECT_FALSE(stillLoaded(kPlain));
}

// The loader hands out the image in memory whenever a loaded file is opened again; a private copy is a new
// image with state of its own, made in memory: nothing is written below TMPDIR (which may be mounted noexec)
// or anywhere else.
TEST(SharedLibrary, APrivateCopyIsAFreshImageInMemoryOfALoadedFileAndLeavesNoFileBehind) {
    vantorel::test::TemporaryFolder temporary;
    const char* savedTemporary = std::getenv("TMPDIR");
    const std::string saved = savedTemporary ? savedTemporary : "";
    ::setenv("TMPDIR", temporary.path().c_str(), 1);

    SharedLibrary original(kPlain);
    ASSERT_TRUE(original.isOpen()) << original.loaderError();
    auto* counter = static_cast<int*>(original.symbol("vantorel_test_counter"));
    ASSERT_NE(counter, nullptr);
    *counter = 99;
    SharedLibrary again(kPlain);
    EXPECT_EQ(again.symbol("vantorel_test_counter"), counter) << "opened again: the same image";

    SharedLibrary copy = SharedLibrary::openPrivateCopy(kPlain);
    ASSERT_TRUE(copy.isOpen()) << copy.loaderError();
    EXPECT_EQ(copy.fileName(), kPlain);
    auto* copied = static_cast<int*>(copy.symbol("vantorel_test_counter"));
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, counter);
    EXPECT_EQ(*copied, 7) << "the copy starts from the file, not from the image in memory";
    EXPECT_EQ(copy.function<int (*)()>("vantorel_test_answer")(), 42);
    EXPECT_EQ(memoryFilesNamed("libvantorel_test_plain.so"), 1u) << "the copy is a memory file";
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << "nothing is written to the temporary folder";

    SharedLibrary missing = SharedLibrary::openPrivateCopy(kLibraries + "/no-such-library.so");
    EXPECT_FALSE(missing.isOpen());
    const std::string reason = "cannot make a private copy in memory: " + kLibraries + "/no-such-library.so: ";
    EXPECT_EQ(missing.loaderError().rfind(reason, 0), 0u) << missing.loaderError();
    EXPECT_EQ(memoryFilesNamed("no-such-library.so"), 0u) << "nothing is left open for a copy that failed";
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));

    if (savedTemporary) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// A copy is known to the loader by its descriptor's name below /proc/self/fd. The descriptor goes when the
// image goes, and stays while the image stays (kept loaded, or a library the loader never unloads): a copy
// made later, given that number again, would otherwise be handed the old image in place of its own.
TEST(SharedLibrary, APrivateCopysDescriptorStaysExactlyAsLongAsItsImage) {
    struct Case {
        const char* what;
        std::string file;
        std::string name;
        const char* function; // one of its functions: where it lies tells the image
        bool keep;
        bool imageStays;
    };
    const Case cases[] = {
        {"closed", kPlain, "libvantorel_test_plain.so", "vantorel_test_answer", false, false},
        {"kept loaded", kPlain, "libvantorel_test_plain.so", "vantorel_test_answer", true, true},
        {"never unloaded by the loader", kLibraries + "/libvantorel_test_unloadable.so",
         "libvantorel_test_unloadable.so", "vantorel_test_unique_counter", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = memoryFilesNamed(c.name);
        void* firstImage = nullptr;
        {
            SharedLibrary copy = SharedLibrary::openPrivateCopy(c.file);
            ASSERT_TRUE(copy.isOpen()) << copy.loaderError();
            EXPECT_EQ(memoryFilesNamed(c.name), before + 1);
            firstImage = copy.symbol(c.function);
            ASSERT_NE(firstImage, nullptr);
            if (c.keep) copy.keepLoaded();
        }
        EXPECT_EQ(memoryFilesNamed(c.name), c.imageStays ? before + 1 : before);

        // The next copy, whatever number its descriptor gets, is an image of its own (one that was unloaded
        // may have left its place to it).
        SharedLibrary next = SharedLibrary::openPrivateCopy(c.file);
        ASSERT_TRUE(next.isOpen()) << next.loaderError();
        if (c.imageStays) EXPECT_NE(next.symbol(c.function), firstImage) << "handed the image still in memory";
    }
}

// A copy runs in a link-map namespace of its own: a unique symbol (an inline function's static, which the
// loader otherwise binds to the first image that defined it) is the copy's own, starting from the file.
TEST(SharedLibrary, APrivateCopySharesNoUniqueSymbolWithTheLoadedImage) {
    const std::string file = kLibraries + "/libvantorel_test_unloadable.so";
    SharedLibrary original(file);
    ASSERT_TRUE(original.isOpen()) << original.loaderError();
    auto counterOf = [](const SharedLibrary& library) {
        return library.function<int* (*)()>("vantorel_test_unique_counter")();
    };
    int* const first = counterOf(original);
    *first = 99;
    const int heldBefore = SharedLibrary::privateCopiesHeld();
    SharedLibrary copy = SharedLibrary::openPrivateCopy(file);
    ASSERT_TRUE(copy.isOpen()) << copy.loaderError();
    int* const copied = counterOf(copy);
    EXPECT_NE(copied, first) << "the copy was bound to the first image's static";
    EXPECT_EQ(*copied, 7);
    EXPECT_EQ(SharedLibrary::privateCopiesHeld(), heldBefore + 1);
    copy.close();
    EXPECT_EQ(SharedLibrary::privateCopiesHeld(), heldBefore + 1)
        << "the loader keeps a library with unique symbols, and its namespace with it";
}

// Namespaces are few: at most kMaxPrivateCopies copies are held at once; past them a copy is refused with the
// reason, and a copy the loader unloads (a plain C library's) gives its namespace back.
TEST(SharedLibrary, PrivateCopiesAreBoundedProcessWideAndAClosedOneGivesItsNamespaceBack) {
    ASSERT_EQ(SharedLibrary::privateCopiesHeld(), 0) << "a process of its own";
    std::vector<SharedLibrary> copies;
    for (int i = 0; i < SharedLibrary::kMaxPrivateCopies; ++i) {
        copies.push_back(SharedLibrary::openPrivateCopy(i % 2 == 0 ? kPlain : kLibraries + "/libvantorel_test_unloadable.so"));
        ASSERT_TRUE(copies.back().isOpen()) << "copy " << i << ": " << copies.back().loaderError();
    }
    EXPECT_EQ(SharedLibrary::privateCopiesHeld(), SharedLibrary::kMaxPrivateCopies);
    SharedLibrary refused = SharedLibrary::openPrivateCopy(kPlain);
    EXPECT_FALSE(refused.isOpen());
    EXPECT_EQ(refused.loaderError(), "cannot open a private copy: the 8 link-map namespaces this process gives "
                                     "private copies are all taken (a copy that stays loaded keeps its namespace "
                                     "until the process ends)");
    EXPECT_EQ(memoryFilesNamed("libvantorel_test_plain.so"), static_cast<std::size_t>((SharedLibrary::kMaxPrivateCopies + 1) / 2))
        << "nothing is left open for the refused copy";

    copies.front().close(); // a C library: the loader unloads it and its namespace
    EXPECT_EQ(SharedLibrary::privateCopiesHeld(), SharedLibrary::kMaxPrivateCopies - 1);
    SharedLibrary again = SharedLibrary::openPrivateCopy(kPlain);
    ASSERT_TRUE(again.isOpen()) << again.loaderError();
    EXPECT_EQ(again.function<int (*)()>("vantorel_test_answer")(), 42);
}

// The memory file is named after the library's file, cut to the 249 bytes the kernel takes (never inside a
// character): a file of any name length gets its copy.
TEST(SharedLibrary, APrivateCopyOfAFileWithAVeryLongNameIsMade) {
    vantorel::test::TemporaryFolder folder;
    struct Case {
        const char* what;
        std::string name;
        std::string memoryName;
    };
    const std::string longAscii = std::string(251, 'a') + ".so"; // 254 bytes, within NAME_MAX
    std::string longUtf8;
    while (longUtf8.size() < 252) longUtf8 += "\xc3\xa9"; // two-byte characters: byte 249 ends one
    longUtf8 += ".so";                                       // 255 bytes, NAME_MAX
    const Case cases[] = {
        {"249 bytes", std::string(246, 'b') + ".so", std::string(246, 'b') + ".so"},
        {"254 bytes", longAscii, longAscii.substr(0, 249)},
        {"a character across the cut", longUtf8, longUtf8.substr(0, 248)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = folder.file(c.name);
        std::ofstream(file, std::ios::binary) << std::ifstream(kPlain, std::ios::binary).rdbuf();
        SharedLibrary copy = SharedLibrary::openPrivateCopy(file);
        ASSERT_TRUE(copy.isOpen()) << copy.loaderError();
        EXPECT_EQ(copy.function<int (*)()>("vantorel_test_answer")(), 42);
        EXPECT_EQ(memoryFilesNamed(c.memoryName), 1u);
    }
}

// A copy is opened from /proc/self/fd, where a library that finds its dependencies beside itself ($ORIGIN)
// finds none: the libraries its loaded original found there are opened into the copy's namespace first, as
// copies of their own.
TEST(SharedLibrary, APrivateCopyFindsWhatItsLoadedOriginalFoundBesideItself) {
    const std::string file = kLibraries + "/libvantorel_test_needs_beside.so";
    SharedLibrary original(file);
    ASSERT_TRUE(original.isOpen()) << original.loaderError();
    int* const first = original.function<int* (*)()>("vantorel_test_needs_beside")();
    *first = 99;
    SharedLibrary copy = SharedLibrary::openPrivateCopy(file);
    ASSERT_TRUE(copy.isOpen()) << copy.loaderError();
    int* const copied = copy.function<int* (*)()>("vantorel_test_needs_beside")();
    EXPECT_NE(copied, first) << "the copy runs on the original's dependency";
    EXPECT_EQ(*copied, 11);
}

} // namespace shared_library_test
} // namespace
