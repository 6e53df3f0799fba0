// The plug-in scan of VstManager: its folders, the scan thread, the walk and the header test.
#include "vst/VstManager.h"

#include "core/LogSanitizer.h"

#include "core/ThreadGuard.h"
#include "platform/files/FileIdentity.h"
#include "platform/libraries/LibraryFile.h"
#include "platform/threads/ThreadName.h"
#include "vst/VstPluginInstance.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Plug-in paths come from the operator (a load request, the scan folders): one log line each, whatever they hold.
std::string shownPath(const std::string& path) { return sanitizeForLog(path, kLoggedPathBytes); }


Poco::Logger& vstLogger() { return Poco::Logger::get("vantorel.vst"); }

// ASCII letters only: folder and plug-in paths are compared the way operators type them, and bytes of
// other scripts are left as they are.
std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The text after the last dot of a name, lower case; empty without a dot.
std::string lowerExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lowerCase(name.substr(dot + 1));
}

// The folders in their first spelling and order, without the later ones that differ only in letter case
// or in trailing slashes or backslashes.
std::vector<std::string> distinctFolders(const std::vector<std::string>& folders) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const std::string& folder : folders) {
        std::string key = lowerCase(folder);
        while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
        if (seen.insert(key).second) distinct.push_back(folder);
    }
    return distinct;
}

VstPluginInfo scannedPlugin(const std::string& path, const std::string& fileName, bool vst3,
                            const std::vector<std::string>& companionFolders) {
    VstPluginInfo info;
    info.unloadable = VstManager::unloadableReason(path, companionFolders);
    info.path = path;
    info.name = fileName.substr(0, fileName.rfind('.'));
    info.vendor = vst3 ? "VST3 Plugin" : "VST2 Plugin";
    info.category = "Effect";
    info.format = vst3 ? "vst3" : "vst2";
    // The scan never loads a plug-in, so it cannot ask; stereo effects are what the slots run.
    info.num_inputs = 2;
    info.num_outputs = 2;
    info.is_instrument = false;
    return info;
}

// A folder waiting on the walk's stack.
struct PendingFolder {
    std::string path;
    // Its path below the scan folder contains ".vst3": the insides of a bundle-like folder are examined
    // but never walked deeper. The scan folder itself is not below itself, so "~/.vst3" is walked.
    bool belowVst3Name = false;
};

void examineEntry(const fs::directory_entry& entry, const PendingFolder& listed, std::vector<PendingFolder>& stack,
                  const std::vector<std::string>& companionFolders, std::vector<VstPluginInfo>& found) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    const std::string extension = lowerExtension(name);
    // Links are followed: a link to a folder is walked (or taken as a bundle) like the folder itself.
    if (entry.is_directory()) {
        if (extension == "vst3") {
            if (!VstManager::isListed(found, path) && VstManager::is64BitPlugin(path, true)) {
                found.push_back(scannedPlugin(path, name, true, companionFolders));
            }
        } else if (!listed.belowVst3Name) {
            stack.push_back({path, name.find(".vst3") != std::string::npos});
        }
        return;
    }
    if (!entry.is_regular_file()) return;
    const bool vst3 = extension == "vst3";
    if (!vst3 && extension != "so") return;
    if (!VstManager::isListed(found, path) && VstManager::is64BitPlugin(path, false)) {
        found.push_back(scannedPlugin(path, name, vst3, companionFolders));
    }
}

// Walks one scan folder depth-first (the sub-folder listed last is walked first). A folder reached again
// in this scan, through a link or a second scan folder, is not walked again, so link loops end. False
// when a stop was requested. Throws what the test of the scan folder itself throws.
bool walkScanFolder(const std::string& folder, const std::atomic<bool>& stop, std::set<platform::FileIdentity>& walked,
                    const std::vector<std::string>& companionFolders, std::vector<VstPluginInfo>& found) {
    // Missing, or a file: nothing to walk, and nothing worth a line.
    if (!fs::is_directory(fs::path(folder))) return true;
    std::vector<PendingFolder> stack{{folder, false}};
    while (!stack.empty()) {
        if (stop.load(std::memory_order_seq_cst)) return false;
        const PendingFolder current = std::move(stack.back());
        stack.pop_back();
        try {
            const std::optional<platform::FileIdentity> identity = platform::fileIdentity(current.path);
            if (identity && !walked.insert(*identity).second) continue;
            std::error_code error;
            fs::directory_iterator entries(current.path, error);
            // A listing that fails leaves the rest of this folder out; the walk goes on with the stack.
            while (!error && entries != fs::directory_iterator()) {
                try {
                    examineEntry(*entries, current, stack, companionFolders, found);
                } catch (const std::exception&) {
                    // An entry that cannot be examined (a link loop, a vanished file) is skipped.
                }
                entries.increment(error);
            }
        } catch (const std::exception&) {
            // As a failed listing: the rest of this folder is left out.
        }
    }
    return true;
}

// Reads what the file holds, up to the end of the ELF header's machine field.
constexpr std::size_t kElfMachineEnd = 20;

} // namespace

std::vector<std::string> VstManager::fixedScanFolders() {
    std::vector<std::string> folders = {"/usr/lib/vst3", "/usr/local/lib/vst3", "/usr/lib/vst",
                                        "/usr/local/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/lxvst"};
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        const std::string user(home);
        for (const char* below : {"/.vst3", "/.vst", "/.lxvst"}) folders.push_back(user + below);
    }
    return folders;
}

bool VstManager::isListed(const std::vector<VstPluginInfo>& plugins, const std::string& path) {
    const std::string wanted = lowerCase(path);
    return std::any_of(plugins.begin(), plugins.end(),
                       [&wanted](const VstPluginInfo& plugin) { return lowerCase(plugin.path) == wanted; });
}

bool VstManager::is64BitPlugin(const std::string& path, bool isBundle) {
    try {
        if (isBundle) {
            const fs::path contents = fs::path(path) / "Contents";
            if (fs::exists(contents / "x86_64-linux")) return true;
            if (fs::exists(contents / "i386-linux")) return false;
            return fs::exists(contents);
        }
        std::ifstream file(path, std::ios::binary);
        if (!file) return true;
        std::array<unsigned char, kElfMachineEnd> header{};
        file.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
        if (static_cast<std::size_t>(file.gcount()) < header.size()) return true;
        if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return true;
        constexpr unsigned char kClass32 = 1;
        constexpr unsigned char kLittleEndian = 1;
        constexpr unsigned char kBigEndian = 2;
        constexpr unsigned kMachine386 = 3;
        if (header[4] != kClass32) return true;
        unsigned machine = 0;
        if (header[5] == kLittleEndian) {
            machine = header[18] | (header[19] << 8);
        } else if (header[5] == kBigEndian) {
            machine = (header[18] << 8) | header[19];
        } else {
            return true; // no byte order, no proof
        }
        return machine != kMachine386;
    } catch (...) {
        return true;
    }
}

namespace {

// What the header of the library a load opens says against it; empty when it is a shared library of this
// machine.
std::string headerReason(const std::string& library) {
    using Verdict = platform::LibraryFileCheck::Verdict;
    switch (platform::checkLibraryFile(library).verdict) {
    case Verdict::SharedLibrary:
        return {};
    case Verdict::Unreadable:
        return "unreadable";
    case Verdict::NotElf:
        return "not_a_library";
    case Verdict::OtherMachine:
        return "other_machine";
    case Verdict::NotShared:
        return "not_shared";
    }
    return {};
}

// Whether the library's dynamic symbols say that it has no entry point; a library that does not tell is
// given the benefit of the doubt.
bool lacksEntryPoint(const std::string& library) {
    const std::vector<std::string_view> names(VstPluginInstance::kEntryPointNames.begin(),
                                              VstPluginInstance::kEntryPointNames.end());
    const std::optional<bool> defines = platform::definesDynamicSymbol(library, names);
    return defines.has_value() && !*defines;
}

} // namespace

std::string VstManager::unloadableReason(const std::string& path, const std::vector<std::string>& companionFolders) {
    try {
        const std::string library = VstPluginInstance::libraryFileOf(path);
        std::error_code error;
        // A bundle resolves to itself only when it holds no library for this machine.
        if (library == path && fs::is_directory(path, error)) return "bundle_without_library";
        if (std::string reason = headerReason(library); !reason.empty()) return reason;
        if (!lacksEntryPoint(library)) return {};
        if (!VstPluginInstance::looksForCompanion(path)) return "no_entry_point";
        const std::optional<std::string> companion = VstPluginInstance::companionOf(path, companionFolders);
        if (!companion) return "no_vst2_companion";
        // The companion is opened as it is, without a search of its own.
        if (std::string reason = headerReason(*companion); !reason.empty()) return reason;
        return lacksEntryPoint(*companion) ? "no_entry_point" : std::string();
    } catch (const std::exception&) {
        // What cannot be examined is not marked: a load will say what is wrong with it.
        return {};
    }
}

std::vector<VstPluginInfo> VstManager::getPlugins() const {
    std::lock_guard<std::mutex> lock(listMutex_);
    return plugins_;
}

void VstManager::addScanPath(const std::string& folder) {
    if (folder.empty()) return;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        if (std::find(scanPaths_.begin(), scanPaths_.end(), folder) != scanPaths_.end()) return;
        scanPaths_.push_back(folder);
    }
    notify(nullptr);
}

void VstManager::removeScanPath(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        const auto found = std::find(scanPaths_.begin(), scanPaths_.end(), folder);
        if (found == scanPaths_.end()) return;
        scanPaths_.erase(found);
    }
    notify(nullptr);
}

void VstManager::startScan() {
    if (stopRequested()) return;
    // Taken before the lock: a call from the previous scan's callback, while this call joins that scan,
    // returns here instead of waiting for the lock held by its own joiner.
    if (scanning_.exchange(true, std::memory_order_seq_cst)) return;
    try {
        std::lock_guard<std::mutex> lock(scanMutex_);
        // The destructor sets stop before it takes the lock to join: a scan started now would outlive it.
        if (stopRequested()) {
            scanning_.store(false, std::memory_order_seq_cst);
            return;
        }
        // The previous scan may still be in its callback. From that very thread the join raises
        // resource_deadlock_would_occur and the thread object stays as it is.
        if (scanThread_.joinable()) scanThread_.join();
        scanThread_ = std::thread([this] { scanThreadMain(); });
    } catch (...) {
        // Left true, no scan could ever start again.
        scanning_.store(false, std::memory_order_seq_cst);
        throw;
    }
}

void VstManager::scanThreadMain() {
    platform::nameCurrentThread("VST scan");
    if (!runGuarded("VST scan", [this] { runScan(); })) {
        // The scan died without a result; later scans must still be able to start.
        scanning_.store(false, std::memory_order_seq_cst);
    }
}

void VstManager::runScan() {
    std::vector<std::string> folders;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        folders = scanPaths_;
    }
    folders = distinctFolders(folders);
    poco_information(vstLogger(),
                     "Starting VST plugin scan across " + std::to_string(folders.size()) + " directories");

    std::vector<VstPluginInfo> found;
    std::set<platform::FileIdentity> walked;
    // Where a load looks for the companion of a VST3 plug-in: what the scan marks must match what a load does.
    const std::vector<std::string> companionFolders = VstPluginInstance::defaultCompanionFolders();
    bool stopped = false;
    for (const std::string& folder : folders) {
        if (stopRequested()) {
            stopped = true;
            break;
        }
        try {
            if (!walkScanFolder(folder, stop_, walked, companionFolders, found)) {
                stopped = true;
                break;
            }
        } catch (const std::exception& e) {
            poco_warning(vstLogger(), "VST scan error in " + shownPath(folder) + ": " +
                                          sanitizeForLog(e.what(), kLoggedPathBytes * 2));
        }
    }
    // Stopped for destruction: the previous list stays, and nobody is told.
    if (stopped || stopRequested()) {
        scanning_.store(false, std::memory_order_seq_cst);
        return;
    }

    const std::size_t count = found.size();
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        plugins_ = std::move(found);
    }
    scanning_.store(false, std::memory_order_seq_cst);
    poco_information(vstLogger(), "VST plugin scan completed: found " + std::to_string(count) + " plugins");

    ScanComplete callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = onScanComplete_;
    }
    if (!callback) return;
    // The list is replaced either way: a failing listener costs its own message, not the scan.
    try {
        callback();
    } catch (const Poco::Exception& e) {
        poco_warning(vstLogger(), "m_onScanComplete exception: " + e.displayText());
    } catch (const std::exception& e) {
        poco_warning(vstLogger(), std::string("m_onScanComplete exception: ") + e.what());
    } catch (...) {
        poco_warning(vstLogger(), "m_onScanComplete threw a non-standard exception");
    }
}

} // namespace vantorel
