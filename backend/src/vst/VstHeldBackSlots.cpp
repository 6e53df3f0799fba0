/*
 * Turns the slots a run holds back into the variable's text and reads that text back in the new
 * run. Encoding maps each reason text to a short code through one fixed table and replaces the
 * path by its SHA-256 in hex. Decoding checks every comma-separated entry against the same table,
 * the slot range and the digest form, maps the code back to its reason text and describes each
 * refused entry for the log. VstHandedOverHold::holds then compares a stored path's digest with
 * the carried one.
 */
#include "vst/VstHeldBackSlots.h"

#include "core/LogSanitizer.h"
#include "vst/VstLoadMarkers.h"
#include "vst/VstManager.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <cstddef>
#include <set>

namespace vantorel {

namespace {

// Every reason this program holds a slot back for, with the code that stands for it in the variable.
struct ReasonCode {
    const char* code;
    std::string reason;
};

const std::vector<ReasonCode>& reasonCodes() {
    // Built once, on first use, from the same functions that make these reasons elsewhere, so
    // encoding finds a code only for a reason text equal to one of these; "crash" stands for the
    // empty reason.
    static const std::vector<ReasonCode> codes{
        {"crash", std::string()},
        {"load", VstLoadMarkers::hangReason()},
        {"process", VstManager::stuckCallReason("processReplacing")},
        {"changes", VstManager::stuckCallReason("setParameter or effSetProgram (queued changes)")},
        {"call", VstManager::stuckCallReason("a call")},
    };
    return codes;
}

// SHA-256 gives 32 bytes, two hex digits each.
constexpr std::size_t kDigestHexDigits = 64;
// Eight entries of the longest form with their commas, and room to spare; a longer value was written by
// no run of this program.
constexpr std::size_t kLongestValue = 1024;
// A refused entry is quoted in the log cut to this many bytes.
constexpr std::size_t kQuotedEntryBytes = 96;

// An empty text passes; the caller checks the length first.
bool isLowerHex(const std::string& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string quoted(const std::string& entry) {
    std::string text(1, '\'');
    text += sanitizeForLog(entry, kQuotedEntryBytes);
    text += '\'';
    return text;
}

} // namespace

bool VstHandedOverHold::holds(const std::string& path) const {
    // An empty stored path never matches, not even "*".
    if (path.empty()) return false;
    return pathDigest == "*" || pathDigest == heldBackPathDigest(path);
}

std::string heldBackPathDigest(const std::string& path) {
    // An empty path, meaning whatever the slot stores, becomes the wildcard.
    if (path.empty()) return "*";
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(path);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string encodeHeldBackSlots(const std::vector<VstHeldBackSlot>& slots) {
    std::string value;
    std::set<int> written;
    for (const VstHeldBackSlot& held : slots) {
        // Slots outside 1..kSlotCount and a slot already written are dropped, so the first entry
        // for a slot wins; the slot is written as a single digit.
        if (held.slot < 1 || held.slot > VstManager::kSlotCount || !written.insert(held.slot).second) continue;
        const char* code = nullptr;
        for (const ReasonCode& known : reasonCodes()) {
            if (known.reason == held.reason) code = known.code;
        }
        if (code == nullptr) continue;
        if (!value.empty()) value += ',';
        // Slot 3 held back for hangReason at "/p/x.so" gives "3:load:" followed by the path's 64
        // hex digits.
        value += static_cast<char>('0' + held.slot);
        value += ':';
        value += code;
        value += ':';
        value += heldBackPathDigest(held.path);
    }
    return value;
}

std::vector<VstHandedOverHold> decodeHeldBackSlots(const std::string& value, std::vector<std::string>& refused) {
    std::vector<VstHandedOverHold> holds;
    // An empty value holds nothing back and refuses nothing.
    if (value.empty()) return holds;
    if (value.size() > kLongestValue) {
        refused.push_back("a value of " + std::to_string(value.size()) + " bytes, longer than any this program writes");
        return holds;
    }
    std::set<int> seen;
    std::size_t from = 0;
    // The "<=" reads one more entry after a trailing comma: "1:crash:*," yields "1:crash:*" and
    // then "", which is refused as not of the form.
    while (from <= value.size()) {
        const std::size_t comma = value.find(',', from);
        const std::string entry = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        from = comma == std::string::npos ? value.size() + 1 : comma + 1;

        // "<digit>:<code>:<digest>", nothing more and nothing less.
        const std::size_t first = entry.find(':');
        const std::size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
        // The first colon must be at index 1, so the slot is exactly one character; any further
        // colon ends up in the digest and fails its check.
        if (first != 1 || second == std::string::npos) {
            refused.push_back(quoted(entry) + " is not of the form <slot>:<reason>:<digest>");
            continue;
        }
        const char digit = entry[0];
        const std::string code = entry.substr(first + 1, second - first - 1);
        const std::string digest = entry.substr(second + 1);
        if (digit < '1' || digit > '0' + VstManager::kSlotCount) {
            refused.push_back(quoted(entry) + " names no slot from 1 to " + std::to_string(VstManager::kSlotCount));
            continue;
        }
        const ReasonCode* reason = nullptr;
        for (const ReasonCode& known : reasonCodes()) {
            if (code == known.code) reason = &known;
        }
        if (reason == nullptr) {
            refused.push_back(quoted(entry) + " gives no known reason");
            continue;
        }
        // Only lower-case hex of the full length, as heldBackPathDigest writes it, or "*" is
        // accepted.
        if (digest != "*" && (digest.size() != kDigestHexDigits || !isLowerHex(digest))) {
            refused.push_back(quoted(entry) + " carries no path digest");
            continue;
        }
        const int slot = digit - '0';
        // Checked last, so an invalid entry claims no slot and the first valid entry for a slot is
        // kept.
        if (!seen.insert(slot).second) {
            refused.push_back(quoted(entry) + " names slot " + std::to_string(slot) + " a second time");
            continue;
        }
        // The new run carries the reason's text, not its code.
        holds.push_back(VstHandedOverHold{slot, digest, reason->reason});
    }
    return holds;
}

} // namespace vantorel
