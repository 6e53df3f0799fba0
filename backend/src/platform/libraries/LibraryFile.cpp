/*
 * Reads a file's ELF bytes, without loading it, to judge whether this process's loader could take
 * it as a shared library and whether its dynamic symbol table defines one of some names. Both
 * public functions open the file through openRegular, which refuses anything but a regular file
 * both before and after the open. They read only with pread at fixed offsets, so no file position
 * is shared between reads. checkLibraryFile looks only at the first 20 header bytes.
 * definesDynamicSymbol reads the whole header, then the section headers, then the dynamic symbol
 * and string tables, checking each against the file size and the limits below before allocating.
 */
#include "platform/libraries/LibraryFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::platform {

namespace {

// What the loader of this process takes: its own class, byte order and processor.
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
// __BYTE_ORDER__ and __ORDER_LITTLE_ENDIAN__ are predefined by GCC and Clang, so this is decided
// at compile time.
constexpr unsigned char kOwnByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kOwnMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned kOwnMachine = EM_ARM;
#elif defined(__powerpc64__)
constexpr unsigned kOwnMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr unsigned kOwnMachine = EM_S390;
#elif defined(__riscv)
constexpr unsigned kOwnMachine = EM_RISCV;
#else
// A processor not named here is not judged: only class and byte order are.
constexpr unsigned kOwnMachine = EM_NONE;
#endif

// Tables larger than this are no plug-in's: such a file is not judged rather than read whole.
constexpr std::uint64_t kMaxTableBytes = 64ull * 1024 * 1024;
// Caps the section header array: on a 64-bit build, 65536 entries of 64 bytes come to 4 MiB.
constexpr std::uint64_t kMaxSections = 65536;

// Closes the descriptor on every return path, including the failures after open; -1 means there is
// nothing to close.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a regular file for reading. Looked at first, so that a pipe (which would wait for a writer) or
// a device (whose driver an open runs) is never opened; false with `notRegular` for those.
bool openRegular(const std::string& path, Descriptor& file, bool& notRegular, std::string& error) {
    notRegular = false;
    struct stat looked {};
    if (::stat(path.c_str(), &looked) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(looked.st_mode)) {
        notRegular = true;
        return false;
    }
    // The open does not block, so a file swapped for a pipe after the stat does not stall the
    // open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Catches a path that was replaced by something else between the stat and the open.
    if (!S_ISREG(opened.st_mode)) {
        notRegular = true;
        return false;
    }
    return true;
}

// Reads exactly `size` bytes at `offset`; false when the file ends first or a read fails.
bool readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        // Each retry continues at offset + got; a zero return means the file ended before `size`
        // bytes, as when a table's offset points past a cut-short file.
        const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Decodes a 16-bit header field in the file's own byte order: the bytes 0x03 0x00 give 3 under
// ELFDATA2LSB and 768 under ELFDATA2MSB.
unsigned headerHalf(const unsigned char* bytes, unsigned char byteOrder) {
    return byteOrder == ELFDATA2LSB ? static_cast<unsigned>(bytes[0] | (bytes[1] << 8))
                                    : static_cast<unsigned>((bytes[0] << 8) | bytes[1]);
}

// Comparing size against fileSize - offset, after offset <= fileSize holds, avoids overflow in
// offset + size. For example, offset 100, size 50 and file size 120 give 50 > 20, so the range
// does not fit.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

} // namespace

LibraryFileCheck checkLibraryFile(const std::string& path) {
    LibraryFileCheck result;
    Descriptor file;
    bool notRegular = false;
    if (!openRegular(path, file, notRegular, result.error)) {
        result.verdict = notRegular ? LibraryFileCheck::Verdict::NotElf : LibraryFileCheck::Verdict::Unreadable;
        return result;
    }
    // Identification, type and machine: the same 20 bytes in both classes.
    unsigned char header[20] = {};
    // A single pread with no retry: a short read is judged NotElf below.
    const ssize_t got = ::pread(file.fd, header, sizeof header, 0);
    if (got < 0) {
        result.verdict = LibraryFileCheck::Verdict::Unreadable;
        result.error = std::strerror(errno);
        return result;
    }
    // From here, every early return reports NotElf.
    result.verdict = LibraryFileCheck::Verdict::NotElf;
    if (static_cast<std::size_t>(got) < sizeof header || std::memcmp(header, ELFMAG, SELFMAG) != 0) return result;
    const unsigned char elfClass = header[EI_CLASS];
    const unsigned char byteOrder = header[EI_DATA];
    if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (byteOrder != ELFDATA2LSB && byteOrder != ELFDATA2MSB)) {
        return result;
    }
    // e_type sits at offset 16 and e_machine at 18 in both 32- and 64-bit headers.
    const unsigned type = headerHalf(header + 16, byteOrder);
    const unsigned machine = headerHalf(header + 18, byteOrder);
    // Class and byte order are judged before type, so a 32-bit shared object seen by a 64-bit
    // process is OtherMachine.
    if (elfClass != kOwnClass || byteOrder != kOwnByteOrder || (kOwnMachine != EM_NONE && machine != kOwnMachine)) {
        result.verdict = LibraryFileCheck::Verdict::OtherMachine;
        return result;
    }
    result.verdict = type == ET_DYN ? LibraryFileCheck::Verdict::SharedLibrary : LibraryFileCheck::Verdict::NotShared;
    return result;
}

std::optional<bool> definesDynamicSymbol(const std::string& path, const std::vector<std::string_view>& names) {
    Descriptor file;
    bool notRegular = false;
    std::string error;
    if (!openRegular(path, file, notRegular, error)) return std::nullopt;
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || status.st_size < 0) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);

    ElfW(Ehdr) header{};
    if (!readAt(file.fd, 0, &header, sizeof header)) return std::nullopt;
    // Requiring e_shentsize to equal this build's Shdr size lets the section array be read
    // straight into structs. A file of another class or byte order gives none here.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kOwnClass ||
        header.e_ident[EI_DATA] != kOwnByteOrder || header.e_shentsize != sizeof(ElfW(Shdr))) {
        return std::nullopt;
    }
    if (header.e_shoff == 0) return std::nullopt;  // no section headers: the file does not tell
    // When e_shnum is 0 and e_shoff is set, ELF keeps the real count in section 0's sh_size.
    std::uint64_t sectionCount = header.e_shnum;
    if (sectionCount == 0) {
        // More sections than the header's field holds: the count is in the first section's size.
        ElfW(Shdr) first{};
        if (!readAt(file.fd, header.e_shoff, &first, sizeof first)) return std::nullopt;
        sectionCount = first.sh_size;
    }
    // With the count capped at kMaxSections, the multiplication cannot overflow.
    if (sectionCount == 0 || sectionCount > kMaxSections ||
        !fits(header.e_shoff, sectionCount * sizeof(ElfW(Shdr)), fileSize)) {
        return std::nullopt;
    }
    std::vector<ElfW(Shdr)> sections(static_cast<std::size_t>(sectionCount));
    if (!readAt(file.fd, header.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr)))) return std::nullopt;

    const ElfW(Shdr)* symbols = nullptr;
    // Only the first SHT_DYNSYM section is looked at.
    for (const ElfW(Shdr)& section : sections) {
        if (section.sh_type == SHT_DYNSYM) {
            symbols = &section;
            break;
        }
    }
    // A shared object without a dynamic symbol table exports nothing at all.
    if (symbols == nullptr) return false;
    // sh_link is the index of the section holding the symbol names.
    if (symbols->sh_link >= sections.size()) return std::nullopt;
    const ElfW(Shdr)& strings = sections[symbols->sh_link];
    // An entry size of 0 is taken as the standard symbol size.
    const std::uint64_t entrySize = symbols->sh_entsize == 0 ? sizeof(ElfW(Sym)) : symbols->sh_entsize;
    if (entrySize != sizeof(ElfW(Sym)) || strings.sh_type != SHT_STRTAB || symbols->sh_size > kMaxTableBytes ||
        strings.sh_size > kMaxTableBytes || !fits(symbols->sh_offset, symbols->sh_size, fileSize) ||
        !fits(strings.sh_offset, strings.sh_size, fileSize)) {
        return std::nullopt;
    }
    // The division drops any trailing bytes that do not make a whole symbol.
    std::vector<ElfW(Sym)> table(static_cast<std::size_t>(symbols->sh_size / sizeof(ElfW(Sym))));
    std::vector<char> text(static_cast<std::size_t>(strings.sh_size));
    if (!readAt(file.fd, symbols->sh_offset, table.data(), table.size() * sizeof(ElfW(Sym))) ||
        !readAt(file.fd, strings.sh_offset, text.data(), text.size())) {
        return std::nullopt;
    }
    for (const ElfW(Sym)& symbol : table) {
        // Undefined symbols are imports and define nothing; a name offset outside the string table
        // is skipped rather than read.
        if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= text.size()) continue;
        // ELF64_ST_BIND and ELF64_ST_VISIBILITY take the same bits as their 32-bit counterparts,
        // so they serve both classes.
        const unsigned binding = ELF64_ST_BIND(symbol.st_info);
        if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
        const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
        if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
        const char* name = text.data() + symbol.st_name;
        // strnlen stops at the end of the table, so a name without a terminator ends there.
        const std::string_view found(name, ::strnlen(name, text.size() - symbol.st_name));
        for (const std::string_view wanted : names) {
            if (found == wanted) return true;
        }
    }
    // No defined, exported symbol matched any of the names; an empty `names` list always comes
    // here.
    return false;
}

} // namespace vantorel::platform
