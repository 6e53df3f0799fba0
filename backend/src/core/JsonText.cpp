#include "core/JsonText.h"

#include <Poco/JSON/Parser.h>

namespace vantorel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when the digits (no sign, no leading zeros beyond a lone "0") are a number above `limit`, a
// text of digits as well.
bool digitsAbove(const std::string& digits, const std::string& limit) {
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}

// An integer token (an optional minus and digits) that no 64-bit integer holds.
bool beyond64Bits(const std::string& token) {
    const bool negative = !token.empty() && token[0] == '-';
    std::string digits = token.substr(negative ? 1 : 0);
    const std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? std::string("0") : digits.substr(first);
    return negative ? digitsAbove(digits, "9223372036854775808") : digitsAbove(digits, "18446744073709551615");
}

} // namespace

std::string withWideIntegersAsFractions(const std::string& text) {
    std::string out;
    bool changed = false;
    std::size_t copied = 0;
    std::size_t at = 0;
    const std::size_t size = text.size();
    while (at < size) {
        const char c = text[at];
        if (c == '"') {
            // Skip the string, escapes included.
            for (++at; at < size && text[at] != '"'; ++at)
                if (text[at] == '\\') ++at;
            ++at;
            continue;
        }
        if (c != '-' && !isDigit(c)) {
            ++at;
            continue;
        }
        const std::size_t start = at;
        bool integer = true;
        while (at < size && (isDigit(text[at]) || text[at] == '-' || text[at] == '+' || text[at] == '.' ||
                             text[at] == 'e' || text[at] == 'E')) {
            if (!isDigit(text[at]) && !(at == start && text[at] == '-')) integer = false;
            ++at;
        }
        const std::string token = text.substr(start, at - start);
        if (!integer || token == "-" || !beyond64Bits(token)) continue;
        out.append(text, copied, at - copied);
        out += ".0";
        copied = at;
        changed = true;
    }
    if (!changed) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

Poco::Dynamic::Var parseJson(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(withWideIntegersAsFractions(text));
}

} // namespace vantorel
