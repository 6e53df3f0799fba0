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
