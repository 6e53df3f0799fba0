/*
 * Builds a short machine identifier from three facts read through MachineFacts: the trimmed CPU
 * model name, the board serial (or the board's product name), and the first usable network
 * address. Each fact reader catches every exception and returns empty text, so installationSerial
 * only ever combines strings. It joins the facts with "|", hashes them with SHA-256 and keeps 24
 * hex digits behind "VANT". The helpers in the anonymous namespace do ASCII case mapping and
 * reject firmware placeholder serials and unusable addresses.
 */
#include "core/InstallationSerial.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <vector>

namespace vantorel {

namespace {

// Only space, tab, CR and LF are stripped; other control bytes and non-ASCII spaces stay in the
// text.
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Maps only A-Z, independent of the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool isPlaceholderSerial(const std::string& serial) {
    const std::string lower = lowerAscii(serial);
    // Matching happens in lower case and anywhere in the text, so "To Be Filled By ..." and
    // "Default String" are both caught.
    return lower.find("to be filled") != std::string::npos || lower.find("default string") != std::string::npos;
}

// Interfaces are taken in vector order. An address is trimmed before it is tested, so an address
// of only blanks counts as empty.
std::string firstUsableAddress(const std::vector<platform::NetworkInterface>& interfaces, bool hardwareOnly) {
    for (const platform::NetworkInterface& interface : interfaces) {
        if (hardwareOnly && !interface.hardware) continue;
        const std::string address = trim(interface.address);
        // Upper-casing makes "aa:bb:..." and "AA:BB:..." hash the same.
        if (!address.empty() && address != "00:00:00:00:00:00") return upperAscii(address);
    }
    return {};
}

} // namespace

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(text[begin])) ++begin;
    while (end > begin && isTrimmed(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string cpuName(const platform::MachineFacts& machine) {
    try {
        return trim(machine.cpuModelName());
    } catch (...) {
        return {};
    }
}

std::string boardId(const platform::MachineFacts& machine) {
    try {
        const std::string serial = trim(machine.boardSerial());
        if (!serial.empty() && !isPlaceholderSerial(serial)) return serial;
        const std::string product = trim(machine.boardName());
        if (!product.empty()) return product;
        // Reached when the serial is empty or a placeholder and the product name is empty; for
        // example, serial "Default string" with no product name returns "Default string".
        return serial;
    } catch (...) {
        return {};
    }
}

std::string macAddress(const platform::MachineFacts& machine) {
    try {
        const std::vector<platform::NetworkInterface> interfaces = machine.networkInterfaces();
        // Two passes over the same list: device-backed interfaces first, then every interface.
        const std::string hardware = firstUsableAddress(interfaces, true);
        if (!hardware.empty()) return hardware;
        return firstUsableAddress(interfaces, false);
    } catch (...) {
        return {};
    }
}

std::string machineHash(const std::string& cpu, const std::string& board, const std::string& address) {
    Poco::SHA2Engine sha256(Poco::SHA2Engine::SHA_256);
    sha256.update(cpu + "|" + board + "|" + address);
    return Poco::DigestEngine::digestToHex(sha256.digest());
}

std::string installationSerial(const platform::MachineFacts& machine) {
    try {
        const std::string cpu = cpuName(machine);
        const std::string board = boardId(machine);
        const std::string address = macAddress(machine);
        // The serial is empty only when all three facts are empty; a single empty fact still
        // hashes, as an empty field between the separators.
        if (cpu.empty() && board.empty() && address.empty()) return {};
        // The result keeps 24 of the 64 hex digits, so the serial is 28 characters long.
        return "VANT" + machineHash(cpu, board, address).substr(0, 24);
    } catch (...) {
        return {};
    }
}

} // namespace vantorel
