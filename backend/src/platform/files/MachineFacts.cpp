/*
 * Reads CPU, board and network-interface facts from kernel pseudo files below a root folder,
 * joining each relative path onto that root. Every reader catches its own exceptions and returns
 * an empty value, so a missing or unreadable file only blanks that one fact. Attribute files are
 * read in binary up to a fixed bound and kept untrimmed. Interfaces are gathered from the net
 * folder with their index, then sorted before being returned.
 */
#include "platform/files/MachineFacts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

namespace vantorel::platform {

namespace {

// Kernel attribute files hold at most one page; the bound also keeps a stray large file in a
// replaced root from being read whole.
constexpr std::size_t kAttributeLimit = 4096;

std::string readAttribute(const std::string& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return {};
        // The buffer starts at the limit and is shrunk to what was read, so a longer file is cut
        // at 4096 bytes.
        std::string text(kAttributeLimit, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A directory or an unreadable file opens on some systems and then fails to read: gcount is 0.
        text.resize(static_cast<std::size_t>(in.gcount()));
        return text;
    } catch (...) {
        return {};
    }
}

bool onlyBlanks(const std::string& text) {
    return text.find_first_not_of(" \t") == std::string::npos;
}

} // namespace

MachineFacts::MachineFacts(std::string root) : root_(std::move(root)) {}

std::string MachineFacts::path(const std::string& relative) const {
    // An empty root gives the relative path as is, and a root ending in '/' gets no second slash:
    // "/" and "proc/cpuinfo" give "/proc/cpuinfo".
    if (root_.empty() || root_.back() == '/') return root_ + relative;
    return root_ + "/" + relative;
}

std::string MachineFacts::cpuModelName() const {
    try {
        std::ifstream in(path("proc/cpuinfo"));
        std::string line;
        while (std::getline(in, line)) {
            static const std::string key = "model name";
            // Only lines starting with the key count, and the text between the key and the colon
            // must be blanks, so "model name extra: x" is skipped.
            if (line.compare(0, key.size(), key) != 0) continue;
            const std::size_t colon = line.find(':', key.size());
            if (colon == std::string::npos) continue;
            if (!onlyBlanks(line.substr(key.size(), colon - key.size()))) continue;
            return line.substr(colon + 1);
        }
    } catch (...) {
    }
    return {};
}

std::string MachineFacts::boardSerial() const { return readAttribute(path("sys/class/dmi/id/board_serial")); }

std::string MachineFacts::boardName() const { return readAttribute(path("sys/class/dmi/id/board_name")); }

std::vector<NetworkInterface> MachineFacts::networkInterfaces() const {
    namespace fs = std::filesystem;
    struct Indexed {
        long long index;
        NetworkInterface interface;
    };
    std::vector<Indexed> found;
    try {
        std::error_code error;
        fs::directory_iterator it(path("sys/class/net"), error);
        // Errors go to an error code, so a missing net folder or a failed step ends the loop and
        // keeps what was found instead of throwing.
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const fs::path folder = it->path();
            // The largest index is the default, so an interface whose ifindex is missing or no
            // number sorts after all the others.
            Indexed entry{std::numeric_limits<long long>::max(), {}};
            entry.interface.name = folder.filename().string();
            const std::string indexText = readAttribute((folder / "ifindex").string());
            try {
                std::size_t used = 0;
                const long long index = std::stoll(indexText, &used);
                if (used > 0) entry.index = index;
            } catch (...) {
            }
            entry.interface.address = readAttribute((folder / "address").string());
            std::error_code linkError;
            // symlink_status does not follow the link, so even a "device" link that points nowhere
            // marks the interface as hardware.
            entry.interface.hardware = fs::exists(fs::symlink_status(folder / "device", linkError));
            found.push_back(std::move(entry));
        }
    } catch (...) {
    }
    // Equal indexes, as all missing ones are, fall back to the name, which makes the order the
    // same from call to call.
    std::sort(found.begin(), found.end(), [](const Indexed& a, const Indexed& b) {
        if (a.index != b.index) return a.index < b.index;
        return a.interface.name < b.interface.name;
    });
    std::vector<NetworkInterface> interfaces;
    interfaces.reserve(found.size());
    for (Indexed& entry : found) interfaces.push_back(std::move(entry.interface));
    return interfaces;
}

} // namespace vantorel::platform
