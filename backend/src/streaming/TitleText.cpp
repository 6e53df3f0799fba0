#include "streaming/TitleText.h"

#include "core/InstallationSerial.h"  // trim
#include "core/JsonText.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/JSON/Object.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include <algorithm>
#include <iterator>

#include <cstdint>

namespace vantorel {

namespace {

const std::string kSignature = "\xEF\xBB\xBF";

bool startsWithSignature(const std::string& bytes) {
    return bytes.size() >= kSignature.size() && bytes.compare(0, kSignature.size(), kSignature) == 0;
}

// Length of the valid UTF-8 sequence starting at `at`, or 0 when none starts there.
std::size_t validSequenceLength(const unsigned char* text, std::size_t left) {
    const unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    std::size_t length;
    uint32_t value;
    uint32_t least;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;  // a continuation byte or 11111xxx
    }
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    return length;
}

// Windows-1252 at 0x80..0x9F; its five unassigned positions become the replacement character.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

void appendWindows1252(std::string& out, unsigned char byte) {
    const uint32_t code = (byte >= 0x80 && byte <= 0x9F) ? kWindows1252High[byte - 0x80] : byte;
    char encoded[3];
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        encoded[0] = static_cast<char>(0xC0 | (code >> 6));
        encoded[1] = static_cast<char>(0x80 | (code & 0x3F));
        out.append(encoded, 2);
    } else {
        encoded[0] = static_cast<char>(0xE0 | (code >> 12));
        encoded[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        encoded[2] = static_cast<char>(0x80 | (code & 0x3F));
        out.append(encoded, 3);
    }
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// --- Latin-1 for ICY listeners ---

// Latin Extended-A (U+0100..U+017F) by base letter.
constexpr const char* kLatinExtendedA[128] = {
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d",   // 0100
    "D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g",   // 0110
    "G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i",   // 0120
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l", "L", "l", "L", // 0130
    "l", "L", "l", "N", "n", "N", "n", "N", "n", "'n", "N", "n", "O", "o", "O", "o",  // 0140
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s", // 0150
    "S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u",   // 0160
    "U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s",   // 0170
};

// Cyrillic U+0410..U+042F (the lower-case letters U+0430..U+044F are these in lower case).
constexpr const char* kCyrillic[32] = {
    "A", "B", "V", "G", "D", "E", "Zh", "Z", "I", "Y", "K", "L", "M", "N", "O", "P",
    "R", "S", "T", "U", "F", "Kh", "Ts", "Ch", "Sh", "Shch", "", "Y", "", "E", "Yu", "Ya",
};

// Greek U+0391..U+03A9 (U+03A2 is unassigned; the lower-case letters U+03B1..U+03C9 follow the same order,
// final sigma at U+03C2).
constexpr const char* kGreek[24] = {
    "A", "V", "G", "D", "E", "Z", "I", "Th", "I", "K", "L", "M",
    "N", "X", "O", "P", "R", "S", "T", "Y", "F", "Ch", "Ps", "O",
};

struct Replacement {
    std::uint32_t code;
    const char* text;
};

// Marks and letters from elsewhere that have a look-alike; sorted by code for the search.
constexpr Replacement kLookAlikes[] = {
    {0x0180, "b"},   {0x0192, "f"},   {0x01A0, "O"},   {0x01A1, "o"},   {0x01AF, "U"},   {0x01B0, "u"},
    {0x01CD, "A"},   {0x01CE, "a"},   {0x01CF, "I"},   {0x01D0, "i"},   {0x01D1, "O"},   {0x01D2, "o"},
    {0x01D3, "U"},   {0x01D4, "u"},   {0x0218, "S"},   {0x0219, "s"},   {0x021A, "T"},   {0x021B, "t"},
    {0x02B9, "'"},   {0x02BA, "\""},  {0x02BB, "'"},   {0x02BC, "'"},   {0x02C6, "^"},   {0x02DC, "~"},
    {0x0386, "A"},   {0x0388, "E"},   {0x0389, "I"},   {0x038A, "I"},   {0x038C, "O"},   {0x038E, "Y"},
    {0x038F, "O"},   {0x0390, "i"},   {0x03AA, "I"},   {0x03AB, "Y"},   {0x03AC, "a"},   {0x03AD, "e"},
    {0x03AE, "i"},   {0x03AF, "i"},   {0x03B0, "y"},   {0x03CA, "i"},   {0x03CB, "y"},   {0x03CC, "o"},
    {0x03CD, "y"},   {0x03CE, "o"},
    {0x0401, "Yo"},  {0x0404, "Ye"},  {0x0406, "I"},   {0x0407, "Yi"},  {0x0451, "yo"},  {0x0454, "ye"},
    {0x0456, "i"},   {0x0457, "yi"},  {0x0490, "G"},   {0x0491, "g"},   {0x2000, " "},   {0x2001, " "},
    {0x2002, " "},   {0x2003, " "},   {0x2004, " "},   {0x2005, " "},   {0x2006, " "},   {0x2007, " "},
    {0x2008, " "},   {0x2009, " "},   {0x200A, " "},   {0x200B, ""},    {0x200C, ""},    {0x200D, ""},
    {0x2010, "-"},   {0x2011, "-"},   {0x2012, "-"},   {0x2013, "-"},   {0x2014, "-"},   {0x2015, "-"},
    {0x2018, "'"},   {0x2019, "'"},   {0x201A, "'"},   {0x201B, "'"},   {0x201C, "\""},  {0x201D, "\""},
    {0x201E, "\""},  {0x201F, "\""},  {0x2020, "+"},   {0x2022, "\xB7"}, {0x2026, "..."}, {0x202F, " "},
    {0x2032, "'"},   {0x2033, "\""},  {0x2039, "<"},   {0x203A, ">"},   {0x2044, "/"},   {0x205F, " "},
    {0x2060, ""},    {0x20AC, "EUR"}, {0x2116, "No"},  {0x2122, "TM"},  {0x2190, "<-"},  {0x2192, "->"},
    {0x2212, "-"},   {0x2215, "/"},   {0x3000, " "},   {0xFB01, "fi"},  {0xFB02, "fl"},  {0xFEFF, ""},
    {0xFF02, "\""},  {0xFF07, "'"},
};

constexpr bool sortedByCode() {
    for (std::size_t i = 1; i < std::size(kLookAlikes); ++i)
        if (kLookAlikes[i - 1].code >= kLookAlikes[i].code) return false;
    return true;
}
static_assert(sortedByCode(), "the look-alikes are searched by code");

// The Latin-1 letter for a base letter and a combining accent (U+0300 grave, U+0301 acute, U+0302
// circumflex, U+0303 tilde, U+0308 diaeresis, U+030A ring, U+0327 cedilla); 0 when Latin-1 has none.
unsigned char composed(unsigned char base, std::uint32_t accent) {
    struct Row {
        std::uint32_t accent;
        const char* bases;
        const char* letters;
    };
    static constexpr Row rows[] = {
        {0x0300, "AEIOUaeiou", "\xC0\xC8\xCC\xD2\xD9\xE0\xE8\xEC\xF2\xF9"},
        {0x0301, "AEIOUYaeiouy", "\xC1\xC9\xCD\xD3\xDA\xDD\xE1\xE9\xED\xF3\xFA\xFD"},
        {0x0302, "AEIOUaeiou", "\xC2\xCA\xCE\xD4\xDB\xE2\xEA\xEE\xF4\xFB"},
        {0x0303, "ANOano", "\xC3\xD1\xD5\xE3\xF1\xF5"},
        {0x0308, "AEIOUaeiouy", "\xC4\xCB\xCF\xD6\xDC\xE4\xEB\xEF\xF6\xFC\xFF"},
        {0x030A, "Aa", "\xC5\xE5"},
        {0x0327, "Cc", "\xC7\xE7"},
    };
    for (const Row& row : rows) {
        if (row.accent != accent) continue;
        for (std::size_t i = 0; row.bases[i] != '\0'; ++i)
            if (static_cast<unsigned char>(row.bases[i]) == base) return static_cast<unsigned char>(row.letters[i]);
    }
    return 0;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// What Latin-1 shows for `code` (not a Latin-1 character): its look-alike, its letters, or nothing
// (`known` false: no look-alike, the character is dropped).
std::string latin1StandIn(std::uint32_t code, bool& known) {
    known = true;
    if (code >= 0x0100 && code <= 0x017F) return kLatinExtendedA[code - 0x0100];
    if (code >= 0x0410 && code <= 0x042F) return kCyrillic[code - 0x0410];
    if (code >= 0x0430 && code <= 0x044F) return lowerAscii(kCyrillic[code - 0x0430]);
    if (code >= 0x0391 && code <= 0x03A9 && code != 0x03A2) return kGreek[code - 0x0391 - (code > 0x03A2 ? 1 : 0)];
    if (code >= 0x03B1 && code <= 0x03C9) {
        if (code == 0x03C2) return "s";
        return lowerAscii(kGreek[code - 0x03B1 - (code > 0x03C2 ? 1 : 0)]);
    }
    const auto* end = std::end(kLookAlikes);
    const auto* found = std::lower_bound(std::begin(kLookAlikes), end, code,
                                         [](const Replacement& r, std::uint32_t c) { return r.code < c; });
    if (found != end && found->code == code) return found->text;
    known = false;
    return {};
}

std::uint32_t decodeAt(const unsigned char* text, std::size_t length) {
    if (length == 1) return text[0];
    std::uint32_t value = text[0] & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (text[i] & 0x3F);
    return value;
}

const std::vector<std::string> kJsonArtist = {"artist", "Artist", "ARTIST", "author", "by"};
const std::vector<std::string> kJsonTitle = {"title", "Title", "TITLE", "song", "Song", "track", "Track", "name"};
const std::vector<std::string> kJsonAlbum = {"album", "Album", "ALBUM"};
const std::vector<std::string> kJsonFormatted = {"formatted", "Formatted", "nowplaying", "now_playing", "text"};

const std::vector<std::string> kXmlArtist = {"artist", "Artist", "ARTIST", "author", "by", "singer"};
const std::vector<std::string>& kXmlTitle = kJsonTitle;
const std::vector<std::string>& kXmlAlbum = kJsonAlbum;
const std::vector<std::string> kXmlFormatted = {"formatted", "Formatted", "text", "raw"};

bool readJson(const std::string& text, StreamMetadata& metadata) {
    try {
        // Read as every other JSON text from outside: an integer beyond 64 bits stays the huge number it
        // is instead of wrapping round to a small one.
        const Poco::Dynamic::Var root = parseJson(text);
        if (root.type() != typeid(Poco::JSON::Object::Ptr)) return false;
        const Poco::JSON::Object::Ptr object = root.extract<Poco::JSON::Object::Ptr>();
        if (object.isNull()) return false;
        metadata.artist = firstJsonText(*object, kJsonArtist);
        metadata.title = firstJsonText(*object, kJsonTitle);
        metadata.album = firstJsonText(*object, kJsonAlbum);
        metadata.formatted = firstJsonText(*object, kJsonFormatted);
        return true;
    } catch (...) {
        metadata = StreamMetadata{};
        return false;
    }
}

// The document tree is built, searched and freed by recursion, so a watched file (which has no size
// limit) nesting elements a million deep would overflow the stack. The streaming parser reads any depth
// without recursion: it measures the nesting first, and a document deeper than any title needs is
// treated as one the XML library does not accept.
constexpr int kXmlDepthLimit = 1000;

class NestingDepth : public Poco::XML::DefaultHandler {
public:
    void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                      const Poco::XML::Attributes&) override {
        deepest_ = std::max(deepest_, ++depth_);
    }
    void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {
        --depth_;
    }
    int deepest() const { return deepest_; }

private:
    int depth_ = 0;
    int deepest_ = 0;
};

// Titles come from untrusted senders: a document must never pull in a local file or a URL.
template <typename Parser>
void refuseExternalEntities(Parser& parser) {
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
}

bool readXml(const std::string& text, StreamMetadata& metadata) {
    try {
        NestingDepth nesting;
        Poco::XML::SAXParser scanner;
        refuseExternalEntities(scanner);
        scanner.setContentHandler(&nesting);
        scanner.parseMemoryNP(text.data(), text.size());
        if (nesting.deepest() > kXmlDepthLimit) return false;

        Poco::XML::DOMParser parser;
        refuseExternalEntities(parser);
        const Poco::AutoPtr<Poco::XML::Document> document = parser.parseMemory(text.data(), text.size());
        metadata.artist = firstXmlText(document.get(), kXmlArtist);
        metadata.title = firstXmlText(document.get(), kXmlTitle);
        metadata.album = firstXmlText(document.get(), kXmlAlbum);
        metadata.formatted = firstXmlText(document.get(), kXmlFormatted);
        return true;
    } catch (...) {
        metadata = StreamMetadata{};
        return false;
    }
}

// KEY=value lines; true when they named an artist or a title. Album and formatted values stay in the
// record either way.
bool readLines(const std::string& text, StreamMetadata& metadata) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        const std::size_t equals = line.find('=');
        if (line.empty() || equals == std::string::npos) continue;
        const std::string key = upperAscii(trim(line.substr(0, equals)));
        const std::string value = trim(line.substr(equals + 1));
        if (key == "ARTIST" || key == "AUTHOR" || key == "BY") {
            metadata.artist = value;
        } else if (key == "TITLE" || key == "SONG" || key == "TRACK" || key == "NAME") {
            metadata.title = value;
        } else if (key == "ALBUM") {
            metadata.album = value;
        } else if (key == "FORMATTED" || key == "TEXT" || key == "NOWPLAYING") {
            metadata.formatted = value;
        }
    }
    return !metadata.artist.empty() || !metadata.title.empty();
}

void readSingleLine(const std::string& text, StreamMetadata& metadata) {
    std::string line = text;
    if (startsWith(line, "TITLE=")) {
        line = trim(line.substr(6));
    } else if (startsWith(line, "SONG=") || startsWith(line, "TEXT=")) {
        line = trim(line.substr(5));
    }
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
        metadata.title = line;
        metadata.formatted = line;
        return;
    }
    metadata.artist = trim(line.substr(0, dash));
    metadata.title = trim(line.substr(dash + 3));
    metadata.formatted = metadata.artist + " - " + metadata.title;
}

} // namespace

std::string toUtf8(const std::string& bytes) {
    const auto* text = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    const std::size_t begin = startsWithSignature(bytes) ? kSignature.size() : 0;
    std::size_t at = begin;
    while (at < size) {
        const std::size_t length = validSequenceLength(text + at, size - at);
        if (length == 0) break;
        at += length;
    }
    if (at == size) return bytes.substr(begin);

    std::string out;
    out.reserve((size - begin) * 3 / 2);
    out.append(bytes, begin, at - begin);  // the valid part before the first stray byte
    while (at < size) {
        const std::size_t length = validSequenceLength(text + at, size - at);
        if (length > 0) {
            out.append(bytes, at, length);
            at += length;
        } else {
            appendWindows1252(out, text[at]);
            ++at;
        }
    }
    return out;
}

std::string withoutControlCharacters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        const bool c1 = byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
            if (!inRun) out += ' ';
            inRun = true;
            if (c1) ++at;
            continue;
        }
        inRun = false;
        out += static_cast<char>(byte);
    }
    return out;
}

std::string latin1Title(const std::string& text, std::vector<std::size_t>* characterEnds) {
    const std::string utf8 = toUtf8(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    std::string out;
    out.reserve(utf8.size());
    // What was dropped leaves no run of blanks, nor one at either end: a blank after a dropped character
    // that a blank (or the start) is before goes too.
    bool afterDrop = false;
    std::size_t at = 0;
    while (at < utf8.size()) {
        // Valid throughout: toUtf8 gave it.
        const std::size_t length = std::max<std::size_t>(1, validSequenceLength(bytes + at, utf8.size() - at));
        const std::uint32_t code = decodeAt(bytes + at, length);
        at += length;
        if (code >= 0x0300 && code <= 0x036F) {
            // A combining accent: on the letter before it where Latin-1 has that letter, else left off.
            const unsigned char letter = out.empty() ? 0 : composed(static_cast<unsigned char>(out.back()), code);
            if (letter != 0) out.back() = static_cast<char>(letter);
            continue;
        }
        bool known = true;
        const std::string standIn = code < 0x100 ? std::string(1, static_cast<char>(code)) : latin1StandIn(code, known);
        // A character that becomes nothing (a zero-width space, a joiner) is dropped like one Latin-1 lacks.
        if (!known || standIn.empty()) {
            afterDrop = true;
            continue;
        }
        if (afterDrop && standIn == " " && (out.empty() || out.back() == ' ')) continue;
        afterDrop = false;
        out += standIn;
        if (characterEnds) characterEnds->push_back(out.size());
    }
    if (afterDrop && !out.empty() && out.back() == ' ') {
        out.pop_back();
        if (characterEnds && !characterEnds->empty() && characterEnds->back() > out.size()) characterEnds->pop_back();
    }
    return out;
}

void applyDisplayLine(StreamMetadata& metadata) {
    if (!metadata.formatted.empty()) return;
    if (!metadata.artist.empty() && !metadata.title.empty()) {
        metadata.formatted = metadata.artist + " - " + metadata.title;
    } else if (!metadata.title.empty()) {
        metadata.formatted = metadata.title;
    } else {
        metadata.formatted = metadata.artist;
    }
}

std::string firstJsonText(const Poco::JSON::Object& object, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (!object.has(key)) continue;
        std::string text;
        try {
            text = object.get(key).convert<std::string>();
        } catch (...) {
            // null, or a value the library cannot write as text: counts as empty
        }
        text = trim(text);
        if (!text.empty()) return text;
    }
    return {};
}

std::string firstXmlText(const Poco::XML::Document* document, const std::vector<std::string>& names) {
    if (document == nullptr) return {};
    for (const std::string& name : names) {
        const Poco::AutoPtr<Poco::XML::NodeList> found = document->getElementsByTagName(name);
        const Poco::XML::Node* first = found->item(0);
        if (first == nullptr) continue;
        const std::string text = trim(first->innerText());
        if (!text.empty()) return text;
    }
    return {};
}

StreamMetadata parseMetadata(const std::string& text, const std::string& source) {
    StreamMetadata metadata;
    try {
        std::string s = trim(startsWithSignature(text) ? text.substr(kSignature.size()) : text);
        // XML declares its own encoding, which its parser honours: only other texts are normalised here.
        if (!s.empty() && s[0] != '<') s = toUtf8(s);

        if (!s.empty() && s[0] == '{' && readJson(s, metadata)) {
            applyDisplayLine(metadata);
            metadata.source = source;
            return metadata;
        }
        if (!s.empty() && s[0] == '<' && readXml(s, metadata)) {
            applyDisplayLine(metadata);
            metadata.source = source;
            return metadata;
        }
        if (s.find('\n') != std::string::npos || s.find('\r') != std::string::npos) {
            if (readLines(s, metadata)) {
                applyDisplayLine(metadata);
                metadata.source = source;
                return metadata;
            }
        }
        metadata.source = source;
        readSingleLine(s, metadata);
    } catch (...) {
        // Only an allocation failure gets here: whatever was read stands.
        metadata.source = source;
    }
    return metadata;
}

} // namespace vantorel
