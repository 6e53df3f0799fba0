#include "platform/libraries/SharedLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vantorel::platform {

namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Copies the regular file `from` into the new file `to` (never an existing name or a link); an empty text
// when it worked, else why not.
std::string copyFile(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return systemError(from, errno);
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return from + ": not a regular file";
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return systemError(to, error);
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
            if (put <= 0) failure = systemError(to, put < 0 ? errno : EIO);
            else done += put;
        }
        if (!failure.empty()) break;
    }
    ::close(in);
    if (::close(out) != 0 && failure.empty()) failure = systemError(to, errno);
    return failure;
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
    if (!handle_) {
        // The loader's text lives per thread until its next call: take it at once.
        const char* text = ::dlerror();
        loaderError_ = text ? text : "the loader gave no reason";
    }
}

SharedLibrary SharedLibrary::openPrivateCopy(const std::string& fileName) {
    SharedLibrary library;
    library.fileName_ = fileName;
    if (fileName.empty()) {
        library.loaderError_ = "no file name given";
        return library;
    }
    const char* temporary = std::getenv("TMPDIR");
    std::string folder = std::string(temporary && *temporary ? temporary : "/tmp") + "/vantorel-library-XXXXXX";
    // A fresh folder of the owner's alone: nobody else can put a file or a link where the copy goes.
    if (::mkdtemp(folder.data()) == nullptr) {
        library.loaderError_ = systemError("cannot make a folder for a private copy", errno);
        return library;
    }
    const std::string copy = folder + "/" + baseNameOf(fileName);
    const std::string failure = copyFile(fileName, copy);
    if (failure.empty()) {
        library.handle_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library.handle_) {
            const char* text = ::dlerror();
            library.loaderError_ = text ? text : "the loader gave no reason";
        }
    } else {
        library.loaderError_ = "cannot make a private copy: " + failure;
    }
    // The mapped image outlives its name.
    ::unlink(copy.c_str());
    ::rmdir(folder.c_str());
    return library;
}

SharedLibrary::~SharedLibrary() {
    if (!keepLoaded_) close();
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      fileName_(std::move(other.fileName_)),
      loaderError_(std::move(other.loaderError_)),
      keepLoaded_(std::exchange(other.keepLoaded_, false)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (!keepLoaded_) close();
        handle_ = std::exchange(other.handle_, nullptr);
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
}

} // namespace vantorel::platform
