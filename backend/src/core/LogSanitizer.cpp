#include "core/LogSanitizer.h"

namespace vantorel {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 character at `at`, or 0 when the bytes there do not form one.
std::size_t validCharacterLength(const std::string& text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;   // overlong below U+0800
        if (lead == 0xED) secondHigh = 0x9F;  // the surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;   // overlong below U+10000
        if (lead == 0xF4) secondHigh = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;  // a continuation byte, an overlong two-byte lead (C0, C1) or F5..FF
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < secondLow || byte(at + 1) > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(byte(at + i))) return 0;
    }
    return length;
}

// A character that ends or breaks a line in some reader although it is valid UTF-8.
bool breaksLine(const std::string& text, std::size_t at, std::size_t length) {
    const auto byte = [&text, at](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 1) return byte(0) < 0x20 || byte(0) == 0x7F;
    if (length == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;  // C1 controls U+0080..U+009F (NEL among them)
    // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
    return length == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
}

} // namespace

std::string sanitizeForLog(const std::string& text, std::size_t maxBytes) {
    std::size_t cut = maxBytes < text.size() ? maxBytes : text.size();
    // Back off to the start of a character; a run of continuation bytes cannot be longer than the cut.
    while (cut < text.size() && cut > 0 && isContinuation(static_cast<unsigned char>(text[cut]))) --cut;
    const std::string kept = text.substr(0, cut);
    std::string out;
    out.reserve(kept.size() + 3);
    for (std::size_t at = 0; at < kept.size();) {
        const std::size_t length = validCharacterLength(kept, at);
        if (length == 0) {
            // Each byte of a broken sequence on its own: the next byte may start a valid character.
            out += '?';
            ++at;
        } else if (breaksLine(kept, at, length)) {
            out.append(length, '?');
            at += length;
        } else {
            out.append(kept, at, length);
            at += length;
        }
    }
    if (cut < text.size()) out += "...";
    return out;
}

} // namespace vantorel
