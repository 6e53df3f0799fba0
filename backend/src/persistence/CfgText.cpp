#include "persistence/CfgText.h"

namespace vantorel {

namespace {

// The blanks the line syntax drops around keys and values.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

} // namespace

std::size_t cfgByteOrderMarkLength(const std::string& text) {
    return text.compare(0, kUtf8ByteOrderMark.size(), kUtf8ByteOrderMark) == 0 ? kUtf8ByteOrderMark.size() : 0;
}

std::map<std::string, std::string> parseCfgText(const std::string& text) {
    std::map<std::string, std::string> values;
    const std::size_t size = text.size();
    // The mark an editor may put in front of a UTF-8 file is no part of the first key.
    std::size_t at = cfgByteOrderMarkLength(text);
    while (at < size) {
        while (at < size && isBlank(text[at])) ++at;
        if (at == size) break;
        if (text[at] == '#' || text[at] == '!') {
            while (at < size && !isLineEnd(text[at])) ++at;
            continue;
        }
        const std::size_t keyStart = at;
        while (at < size && text[at] != '=' && text[at] != ':' && !isLineEnd(text[at])) ++at;
        const std::string key = trimmed(text.substr(keyStart, at - keyStart));
        std::string value;
        if (at < size && (text[at] == '=' || text[at] == ':')) {
            ++at;
            // Blanks written as themselves are dropped at either end; one behind a backslash is kept.
            // `kept` is the length up to and including the last character given through a backslash.
            std::size_t kept = 0;
            while (at < size && !isLineEnd(text[at])) {
                char c = text[at++];
                if (c != '\\') {
                    if (value.empty() && isBlank(c)) continue;
                    value += c;
                    continue;
                }
                if (at == size) break;
                c = text[at++];
                if (c == '\r' || c == '\n') {
                    // The value goes on on the next line.
                    if (c == '\r' && at < size && text[at] == '\n') ++at;
                    continue;
                }
                switch (c) {
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case 'n': c = '\n'; break;
                case 'f': c = '\f'; break;
                default: break;
                }
                value += c;
                kept = value.size();
            }
            std::size_t end = value.size();
            while (end > kept && isBlank(value[end - 1])) --end;
            value.resize(end);
        }
        values[key] = std::move(value);
    }
    return values;
}

std::string escapeCfgValue(const std::string& value) {
    std::size_t lead = 0;
    while (lead < value.size() && isBlank(value[lead])) ++lead;
    std::size_t trail = value.size();
    while (trail > lead && isBlank(value[trail - 1])) --trail;
    std::string escaped;
    escaped.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' || i < lead || i >= trail) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool cfgValueGoesOn(const std::string& line) {
    std::size_t backslashes = 0;
    for (std::size_t i = line.size(); i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 1;
}

bool cfgLineContinues(const std::string& line) {
    const std::size_t start = line.find_first_not_of(" \t\v\f");
    if (start == std::string::npos || line[start] == '#' || line[start] == '!') return false;
    // A line without a separator is a key alone, and a key never goes on on the next line.
    if (line.find_first_of("=:", start) == std::string::npos) return false;
    return cfgValueGoesOn(line);
}

} // namespace vantorel
