#pragma once

#include <string>

namespace vantorel::platform {

// A shared library opened at run time: optional components (an encoder library the machine may lack)
// and plug-ins are opened by file name while the service runs and reached through their symbols by name,
// so that a missing or broken one costs a feature, never the start of the service.
//
// Every symbol is bound when the library opens (a library that cannot be completed fails here, with the
// loader's text, rather than at its first call), and its symbols stay its own: two libraries that export
// the same names, as plug-ins do, never stand in for each other.
class SharedLibrary {
public:
    // How many link-map namespaces private copies may hold at once, process-wide (openPrivateCopy).
    static constexpr int kMaxPrivateCopies = 8;
    // The namespaces private copies hold now: open copies, kept ones, and closed ones the loader keeps.
    static int privateCopiesHeld() noexcept;

    // Nothing open.
    SharedLibrary() noexcept = default;

    // Opens `fileName`. A bare name ("libfoo.so.1") is looked for on the loader's ordinary search path;
    // a name with a slash is opened as given. When that fails, isOpen is false and loaderError holds the
    // loader's text (it names the file, or the library it depends on that is missing, and why), followed,
    // for a file on a file system mounted noexec, by that reason in words (the loader's own text, "failed
    // to map segment from shared object", does not say it). An empty name opens nothing.
    explicit SharedLibrary(const std::string& fileName);

    // Opens a private copy of `fileName`: a new image of it with state of its own, even while the file is
    // loaded already (opening a loaded file again, by any name, only hands out the image in memory). The copy
    // is a memory file of this process (memfd, named after the file's base name, cut to what the kernel takes),
    // opened through its descriptor's name below /proc/self/fd: it lies on no folder of the host's, so a
    // temporary folder mounted noexec, as hardened hosts have it, does not keep its code from being mapped,
    // and nothing is left on disk. The descriptor stays open as long as the image is loaded (for good once
    // kept loaded), so that its name never comes to stand for another file while the loader still knows the
    // image by it.
    //
    // The copy is opened in a link-map namespace of its own (dlmopen): it shares no symbol with any other
    // image. In the process's own namespace the loader binds every unique symbol (the statics of inline
    // functions and templates, which C++ libraries are full of) to the first image that defined it, and a
    // copy would run on the first image's objects. Its own dependencies (the C and C++ run-time libraries
    // among them) are loaded afresh inside that namespace, found on the loader's search path; the libraries
    // the original finds beside itself are opened there by the paths the original's image found them at
    // (the copy's own folder is /proc/self/fd). Namespaces are few (the C library has 16, and each namespace
    // holding a C library takes room in the static TLS block reserved at start): at most kMaxPrivateCopies
    // copies are open or kept at once, process-wide; past them, and when the loader runs out of room
    // earlier, the copy is refused with that reason. A copy of a library that the loader never unloads (one
    // with unique symbols, as the C++ run-time library is) keeps its namespace after it is closed.
    //
    // fileName is the given name; loaderError says that the copy was the one in memory and why it could not
    // be made or opened.
    static SharedLibrary openPrivateCopy(const std::string& fileName);

    // Closes the library unless keepLoaded was called.
    ~SharedLibrary();

    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool isOpen() const noexcept { return handle_ != nullptr; }
    const std::string& fileName() const noexcept { return fileName_; }
    // The loader's text for a failed open; empty when the library is open.
    const std::string& loaderError() const noexcept { return loaderError_; }
    // A private copy was refused because no link-map namespace was left for it (kMaxPrivateCopies held, or
    // the loader out of room earlier), as against a copy that could not be made or opened for another reason.
    bool noNamespaceLeft() const noexcept { return noNamespaceLeft_; }

    // The address of the symbol `name`; null when the library lacks it or is not open.
    void* symbol(const char* name) const noexcept;

    // The symbol `name` as a pointer to a function of the caller's type; null when it is missing. The
    // library cannot tell a function's type: the caller's declaration must match the library's.
    template <typename FunctionPointer>
    FunctionPointer function(const char* name) const noexcept {
        return reinterpret_cast<FunctionPointer>(symbol(name));
    }

    // Closes the library now (nothing when it is not open). Every address taken from it is invalid
    // afterwards.
    void close() noexcept;

    // The library stays loaded for the life of the process, also after this object is gone: for
    // libraries whose functions may still be running, or be pointed to, when their owner ends.
    void keepLoaded() noexcept { keepLoaded_ = true; }

private:
    // Gives the descriptor of a private copy back once its image is gone from the loader.
    void closeCopyDescriptor() noexcept;

    void* handle_ = nullptr;
    // Gives the namespace of a private copy back once the loader holds nothing in it any more.
    void releaseNamespace() noexcept;

    // The memory file a private copy was opened from (-1 for a library opened by name).
    int copyDescriptor_ = -1;
    // The link-map namespace a private copy was opened in (LM_ID_NEWLM while none was made), counted
    // against kMaxPrivateCopies while holdsNamespace_.
    long namespaceId_ = -1;
    bool holdsNamespace_ = false;
    // The name the loader knows a private copy by ("/proc/self/fd/N").
    std::string loadedName_;
    std::string fileName_;
    std::string loaderError_;
    bool noNamespaceLeft_ = false;
    bool keepLoaded_ = false;
};

} // namespace vantorel::platform
