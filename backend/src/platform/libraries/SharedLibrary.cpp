#include "platform/libraries/SharedLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vantorel::platform {

namespace {

// Not in every C library's headers yet: asks for a memory file whose code may be mapped, where the kernel
// makes memory files non-executable by default (vm.memfd_noexec). Kernels before 6.3 refuse the flag.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string loaderText() {
    // The loader's text lives per thread until its next call: take it at once.
    const char* text = ::dlerror();
    return text ? text : "the loader gave no reason";
}

// The longest name the kernel gives a memory file (its own prefix "memfd:" takes the rest of a file name).
constexpr std::size_t kMemoryFileNameBytes = 249;

// A new memory file named after the library (the name shows in /proc/self/maps), cut to what the kernel
// takes, and never in the middle of a character; -1 with errno set.
int makeMemoryFile(const std::string& libraryName) {
    std::string name = libraryName.substr(0, kMemoryFileNameBytes);
    if (name.size() < libraryName.size()) {
        // Back to the first byte of a character: a continuation byte would be left without its lead.
        while (!name.empty() && (static_cast<unsigned char>(libraryName[name.size()]) & 0xC0U) == 0x80U) {
            name.pop_back();
        }
    }
    int memory = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_EXEC);
    // Refused by a kernel without the flag (EINVAL) or by one set to refuse it (EACCES): asked once more
    // without it, and should the copy then not map, the loader's text says so.
    if (memory < 0 && (errno == EINVAL || errno == EACCES)) memory = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    return memory;
}

// The namespaces private copies hold, process-wide, as the loader's are.
std::mutex namespacesMutex;
int namespacesHeld = 0;

// Whether the loader still holds anything in namespace `id`: every library there depends on the C library,
// which goes last.
bool namespaceInUse(Lmid_t id, const std::string& copyName) {
    for (const char* name : {copyName.c_str(), "libc.so.6"}) {
        if (void* still = ::dlmopen(id, name, RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(still);
            return true;
        }
        ::dlerror();
    }
    return false;
}

// The paths at which the loader found the libraries that the image of `fileName` loaded in the process's own
// namespace depends on directly; empty when the file is not loaded there. A private copy is opened from
// /proc/self/fd, where a library that finds its dependencies beside itself ($ORIGIN) finds none: opened by
// these paths first, they are there when the copy asks for them by name.
std::vector<std::string> loadedDependencies(const std::string& fileName) {
    std::vector<std::string> paths;
    void* original = ::dlopen(fileName.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (original == nullptr) {
        ::dlerror();
        return paths;
    }
    struct link_map* map = nullptr;
    if (::dlinfo(original, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_ld != nullptr) {
        ElfW(Addr) strings = 0;
        for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
        }
        // The loader moves the table's address to where the image lies when its dynamic section is
        // writable; a read-only one keeps the file's address, which lies below the image.
        if (strings != 0 && strings < map->l_addr) strings += map->l_addr;
        for (const ElfW(Dyn)* entry = map->l_ld; strings != 0 && entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag != DT_NEEDED) continue;
            const char* needed = reinterpret_cast<const char*>(strings + entry->d_un.d_val);
            void* dependency = ::dlopen(needed, RTLD_LAZY | RTLD_NOLOAD);
            if (dependency == nullptr) {
                ::dlerror();
                continue;
            }
            struct link_map* found = nullptr;
            // The dynamic loader itself is one and the same in every namespace.
            if (::dlinfo(dependency, RTLD_DI_LINKMAP, &found) == 0 && found != nullptr && found->l_name != nullptr &&
                std::strchr(found->l_name, '/') != nullptr && std::strstr(needed, "ld-linux") != needed) {
                paths.emplace_back(found->l_name);
            }
            ::dlclose(dependency);
        }
    }
    ::dlclose(original);
    return paths;
}

// Copies the regular file `from` into the open file `out`; an empty text when it worked, else why not.
std::string copyFile(const std::string& from, int out) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return systemError(from, errno);
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return from + ": not a regular file";
    }
    std::string failure;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            failure = systemError(from, errno);
            break;
        }
        for (ssize_t done = 0; done < got && failure.empty();) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) failure = systemError("the memory file", put < 0 ? errno : EIO);
            else done += put;
        }
        if (!failure.empty()) break;
    }
    ::close(in);
    return failure;
}

// Why a file could not be mapped where the loader's text does not say it: a file system mounted noexec
// forbids mapping code from it. Empty for anything else, and for a bare name, which the loader looked for
// on its search path.
std::string mountReason(const std::string& fileName) {
    if (fileName.find('/') == std::string::npos) return {};
    struct statvfs info {};
    if (::statvfs(fileName.c_str(), &info) != 0 || (info.f_flag & ST_NOEXEC) == 0) return {};
    return " (the file system holding it is mounted noexec, which forbids mapping code from it)";
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "library.so" : name;
}

} // namespace

SharedLibrary::SharedLibrary(const std::string& fileName) : fileName_(fileName) {
    // The loader takes an empty name for the running program itself, whose symbols (its own `main`
    // among them) would then pass for the library's.
    if (fileName.empty()) {
        loaderError_ = "no file name given";
        return;
    }
    handle_ = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) loaderError_ = loaderText() + mountReason(fileName);
}

int SharedLibrary::privateCopiesHeld() noexcept {
    std::lock_guard<std::mutex> lock(namespacesMutex);
    return namespacesHeld;
}

SharedLibrary SharedLibrary::openPrivateCopy(const std::string& fileName) {
    SharedLibrary library;
    library.fileName_ = fileName;
    if (fileName.empty()) {
        library.loaderError_ = "no file name given";
        return library;
    }
    const int memory = makeMemoryFile(baseNameOf(fileName));
    if (memory < 0) {
        library.loaderError_ = systemError("cannot make a private copy in memory", errno);
        return library;
    }
    const std::string failure = copyFile(fileName, memory);
    if (!failure.empty()) {
        ::close(memory);
        library.loaderError_ = "cannot make a private copy in memory: " + failure;
        return library;
    }
    {
        std::lock_guard<std::mutex> lock(namespacesMutex);
        if (namespacesHeld >= kMaxPrivateCopies) {
            ::close(memory);
            library.loaderError_ = "cannot open a private copy: the " + std::to_string(kMaxPrivateCopies) +
                                   " link-map namespaces this process gives private copies are all taken (a "
                                   "copy that stays loaded keeps its namespace until the process ends)";
            library.noNamespaceLeft_ = true;
            return library;
        }
        ++namespacesHeld;
    }
    library.holdsNamespace_ = true;
    const std::string name = "/proc/self/fd/" + std::to_string(memory);
    // The first library opened with LM_ID_NEWLM makes the namespace; the rest go into it.
    Lmid_t space = LM_ID_NEWLM;
    std::vector<void*> dependencies;
    for (const std::string& dependency : loadedDependencies(fileName)) {
        // One that cannot be opened here is left to the copy's own load, which then names what it lacks.
        void* handle = ::dlmopen(space, dependency.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ::dlerror();
            continue;
        }
        dependencies.push_back(handle);
        if (space == LM_ID_NEWLM && ::dlinfo(handle, RTLD_DI_LMID, &space) != 0) ::dlerror();
    }
    std::string loaderFailure;
    library.handle_ = ::dlmopen(space, name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle_ == nullptr) {
        loaderFailure = loaderText();
    } else if (space == LM_ID_NEWLM && ::dlinfo(library.handle_, RTLD_DI_LMID, &space) != 0) {
        ::dlerror();
    }
    // The copy holds its own references to what it needs.
    for (void* handle : dependencies) ::dlclose(handle);
    library.namespaceId_ = space;
    library.loadedName_ = name;
    if (library.handle_ == nullptr) {
        library.loaderError_ = "cannot open the private copy made in memory: " + loaderFailure;
        if (loaderFailure.find("static TLS") != std::string::npos ||
            loaderFailure.find("namespaces") != std::string::npos) {
            library.loaderError_ += " (the loader has no room for another link-map namespace)";
            library.noNamespaceLeft_ = true;
        }
        ::close(memory);
        library.loadedName_.clear();
        library.releaseNamespace();
        return library;
    }
    library.copyDescriptor_ = memory;
    return library;
}

SharedLibrary::~SharedLibrary() {
    if (!keepLoaded_) close();
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      copyDescriptor_(std::exchange(other.copyDescriptor_, -1)),
      namespaceId_(std::exchange(other.namespaceId_, -1)),
      holdsNamespace_(std::exchange(other.holdsNamespace_, false)),
      loadedName_(std::move(other.loadedName_)),
      fileName_(std::move(other.fileName_)),
      loaderError_(std::move(other.loaderError_)),
      noNamespaceLeft_(std::exchange(other.noNamespaceLeft_, false)),
      keepLoaded_(std::exchange(other.keepLoaded_, false)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (!keepLoaded_) close();
        handle_ = std::exchange(other.handle_, nullptr);
        copyDescriptor_ = std::exchange(other.copyDescriptor_, -1);
        namespaceId_ = std::exchange(other.namespaceId_, -1);
        holdsNamespace_ = std::exchange(other.holdsNamespace_, false);
        loadedName_ = std::move(other.loadedName_);
        fileName_ = std::move(other.fileName_);
        loaderError_ = std::move(other.loaderError_);
        noNamespaceLeft_ = std::exchange(other.noNamespaceLeft_, false);
        keepLoaded_ = std::exchange(other.keepLoaded_, false);
    }
    return *this;
}

void* SharedLibrary::symbol(const char* name) const noexcept {
    if (!handle_ || !name) return nullptr;
    void* address = ::dlsym(handle_, name);
    // A missing symbol leaves a text in the thread's loader state; clear it so that a later failure on
    // this thread is not reported with this one's reason.
    if (!address) ::dlerror();
    return address;
}

void SharedLibrary::close() noexcept {
    if (handle_) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
    closeCopyDescriptor();
    releaseNamespace();
}

void SharedLibrary::closeCopyDescriptor() noexcept {
    if (copyDescriptor_ < 0) return;
    // The loader keeps a library that cannot be unloaded (one with unique symbols, as many C++ plug-ins
    // have) after its last close, known by its name below /proc/self/fd: its descriptor then stays open
    // with it, or the next copy given the same number would be handed this image in place of its own.
    if (void* still = ::dlmopen(static_cast<Lmid_t>(namespaceId_), loadedName_.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        ::dlclose(still);
    } else {
        ::dlerror();
        ::close(copyDescriptor_);
    }
    copyDescriptor_ = -1;
}

void SharedLibrary::releaseNamespace() noexcept {
    if (!holdsNamespace_) return;
    const auto space = static_cast<Lmid_t>(namespaceId_);
    // A namespace still holding a library the loader never unloads (the C++ run-time library is one) stays
    // taken; the loader gives an empty one out again.
    const bool free = space == LM_ID_NEWLM || !namespaceInUse(space, loadedName_);
    if (free) {
        std::lock_guard<std::mutex> lock(namespacesMutex);
        --namespacesHeld;
    }
    holdsNamespace_ = false;
    namespaceId_ = -1;
    loadedName_.clear();
}

} // namespace vantorel::platform
