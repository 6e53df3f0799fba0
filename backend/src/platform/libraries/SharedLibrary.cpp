#include "platform/libraries/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace vantorel::platform {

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
