#pragma once

#include "platform/files/FileIdentity.h"

#include <optional>
#include <string>

namespace vantorel {

// The plug-in libraries of this process whose code faulted. The jump out of a fault leaves the library's
// state undefined (a lock it held stays held, memory half written), so such a library is never unloaded:
// its destructors would run inside that state, on a control thread holding the slot locks, and hang or end
// the process. It stays loaded until the process ends, which then ends without running them (see main).
// The loader hands out the image already in memory whenever a loaded file is opened again (by the same
// name, or by any name of the same file), so a plug-in loaded again from such a file is opened from a
// private copy instead (VstPluginInstance). Every copy that faults stays loaded as well, so the copies of
// one file that may fault are bounded: past kMaxFaultedCopies the file is refused until the service
// restarts. Process-wide, as the loader is; any thread.
class VstFaultedLibraries {
public:
    // How many private copies of one file may fault and stay in memory for the life of the process: a
    // plug-in that faults again and again gets a few more tries from the panel, not the whole memory.
    static constexpr int kMaxFaultedCopies = 3;

    // Notes an image whose code faulted: the library opened as `file` (the exact name given to the
    // loader) with the identity that file had when it was opened; `privateCopy` when the image was a
    // private copy of it. Once per image.
    static void add(const std::string& file, const std::optional<platform::FileIdentity>& identity,
                    bool privateCopy);
    // Whether opening `file` would hand out a faulted image: its name, or the file it names now, is one
    // noted.
    static bool holds(const std::string& file);
    // The private copies of `file` (by its name, or by the file it names now) that faulted.
    static int faultedCopies(const std::string& file);
    // Whether any library faulted in this process.
    static bool any() noexcept;
};

} // namespace vantorel
