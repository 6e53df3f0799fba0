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
// private copy instead (VstPluginInstance). Process-wide, as the loader is; any thread.
class VstFaultedLibraries {
public:
    // Notes the library opened as `file` (the exact name given to the loader) with the identity that file
    // had when it was opened.
    static void add(const std::string& file, const std::optional<platform::FileIdentity>& identity);
    // Whether opening `file` would hand out a faulted image: its name, or the file it names now, is one
    // noted.
    static bool holds(const std::string& file);
    // Whether any library faulted in this process.
    static bool any() noexcept;
};

} // namespace vantorel
