#include "platform/libraries/SharedLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// A new memory file named after the library (the name shows in /proc/self/maps); -1 with errno set.
int makeMemoryFile(const std::string& name) {
    int memory = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_EXEC);
    // Refused by a kernel without the flag (EINVAL) or by one set to refuse it (EACCES): asked once more
    // without it, and should the copy then not map, the loader's text says so.
    if (memory < 0 && (errno == EINVAL || errno == EACCES)) memory = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    return memory;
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
    const std::string name = "/proc/self/fd/" + std::to_string(memory);
    library.handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library.handle_) {
        library.loaderError_ = "cannot open the private copy made in memory: " + loaderText();
        ::close(memory);
        return library;
    }
    library.copyDescriptor_ = memory;
    library.loadedName_ = name;
    return library;
}

SharedLibrary::~SharedLibrary() {
    if (!keepLoaded_) close();
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      copyDescriptor_(std::exchange(other.copyDescriptor_, -1)),
      loadedName_(std::move(other.loadedName_)),
      fileName_(std::move(other.fileName_)),
      loaderError_(std::move(other.loaderError_)),
      keepLoaded_(std::exchange(other.keepLoaded_, false)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (!keepLoaded_) close();
        handle_ = std::exchange(other.handle_, nullptr);
        copyDescriptor_ = std::exchange(other.copyDescriptor_, -1);
        loadedName_ = std::move(other.loadedName_);
        fileName_ = std::move(other.fileName_);
        loaderError_ = std::move(other.loaderError_);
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
}

void SharedLibrary::closeCopyDescriptor() noexcept {
    if (copyDescriptor_ < 0) return;
    // The loader keeps a library that cannot be unloaded (one with unique symbols, as many C++ plug-ins
    // have) after its last close, known by its name below /proc/self/fd: its descriptor then stays open
    // with it, or the next copy given the same number would be handed this image in place of its own.
    if (void* still = ::dlopen(loadedName_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(still);
    } else {
        ::dlerror();
        ::close(copyDescriptor_);
    }
    copyDescriptor_ = -1;
    loadedName_.clear();
}

} // namespace vantorel::platform
