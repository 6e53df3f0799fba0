#include "LogSanitizer.h"

namespace vantorel {

std::string sanitizeForLog(const std::string& text, std::size_t maxBytes) {
    std::size_t cut = maxBytes < text.size() ? maxBytes : text.size();
    // Back off to the start of a character; a run of continuation bytes cannot be longer than the cut.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out = text.substr(0, cut);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    if (cut < text.size()) out += "...";
    return out;
}

} // namespace vantorel
