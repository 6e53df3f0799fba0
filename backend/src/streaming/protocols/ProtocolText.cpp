#include "streaming/protocols/ProtocolText.h"

#include "streaming/TitleText.h"

#include <Poco/URI.h>

#include <vector>


namespace vantorel {

namespace {

// Poco always encodes controls, non-ASCII bytes and its own unsafe set ("%<>{}|\"^`" among them); with
// these reserved characters added only the unreserved characters of RFC 3986 stay as they are.
constexpr const char* kReservedInQuery = "!#$&'()*+,/:;=?@[]";
// The same without "/", which stays readable in a path given as a query value.
constexpr const char* kReservedInQueryPath = "!#$&'()*+,:;=?@[]";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimBlanks(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

int statusOf(const std::string& line) {
    if (line.size() <= 4 || line.compare(0, 5, "HTTP/") != 0) return 0;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.size() - space - 1 < 3) return 0;
    int status = 0;
    for (std::size_t i = space + 1; i <= space + 3; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

std::string messageElement(const std::string& answer) {
    static const std::string open = "<message>";
    static const std::string close = "</message>";
    const std::size_t start = answer.find(open);
    if (start == std::string::npos) return {};
    const std::size_t contentStart = start + open.size();
    const std::size_t end = answer.find(close, contentStart);
    if (end == std::string::npos) return {};
    return trimBlanks(answer.substr(contentStart, end - contentStart));
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The bytes of the character that starts at `text[at]`: a lead byte and the continuation bytes it
// announces (as many as follow), so that a cut never splits a character; any other byte stands alone.
std::size_t characterBytes(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xC0 && lead <= 0xDF ? 2 : 1;
    std::size_t end = at + 1;
    while (end < text.size() && end - at < length && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

} // namespace

int httpStatus(const std::string& line) { return statusOf(line); }

const char* charsetName(TitleCharset charset) { return charset == TitleCharset::Latin1 ? "ISO-8859-1" : "UTF-8"; }

std::string titleForServer(const std::string& title, std::size_t encodedBytes, TitleField field,
                           TitleCharset charset) {
    std::string safe = withoutControlCharacters(title);
    // Folded before the quotes are looked at: a typographic apostrophe becomes one. Where each character's
    // Latin-1 text ends is kept, so that the cut takes a transliteration or a look-alike whole or not at all.
    std::vector<std::size_t> ends;
    if (charset == TitleCharset::Latin1) safe = latin1Title(safe, &ends);
    if (field == TitleField::Icy) {
        // Listeners' players end the field at the first "';": a blank between the two keeps both characters
        // and ends nothing.
        for (std::size_t at = safe.find("';"); at != std::string::npos; at = safe.find("';", at + 3)) {
            safe.insert(at + 1, " ");
            for (std::size_t& end : ends) end += end > at ? 1 : 0;
        }
    }
    std::size_t encoded = 0;
    std::size_t at = 0;
    std::size_t nextEnd = 0;
    while (at < safe.size()) {
        std::size_t bytes = 0;
        if (charset == TitleCharset::Latin1) {
            while (nextEnd < ends.size() && ends[nextEnd] <= at) ++nextEnd;
            bytes = (nextEnd < ends.size() ? ends[nextEnd] : safe.size()) - at;
        } else {
            bytes = characterBytes(safe, at);
        }
        std::size_t cost = 0;
        for (std::size_t i = at; i < at + bytes; ++i) cost += isUnreserved(static_cast<unsigned char>(safe[i])) ? 1 : 3;
        if (encoded + cost > encodedBytes) break;
        encoded += cost;
        at += bytes;
    }
    safe.resize(at);
    return safe;
}

std::string urlEncode(const std::string& text) {
    std::string encoded;
    Poco::URI::encode(text, kReservedInQuery, encoded);
    return encoded;
}

std::string urlEncodePath(const std::string& path) {
    std::string encoded;
    Poco::URI::encode(path, kReservedInQueryPath, encoded);
    return encoded;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

std::string noAnswerText(std::chrono::milliseconds wait) {
    return "no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
}

AdminAnswer parseAdminAnswer(const std::string& answer) {
    if (answer.empty()) return {false, "no answer", 0, AdminAnswer::Source::NoAnswer};
    const std::string line = firstLine(answer);
    const int status = statusOf(line);
    const std::string message = messageElement(answer);
    const std::string detail = message.empty() ? std::string() : " -- " + message;
    if (status >= 200 && status <= 299) {
        if (!message.empty() && asciiLower(message) != "metadata update successful") return {false, message};
        return {true, message.empty() ? line : message};
    }
    if (status != 0) return {false, line + detail};
    return {false, "not an HTTP answer: " + line.substr(0, 80) + detail};
}

} // namespace vantorel
