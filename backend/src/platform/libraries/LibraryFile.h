#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform {

// What a file's own bytes say about opening it as a shared library in this process, found by reading
// them, never by loading the file: a plug-in list must be able to tell a file the loader would refuse
// without running any of its code.
struct LibraryFileCheck {
    enum class Verdict {
        SharedLibrary,  // an ELF shared object of this process's class, byte order and machine
        Unreadable,     // the file cannot be opened or read (error says why)
        NotElf,         // no ELF header: a text file, an empty or cut-short file, or no regular file at all
        OtherMachine,   // an ELF file for another class (32-bit), byte order or processor
        NotShared,      // an ELF file for this machine that is no shared object (an executable, an object file)
    };
    Verdict verdict = Verdict::Unreadable;
    std::string error;
};

// Reads the ELF header of the file at `path` (links followed). A pipe, a device or a folder is not
// opened for reading and gives NotElf.
LibraryFileCheck checkLibraryFile(const std::string& path);

// Whether the shared library at `path` (a file checkLibraryFile calls SharedLibrary) defines one of `names`
// as a global or weak symbol of its dynamic symbol table, which is what the loader resolves a name in.
// None when the file does not tell: it cannot be read, it has no section headers (stripped of them), or
// its tables are malformed or larger than a library's tables sensibly are.
std::optional<bool> definesDynamicSymbol(const std::string& path, const std::vector<std::string_view>& names);

} // namespace vantorel::platform
