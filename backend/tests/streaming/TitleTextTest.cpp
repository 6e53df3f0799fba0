/*
 * Tests how title texts are normalised and parsed. toUtf8 keeps well-formed UTF-8 and reads each
 * stray byte as Windows-1252, with a single leading byte order mark dropped. parseMetadata tries
 * JSON, then XML, then KEY=value lines, then a single line. withoutControlCharacters, latin1Title
 * and applyDisplayLine shape the displayed line. The XML tests check that external entities are
 * refused, entity bombs are stopped and deep nesting is handled. The bytes and hex helpers let
 * cases be written and failures printed as spaced hex. TitleTexts produces a repeatable random
 * stream of hostile texts for a test that runs 100000 of them.
 */
#include "streaming/TitleText.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vantorel {
namespace title_text_test {
namespace {

// "63 61 66 E9" -> the four bytes.
std::string bytes(const std::string& hex) {
    std::string out;
    // Reads two hex digits every three characters; for "63 61", i = 0 reads "63" and i = 3 reads
    // "61". An empty text gives no bytes, because the condition is simply i < hex.size().
    for (std::size_t i = 0; i + 1 < hex.size() + 1; i += 3) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string& text) {
    std::string out;
    char digits[4];
    for (unsigned char c : text) {
        // The first byte has no leading blank. digits has room for a blank, two digits and the
        // terminator.
        std::snprintf(digits, sizeof digits, out.empty() ? "%02X" : " %02X", c);
        out += digits;
    }
    return out;
}

// Well-formed UTF-8 by the byte ranges of the Unicode standard's table of well-formed sequences, an
// approach unlike the decoder under test (which decodes values and checks their ranges).
bool isWellFormedUtf8(const std::string& text) {
    const auto in = [](unsigned char c, int low, int high) { return c >= low && c <= high; };
    std::size_t i = 0;
    while (i < text.size()) {
        // Indexes relative to the current position i, which it captures by reference; callers
        // check left first so no read goes past the end.
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const std::size_t left = text.size() - i;
        const unsigned char b = at(0);
        // A C2 to DF lead needs one continuation byte; C0 and C1 would only form overlong pairs
        // and are refused.
        if (b <= 0x7F) { i += 1; continue; }
        if (in(b, 0xC2, 0xDF) && left >= 2 && in(at(1), 0x80, 0xBF)) { i += 2; continue; }
        if (left >= 3) {
            const unsigned char c = at(1), d = at(2);
            const bool tail = in(d, 0x80, 0xBF);
            // The second byte's range closes off overlong forms after E0 and surrogates after ED;
            // every other three-byte lead takes any continuation byte.
            if ((b == 0xE0 && in(c, 0xA0, 0xBF) && tail) || (in(b, 0xE1, 0xEC) && in(c, 0x80, 0xBF) && tail) ||
                (b == 0xED && in(c, 0x80, 0x9F) && tail) || (in(b, 0xEE, 0xEF) && in(c, 0x80, 0xBF) && tail)) {
                i += 3;
                continue;
            }
        }
        if (left >= 4) {
            const unsigned char c = at(1), d = at(2), e = at(3);
            const bool tail = in(d, 0x80, 0xBF) && in(e, 0x80, 0xBF);
            // The second byte needs to be at least 90 after F0, to refuse overlong forms, and at
            // most 8F after F4, to stay at or below U+10FFFF; leads from F5 upward match no rule.
            if ((b == 0xF0 && in(c, 0x90, 0xBF) && tail) || (in(b, 0xF1, 0xF3) && in(c, 0x80, 0xBF) && tail) ||
                (b == 0xF4 && in(c, 0x80, 0x8F) && tail)) {
                i += 4;
                continue;
            }
        }
        // A byte that starts no well-formed sequence, including a sequence cut off at the end,
        // makes the whole text ill-formed.
        return false;
    }
    return true;
}

// The UTF-8 byte order mark, which toUtf8 drops only at the very start.
const std::string kSignature = "\xEF\xBB\xBF";

// In each ill-formed case, every byte is mapped on its own; "C0 80" becomes C0 as C3 80 and 80 as
// the euro sign E2 82 AC, instead of one U+FFFD for the pair.
TEST(TitleTextTest, ToUtf8KeepsValidUtf8AndReadsStrayBytesAsWindows1252) {
    const struct {
        const char* in;
        const char* out;
        const char* why;
    } cases[] = {
        {"", "", "empty"},
        {"41 42", "41 42", "ASCII"},
        {"63 61 66 C3 A9", "63 61 66 C3 A9", "2-byte sequence"},
        {"E2 82 AC", "E2 82 AC", "3-byte sequence"},
        {"F0 9F 8E B5 41", "F0 9F 8E B5 41", "4-byte sequence"},
        {"ED 9F BF EE 80 80 F4 8F BF BF", "ED 9F BF EE 80 80 F4 8F BF BF", "next to the surrogates; U+10FFFF"},
        {"63 61 66 E9", "63 61 66 C3 A9", "Latin-1 e acute"},
        {"80", "E2 82 AC", "Windows-1252 euro sign"},
        {"81", "EF BF BD", "unassigned in Windows-1252"},
        {"8D", "EF BF BD", "unassigned in Windows-1252"},
        {"8F", "EF BF BD", "unassigned in Windows-1252"},
        {"90", "EF BF BD", "unassigned in Windows-1252"},
        {"9D", "EF BF BD", "unassigned in Windows-1252"},
        {"A0 FF", "C2 A0 C3 BF", "Latin-1 range"},
        {"C0 80", "C3 80 E2 82 AC", "overlong pair, each byte by itself"},
        {"E0 80 80", "C3 A0 E2 82 AC E2 82 AC", "overlong triple"},
        {"F0 80 80 80", "C3 B0 E2 82 AC E2 82 AC E2 82 AC", "overlong quadruple"},
        {"ED A0 80", "C3 AD C2 A0 E2 82 AC", "surrogate"},
        {"F4 90 80 80", "C3 B4 EF BF BD E2 82 AC E2 82 AC", "above U+10FFFF"},
        {"F8 88 80 80 80", "C3 B8 CB 86 E2 82 AC E2 82 AC E2 82 AC", "five-byte form"},
        {"41 E2 82", "41 C3 A2 E2 80 9A", "sequence cut off at the end"},
        {"C3 41", "C3 83 41", "lead byte followed by no continuation"},
        {"C3 A9 E9 F0 9F 8E B5 E9", "C3 A9 C3 A9 F0 9F 8E B5 C3 A9", "UTF-8 and Latin-1 mixed"},
        {"EF BB BF", "", "a signature alone"},
        {"EF BB BF 41", "41", "a signature before a text"},
        {"EF BB BF E9", "C3 A9", "a signature before Latin-1"},
        {"EF BB BF EF BB BF 41", "EF BB BF 41", "only one signature is dropped"},
        {"EF BB", "C3 AF C2 BB", "two bytes: no signature, cut off"},
        {"41 EF BB BF", "41 EF BB BF", "a signature later is a character"},
    };
    // The reason and the input are printed with each failure, since many outputs look alike in
    // hex.
    for (const auto& c : cases) {
        EXPECT_EQ(hex(toUtf8(bytes(c.in))), c.out) << c.why << " (in: " << c.in << ")";
    }
}

TEST(TitleTextTest, ToUtf8MapsEveryHighByteAsIconvReadsWindows1252) {
    // glibc's iconv as an independent table; it refuses the five unassigned positions, which map to
    // U+FFFD (checked above).
    test::TemporaryFolder folder;
    std::string highBytes;
    for (int b = 0x80; b <= 0xFF; ++b) {
        // These are the five positions Windows-1252 leaves unassigned, which iconv refuses; the
        // first test covers them.
        if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
        highBytes += static_cast<char>(b);
        // Without the blank, two high bytes such as C3 A9 would form valid UTF-8, which toUtf8
        // keeps as it is.
        highBytes += ' ';  // keeps every byte a sequence of its own
    }
    // Written in binary mode so the high bytes reach iconv unchanged.
    std::ofstream(folder.file("cp1252"), std::ios::binary) << highBytes;
    const test::PeerResult iconv = test::runPeer("iconv", {"-f", "WINDOWS-1252", "-t", "UTF-8", folder.file("cp1252")});
    ASSERT_EQ(iconv.exitCode, 0) << iconv.output;
    // Both sides are compared in hex, so a mismatch shows the differing bytes.
    EXPECT_EQ(hex(toUtf8(highBytes)), hex(iconv.output));
}

// One input text with the four fields parseMetadata is expected to give.
struct ParseCase {
    const char* why;
    std::string text;
    std::string artist, title, album, formatted;
};

TEST(TitleTextTest, ParseMetadataReadsJsonXmlLinesAndSingleLines) {
    const ParseCase cases[] = {
        // JSON
        {"signature before JSON", kSignature + R"({"artist":"A","title":"B"})", "A", "B", "", "A - B"},
        {"Artist and song members", R"({"Artist":" A ","song":"B","album":"C"})", "A", "B", "C", "A - B"},
        {"blank artist, then by", R"({"artist":" \t","by":"C","title":"T"})", "C", "T", "", "C - T"},
        {"formatted member wins", R"({"artist":"A","title":"B","formatted":" On air: A "})", "A", "B", "", "On air: A"},
        {"now_playing alone", R"({"now_playing":"A - B"})", "", "", "", "A - B"},
        {"only a title", R"({"name":"B"})", "", "B", "", "B"},
        {"only an artist", R"({"author":"A"})", "A", "", "", "A"},
        {"no known member", R"({"foo":"bar","data":{"title":"nested"}})", "", "", "", ""},
        {"numbers and booleans as text", R"({"artist":5,"title":true,"album":1.5})", "5", "true", "1.5", "5 - true"},
        {"integer beyond 64 bits never wraps round", R"({"title":18446744073709551617})", "", "1.8446744073709552e+19",
         "", "1.8446744073709552e+19"},
        {"null member counts as empty", R"({"title":null,"song":"S"})", "", "S", "", "S"},
        {"Latin-1 inside JSON", "{\"title\":\"caf\xE9\"}", "", "caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"brace that is not JSON", "{not json}", "", "{not json}", "", "{not json}"},
        {"brace, not JSON, with a dash", "{A - B", "{A", "B", "", "{A - B"},
        // XML
        {"title at any depth", "<np><meta><track><title> Deep </title></track></meta><artist>A</artist></np>", "A",
         "Deep", "", "A - Deep"},
        {"empty first title, then song", "<np><title> </title><song>S</song></np>", "", "S", "", "S"},
        {"only the first element of a name", "<np><title/><title>Second</title></np>", "", "", "", ""},
        {"all text below the element", "<np><title>A <b>B</b><![CDATA[ C]]></title><raw>R</raw></np>", "", "A B C",
         "", "R"},
        {"singer", "<np><singer>S</singer><Track>T</Track></np>", "S", "T", "", "S - T"},
        {"XML without the names, line rules not tried", "<np>\nTITLE=X\n</np>", "", "", "", ""},
        {"declared Latin-1 XML", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><title>caf\xE9</title>", "",
         "caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"malformed XML, then lines", "<np><title>A</np>\nARTIST=X\nTITLE=Y", "X", "Y", "", "X - Y"},
        {"malformed XML, then a single line", "<b>A - B", "<b>A", "B", "", "<b>A - B"},
        // KEY=value lines
        {"lines, keys in any case", "ARTIST=A\ntitle=B", "A", "B", "", "A - B"},
        {"lines with blanks and CRLF", " Artist = A \r\n\r\n  Track= B\r\n", "A", "B", "", "A - B"},
        {"later line overwrites, also empty", "TITLE=First\nTITLE=\nBY=A", "A", "", "", "A"},
        {"formatted line kept", "NOWPLAYING=On air\nARTIST=A\nNAME=B\nALBUM=C", "A", "B", "C", "On air"},
        {"lines without artist or title", "ALBUM=X\nFOO=1", "", "ALBUM=X\nFOO=1", "X", "ALBUM=X\nFOO=1"},
        {"lines without artist or title, formatted", "TEXT=F\nX=1", "", "F\nX=1", "", "F\nX=1"},
        {"value holding an equals sign", "TITLE=a=b\nARTIST=A", "A", "a=b", "", "A - a=b"},
        {"carriage returns alone: one line", "ARTIST=A\rTITLE=B", "A\rTITLE=B", "", "", "A\rTITLE=B"},
        // single line
        {"single line, lower-case key kept", "title=B", "", "title=B", "", "title=B"},
        {"TITLE prefix with a dash", "TITLE=A - B", "A", "B", "", "A - B"},
        {"SONG prefix", "SONG=  Hello  ", "", "Hello", "", "Hello"},
        {"TEXT prefix", "TEXT=x", "", "x", "", "x"},
        {"one prefix at most", "TITLE=SONG=x", "", "SONG=x", "", "SONG=x"},
        {"two blanks around the dash", "Artist  -  Title", "Artist", "Title", "", "Artist - Title"},
        {"first dash splits", "A - B - C", "A", "B - C", "", "A - B - C"},
        {"dash without blanks", "A-B", "", "A-B", "", "A-B"},
        {"Windows-1252 single line", "caf\xE9 \x96 x - y", "caf\xC3\xA9 \xE2\x80\x93 x", "y", "",
         "caf\xC3\xA9 \xE2\x80\x93 x - y"},
        {"blanks and line ends only", " \r\n\t \n ", "", "", "", ""},
        {"nothing", "", "", "", "", ""},
    };
    // Every parse is given "udp" as its source; the source must come back as given, and the
    // timestamp stays 0 because parsing sets no time.
    for (const ParseCase& c : cases) {
        const StreamMetadata m = parseMetadata(c.text, "udp");
        EXPECT_EQ(m.artist, c.artist) << c.why;
        EXPECT_EQ(m.title, c.title) << c.why;
        EXPECT_EQ(m.album, c.album) << c.why;
        EXPECT_EQ(m.formatted, c.formatted) << c.why;
        EXPECT_EQ(m.source, "udp") << c.why;
        EXPECT_EQ(m.timestamp, 0) << c.why;
    }
}

// Only control characters become blanks: a no-break space (C2 A0) is a character, and a lone lead byte at
// the end is left to the UTF-8 rules.
TEST(TitleTextTest, ControlCharactersBecomeOneBlankPerRun) {
    // Each run of control characters becomes one blank. A lone C2 at the end stays, and C2 80 C2
    // 9F are the two-byte controls that become a single blank.
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\n\r\nb", "a b"},      {std::string("\0\0x", 3), " x"}, {"a\x7F" "b", "a b"},
        {"no\xC2\xA0" "break", "no\xC2\xA0" "break"}, {"end\xC2", "end\xC2"}, {"\xC2\x80\xC2\x9F", " "},
        {"plain", "plain"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(withoutControlCharacters(given), expected) << given;
}

// What a listener whose player reads Latin-1 gets: every character Latin-1 has as it is, typographic marks as
// their ASCII look-alikes, other letters transliterated, the rest dropped without leaving a run of blanks.
TEST(TitleTextTest, Latin1TitleKeepsWhatLatin1ShowsAndFoldsOrDropsTheRest) {
    // toUtf8 turns each single byte from A0 to FF into the same Latin-1 character, and latin1Title
    // must give back that one byte. Printable ASCII must also pass through unchanged.
    for (unsigned code = 0x20; code <= 0xFF; ++code) {
        if (code >= 0x7F && code < 0xA0) continue; // controls: made blanks before any of this
        const std::string latin1(1, static_cast<char>(code));
        EXPECT_EQ(latin1Title(toUtf8(latin1)), latin1) << "U+" << std::hex << code;
    }
    const struct {
        const char* name;
        std::string text;
        std::string latin1;
    } cases[] = {
        {"quotes, dashes and the ellipsis",
         "\xE2\x80\x98" "a\xE2\x80\x99 \xE2\x80\x9C" "b\xE2\x80\x9D \xE2\x80\x93 \xE2\x80\x94 \xE2\x80\x90 \xE2\x80\xA6",
         "'a' \"b\" - - - ..."},
        {"guillemets of one and of two", "\xE2\x80\xB9x\xE2\x80\xBA \xC2\xABy\xC2\xBB", "<x> \xABy\xBB"},
        {"a bullet, a minus and the euro", "\xE2\x80\xA2 \xE2\x88\x92" "5 \xE2\x82\xAC", "\xB7 -5 EUR"},
        {"Polish", "\xC5\x81\xC4\x85ka \xC5\x9Awi\xC4\x99ta \xC5\xBB\xC3\xB3\xC5\x82w", "Laka Swieta Z\xF3lw"},
        {"ligatures and Y diaeresis", "\xC5\x92uvre \xC5\x93il \xC4\xB2 \xC5\xB8", "OEuvre oeil IJ Y"},
        {"Czech and Romanian", "\xC5\xA0koda \xC5\x99\xC3\xAD\xC4\x8D \xC8\x98i \xC8\x9B" "a", "Skoda r\xED" "c Si ta"},
        {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\x81\xD0\xB6 \xD1\x89\xD1\x8E",
         "Privet, Yozh shchyu"},
        {"Greek with accents", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 \xCF\x83\xCE\xBF\xCF\x82", "Athina sos"},
        {"combining accents on letters Latin-1 has", "Cafe\xCC\x81 Ni\xCC\x88na man\xCC\x83" "ana", "Caf\xE9 N\xEFna ma\xF1" "ana"},
        {"a combining accent Latin-1 has no letter for", "x\xCC\x81 q\xCC\x8Cz", "x qz"},
        {"invisible characters", "a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c", "abc"},
        {"odd blanks", "a\xE2\x80\x89" "b\xE3\x80\x80" "c", "a b c"},
        {"dropped at the end", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "Caf\xE9"},
        {"dropped at the start", "\xE6\x97\xA5\xE6\x9C\xAC Caf\xC3\xA9", "Caf\xE9"},
        {"dropped between blanks", "A \xE6\x97\xA5 \xE6\x9C\xAC B", "A B"},
        {"an invisible character between blanks", "x \xE2\x80\x8B y", "x y"},
        {"dropped inside a word", "x\xF0\x9F\x8E\xB5y", "xy"},
        {"only dropped characters", "\xE6\x97\xA5\xE6\x9C\xAC", ""},
        {"blanks the operator typed stay", "A  B \xE2\x80\x93  C", "A  B -  C"},
        {"Windows-1252 bytes from a title source", "Don\x92t \x96 Caf\xE9", "Don't - Caf\xE9"},
    };
    for (const auto& c : cases) {
        // The case name is attached to any failure inside the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(latin1Title(c.text), c.latin1);
    }
}

// Only an empty formatted line is composed from artist and title. A formatted line holding just a
// blank counts as set and is kept.
TEST(TitleTextTest, DisplayLineComposesOnlyAnEmptyFormattedLine) {
    const struct {
        const char *artist, *title, *formatted, *expected;
    } cases[] = {
        {"A", "B", "", "A - B"}, {"", "B", "", "B"},       {"A", "", "", "A"},
        {"", "", "", ""},        {"A", "B", "F", "F"},     {"A", "B", " ", " "},
    };
    for (const auto& c : cases) {
        StreamMetadata m;
        m.artist = c.artist;
        m.title = c.title;
        m.formatted = c.formatted;
        applyDisplayLine(m);
        EXPECT_EQ(m.formatted, c.expected) << c.artist << "|" << c.title << "|" << c.formatted;
    }
}

TEST(TitleTextTest, XmlNeverPullsInExternalEntities) {
    test::TemporaryFolder folder;
    std::ofstream(folder.file("secret.txt")) << "LEAKED-SECRET";
    std::ofstream(folder.file("secret.dtd")) << "<!ENTITY leak 'LEAKED-SECRET'>";
    // A file URI pointing into the temporary folder, so an entity that was resolved would bring
    // the marker text into a field.
    const std::string uri = "file://" + folder.path();
    // The three documents use an external general entity, an external DTD, and an external
    // parameter entity that declares the entity used.
    const std::string documents[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE np [<!ENTITY s SYSTEM \"" + uri + "/secret.txt\">]><np><title>&s;</title></np>",
        "<?xml version=\"1.0\"?><!DOCTYPE np SYSTEM \"" + uri + "/secret.dtd\"><np><title>&leak;</title></np>",
        "<?xml version=\"1.0\"?><!DOCTYPE np [<!ENTITY % p SYSTEM \"" + uri +
            "/secret.dtd\"> %p;]><np><title>&leak;</title></np>",
    };
    for (const std::string& document : documents) {
        const StreamMetadata m = parseMetadata(document, "file");
        // All four text fields are searched, since an expanded entity could end up in any of them
        // by the parse rules.
        for (const std::string* field : {&m.artist, &m.title, &m.album, &m.formatted}) {
            EXPECT_EQ(field->find("LEAKED-SECRET"), std::string::npos) << document;
        }
        EXPECT_EQ(m.source, "file");
    }

    // An internal entity still expands: the parser reads documents, it only refuses to reach outside.
    const StreamMetadata internal =
        parseMetadata("<!DOCTYPE np [<!ENTITY a \"Artist\">]><np><artist>&a;</artist><title>T</title></np>", "file");
    EXPECT_EQ(internal.formatted, "Artist - T");
}

TEST(TitleTextTest, EntityExpansionBombIsRefused) {
    // Ten levels of tenfold expansion would make gigabytes of text.
    std::string document = "<?xml version=\"1.0\"?><!DOCTYPE np [<!ENTITY l0 \"lol\">";
    // Level 0 is 3 bytes and each level holds ten references to the level below, so l10 would
    // expand to 3 × 10^10 bytes.
    for (int level = 1; level <= 10; ++level) {
        document += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) document += "&l" + std::to_string(level - 1) + ";";
        document += "\">";
    }
    document += "]><np><title>&l10;</title></np>";
    const StreamMetadata m = parseMetadata(document, "udp");
    // Whatever rule reads the document, the title must stay under 1 MiB.
    EXPECT_LT(m.title.size(), 1u << 20);
    EXPECT_EQ(m.source, "udp");
}

TEST(TitleTextTest, DeepNestingInALargeTitleFileDoesNotExhaustTheStack) {
    // A watched file has no size limit: 200000 nested elements (1.4 MB) are far more than the document
    // tree's recursion survives, so such a document is read by the line rules like malformed XML.
    const auto nested = [](const std::string& open, const std::string& inner, const std::string& close,
                           std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += inner;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    const std::string deepXml = nested("<a>", "<title>T</title>", "</a>", 200000);
    const StreamMetadata xml = parseMetadata(deepXml, "file");
    // A title as long as the whole document shows that the text was taken as one single line, with
    // no dash to split it.
    EXPECT_EQ(xml.title.size(), deepXml.size());
    EXPECT_EQ(xml.source, "file");

    const std::string deepJson = "{\"title\":" + nested("[", "1", "]", 200000) + "}";
    const StreamMetadata json = parseMetadata(deepJson, "file");
    EXPECT_EQ(json.title.size(), deepJson.size());

    // Nesting as deep as a generous title document might use is still read.
    EXPECT_EQ(parseMetadata(nested("<a>", "<title>T</title>", "</a>", 900), "file").title, "T");
}

// Texts of up to 4095 bytes (the largest title datagram): random bytes, mutations of well-formed titles
// in every format, and deep JSON and XML nesting.
class TitleTexts {
public:
    // A fixed seed gives the same sequence of texts on each run, so a failure can be reproduced.
    explicit TitleTexts(uint64_t seed) : random_(seed) {}

    // Two in ten texts are random bytes, one in ten is deep nesting, and seven in ten are mutated
    // seeds.
    std::string next() {
        switch (pick(10)) {
            case 0: case 1: return randomBytes();
            case 2: return nesting();
            default: return mutated();
        }
    }

private:
    // The length bound every generator keeps to.
    static constexpr std::size_t kMaxLength = 4095;

    // Uniform in 0 to n - 1; n has to be at least 1, and every call here passes a size plus one or
    // a nonzero constant.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    char interestingByte() {
        // The NUL byte is appended on its own, because a string built from a char literal stops at
        // the first NUL.
        static const std::string bytes = std::string("{}[]<>\"':=,-/ \t\r\n\\&;!?#%") + "\xEF\xBB\xBF\xC3\xA9\x80\x81\xFF\xED\xF4\xC0" +
                                         std::string(1, '\0');
        return bytes[pick(bytes.size())];
    }

    std::string randomBytes() {
        // The length is drawn from 0 to kMaxLength inclusive.
        std::string text(pick(kMaxLength + 1), '\0');
        const bool interesting = pick(2) == 0;
        if (interesting) {
            for (char& c : text) c = interestingByte();
        } else {
            // Each 64-bit draw fills up to eight bytes; the last chunk copies only what is left of
            // the text.
            for (std::size_t i = 0; i < text.size(); i += 8) {
                const uint64_t word = random_();
                std::memcpy(text.data() + i, &word, std::min<std::size_t>(8, text.size() - i));
            }
        }
        // One text in three is made to start with a brace or an angle bracket, so it takes the
        // JSON or XML path.
        if (!text.empty() && pick(3) == 0) text[0] = "{<"[pick(2)];
        return text;
    }

    std::string nesting() {
        static const char* opens[] = {"{\"title\":", "[", "<a>", "<title>", "{\"a\":[", "<!--"};
        static const char* closes[] = {"}", "]", "</a>", "</title>", "]}", "-->"};
        const std::size_t kind = pick(std::size(opens));
        const std::string open = opens[kind];
        const std::string close = closes[kind];
        const std::string inner = pick(2) == 0 ? "\"x\"" : "T";
        // This is the deepest nesting that fits when fully closed; for "<a>" and "</a>" around
        // "T", (4095 - 1) / 7 = 584 levels.
        std::size_t depth = (kMaxLength - inner.size()) / (open.size() + close.size());
        if (pick(2) == 0) depth = pick(depth + 1);
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += inner;
        // One text in three closes only some of its levels, so parsers also see unterminated
        // nesting.
        const std::size_t closed = pick(3) == 0 ? pick(depth + 1) : depth;  // sometimes left unclosed
        for (std::size_t i = 0; i < closed; ++i) text += close;
        // Bracket nesting, or a bare inner value at depth 0, is half the time wrapped as a JSON
        // title member; the substr cut makes room for the wrapper.
        if (pick(2) == 0 && text[0] != '{' && text[0] != '<') text = "{\"title\":" + text.substr(0, kMaxLength - 12) + "}";
        // Cuts the text back to kMaxLength in any case.
        return text.substr(0, kMaxLength);
    }

    std::string mutated() {
        static const std::string seeds[] = {
            R"({"artist":"A","title":"B","album":"C","formatted":"F","Artist":5,"song":[1,{"x":null}]})",
            "\xEF\xBB\xBF{\"now_playing\":\"caf\xE9 - x\",\"by\":true}",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><np><artist>A</artist><title>T<b>x</b></title></np>",
            "<!DOCTYPE np [<!ENTITY a \"Artist\">]><np><singer>&a;</singer><raw><![CDATA[R]]></raw></np>",
            "ARTIST=A\r\nTITLE=B\r\nALBUM=C\nFORMATTED=F\nNOWPLAYING=N\n",
            "TITLE=Artist  -  Title - More",
            "SONG=caf\xE9 \x96 \x80 x",
        };
        static const char* tokens[] = {"{", "}", "<", ">", "</", "\"", "=", " - ", "\n", "\r", "\xEF\xBB\xBF", "&a;",
                                       "<![CDATA[", "]]>", "TITLE=", "\\u00e9", "\\ud800", "<!DOCTYPE"};
        // The seeds cover JSON with a signature and Latin-1, XML with a declared encoding, an
        // internal entity and CDATA, CRLF lines, and single-line prefixes.
        std::string text = seeds[pick(std::size(seeds))];
        const std::size_t mutations = 1 + pick(8);
        for (std::size_t m = 0; m < mutations; ++m) {
            // The position can be one past the end, so an insert can append; the overwrite and
            // erase cases check that it is in range.
            const std::size_t at = pick(text.size() + 1);
            switch (pick(5)) {
                case 0: if (at < text.size()) text[at] = static_cast<char>(pick(256)); break;
                case 1: text.insert(at, 1, interestingByte()); break;
                case 2: if (at < text.size()) text.erase(at, 1 + pick(8)); break;
                case 3: text.insert(at, tokens[pick(std::size(tokens))]); break;
                default: text += text.substr(pick(text.size() + 1)); break;  // repeat a tail
            }
            // Applied after every mutation, so repeated tail copies cannot grow the text past the
            // bound.
            if (text.size() > kMaxLength) text.resize(kMaxLength);
        }
        return text;
    }

    std::mt19937_64 random_;
};

TEST(TitleTextTest, RandomAndMutatedTextsNeverBreakTheParserOrTheNormalisation) {
    constexpr int kTexts = 100000;
    TitleTexts texts(0x7469746c65ULL);
    int failures = 0;
    // The loop stops after ten failures, so a broken build does not print thousands of texts.
    for (int i = 0; i < kTexts && failures < 10; ++i) {
        const std::string text = texts.next();
        const auto fail = [&](const std::string& what) {
            ++failures;
            // Only the first 200 bytes are printed, in hex, since texts may hold NULs and
            // ill-formed bytes.
            ADD_FAILURE() << what << " for text " << i << ": " << hex(text.substr(0, 200));
        };

        // Any exception from the parser counts as a failure; the text is then still checked by
        // toUtf8.
        try {
            const StreamMetadata m = parseMetadata(text, "udp");
            if (m.source != "udp" || m.timestamp != 0) fail("source or timestamp changed");
        } catch (...) {
            fail("parseMetadata threw");
        }

        const std::string once = toUtf8(text);
        if (!isWellFormedUtf8(once)) fail("toUtf8 gave ill-formed UTF-8");
        // A leading signature is the one change toUtf8 may make to well-formed UTF-8.
        const bool signature = text.size() > 2 && text.compare(0, 3, kSignature) == 0;
        if (isWellFormedUtf8(text) && !signature && once != text) fail("toUtf8 changed valid UTF-8");
        const std::string twice = toUtf8(once);
        const bool onceSigned = once.size() > 2 && once.compare(0, 3, kSignature) == 0;
        // A second pass must change nothing, except that it drops a signature now at the start;
        // "EF BB BF EF BB BF 41" gives "EF BB BF 41" on the first pass and "41" on the second.
        if (twice != (onceSigned ? once.substr(3) : once)) fail("toUtf8 is not stable");
    }
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace title_text_test
} // namespace vantorel
