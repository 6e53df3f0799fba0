#include "streaming/protocols/ProtocolText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {
namespace protocol_text_test {
using namespace vantorel;

namespace {

struct AnswerCase {
    const char* name;
    std::string answer;
    bool ok;
    std::string message;
};


} // namespace

TEST(ParseAdminAnswer, StatusLineAndMessageElementDecide) {
    const AnswerCase cases[] = {
        {"empty answer", "", false, "no answer"},
        {"200 with the success words between blanks",
         "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n<iceresponse><message> Metadata "
         "Update Successful </message><return>1</return></iceresponse>",
         true, "Metadata Update Successful"},
        {"200 with the success words in another case", "HTTP/1.0 200 OK\r\n\r\n<message>metadata update SUCCESSFUL</message>",
         true, "metadata update SUCCESSFUL"},
        {"200 without a message element", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nfine", true, "HTTP/1.0 200 OK"},
        {"204 without a message element", "HTTP/1.1 204 No Content\r\n\r\n", true, "HTTP/1.1 204 No Content"},
        {"200 with another message", "HTTP/1.0 200 OK\r\n\r\n<message>\tMountpoint will not accept URL updates\r\n</message>",
         false, "Mountpoint will not accept URL updates"},
        {"200 with an unclosed message element", "HTTP/1.0 200 OK\r\n\r\n<message>Refused", true, "HTTP/1.0 200 OK"},
        {"200 with an empty message element", "HTTP/1.0 200 OK\r\n\r\n<message>  </message>", true, "HTTP/1.0 200 OK"},
        {"401 line", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", false, "HTTP/1.1 401 Unauthorized"},
        {"403 with a message element", "HTTP/1.0 403 Forbidden\r\n\r\n<message>Bad mount</message>", false,
         "HTTP/1.0 403 Forbidden -- Bad mount"},
        {"html instead of HTTP", "<html>\n<body>nope</body></html>", false, "not an HTTP answer: <html>"},
        {"html with a message element", "<html>\n<message>Go away</message>", false,
         "not an HTTP answer: <html> -- Go away"},
        {"status with a letter", "HTTP/1.0 2x0 OK\r\n\r\n", false, "not an HTTP answer: HTTP/1.0 2x0 OK"},
        {"status cut short", "HTTP/1.0 20", false, "not an HTTP answer: HTTP/1.0 20"},
        {"no space after the version", "HTTP/1.0\r\n\r\n", false, "not an HTTP answer: HTTP/1.0"},
        {"bare HTTP/", "HTTP/", false, "not an HTTP answer: HTTP/"},
        {"line feed only", "HTTP/1.0 200 OK\nX: y\n\n", true, "HTTP/1.0 200 OK"},
        {"long odd line cut at 80 bytes", std::string(100, 'x') + "\r\n", false,
         "not an HTTP answer: " + std::string(80, 'x')},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const AdminAnswer answer = parseAdminAnswer(c.answer);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.message, c.message);
    }
}

TEST(UrlEncode, KeepsOnlyTheUnreservedCharacters) {
    EXPECT_EQ(urlEncode("A - B & C"), "A%20-%20B%20%26%20C");
    EXPECT_EQ(urlEncode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(urlEncode("a.b_c-d~e"), "a.b_c-d~e");
    EXPECT_EQ(urlEncode("x+y=z?a/b#c%d"), "x%2By%3Dz%3Fa%2Fb%23c%25d");
    EXPECT_EQ(urlEncode(""), "");

    // Every byte value: letters, digits and "-._~" stay, everything else is %XX in upper case.
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        char expected[4];
        std::snprintf(expected, sizeof expected, "%%%02X", value);
        SCOPED_TRACE(value);
        EXPECT_EQ(urlEncode(std::string(1, c)), unreserved ? std::string(1, c) : std::string(expected));
    }
}

// A path as a query value: the same as urlEncode for every byte but "/", which stays.
TEST(UrlEncodePath, KeepsOnlyTheUnreservedCharactersAndTheSlash) {
    EXPECT_EQ(urlEncodePath("/live&song=X#y%z?w v"), "/live%26song%3DX%23y%25z%3Fw%20v");
    EXPECT_EQ(urlEncodePath("/radio/a+b"), "/radio/a%2Bb");
    EXPECT_EQ(urlEncodePath("/caf\xC3\xA9"), "/caf%C3%A9");
    for (int value = 0; value < 256; ++value) {
        const std::string c(1, static_cast<char>(value));
        SCOPED_TRACE(value);
        EXPECT_EQ(urlEncodePath(c), c == "/" ? c : urlEncode(c));
    }
}

TEST(FirstLine, EndsAtTheFirstCarriageReturnOrLineFeed) {
    EXPECT_EQ(firstLine("HTTP/1.0 200 OK\r\nX: y"), "HTTP/1.0 200 OK");
    EXPECT_EQ(firstLine("OK2\nicy-caps:11"), "OK2");
    EXPECT_EQ(firstLine("a\rb\nc"), "a");
    EXPECT_EQ(firstLine("no break"), "no break");
    EXPECT_EQ(firstLine("\r\nrest"), "");
    EXPECT_EQ(firstLine(""), "");
}

// What a server is sent as the title: no "'" that could end the quoted field the servers put titles in,
// and no more than the request has room for, cut at the end of a whole UTF-8 character.
TEST(TitleForServer, QuotesCannotEndTheFieldAndTheTitleFitsAtAWholeCharacter) {
    const std::string eAcute = "\xC3\xA9";          // 2 bytes, 6 encoded
    const std::string euro = "\xE2\x82\xAC";        // 3 bytes, 9 encoded
    const std::string clef = "\xF0\x9D\x84\x9E";    // 4 bytes, 12 encoded
    const struct {
        const char* name;
        std::string title;
        std::size_t room;
        std::string sent;
    } cases[] = {
        {"plain", "Artist - Title", 100, "Artist - Title"},
        {"a forged field", "A - B';StreamUrl='http://forged.example/", 1000,
         "A - B' ;StreamUrl='http://forged.example/"},
        {"an apostrophe", "Don't Stop", 100, "Don't Stop"},
        {"exactly the room", "abc", 3, "abc"},
        {"one byte too many", "abcd", 3, "abc"},
        {"a blank costs three", "a b", 3, "a"},
        {"no room", "abc", 0, ""},
        {"two-byte character kept whole", "caf" + eAcute, 9, "caf" + eAcute},
        {"two-byte character not split", "caf" + eAcute, 8, "caf"},
        {"three-byte character not split", "x" + euro + euro, 18, "x" + euro},
        {"four-byte character not split", clef + clef, 23, clef},
        {"a field's end counts as defused", "a';b", 4, "a'"},
        {"a stray continuation byte stands alone", std::string("a\x80") + "b", 4, std::string("a\x80")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sent = titleForServer(c.title, c.room);
        EXPECT_EQ(sent, c.sent);
        EXPECT_LE(urlEncode(sent).size(), c.room);
        EXPECT_EQ(sent.find("';"), std::string::npos);
    }
    // A long title of multi-byte characters fills the room as far as whole characters go.
    std::string long_;
    for (int i = 0; i < 2000; ++i) long_ += euro;
    const std::string cut = titleForServer(long_, 3800);
    EXPECT_EQ(cut.size(), 3 * (3800 / 9));
}

// An Ogg stream's listeners read the title from its comments, where a quote ends nothing: it is kept. In an
// ICY field only what would end it early ("';") is defused, the rest of the quotes kept: listeners read
// "StreamTitle='Rock'n'Roll';" as Rock'n'Roll. For every listener a control character becomes a blank (a
// run of them one blank): a line break would end the ICY field, and a NUL cuts the title short at the
// server.
TEST(TitleForServer, OnlyAFieldsEndIsDefusedForIcyListenersAndControlCharactersBecomeBlanksForAll) {
    const struct {
        std::string title;
        std::string icy;
        std::string ogg;
    } cases[] = {
        {"Don't", "Don't", "Don't"},
        {"a';b", "a' ;b", "a';b"},
        {"';", "' ;", "';"},
        {"'", "'", "'"},
        {"'';;'", "'' ;;'", "'';;'"},
        {"x';';y", "x' ;' ;y", "x';';y"},
        {"Rock'n'Roll", "Rock'n'Roll", "Rock'n'Roll"},
        {"line1\r\nline2", "line1 line2", "line1 line2"},
        {"a'\n;b", "a' ;b", "a' ;b"},
        {std::string("A\0B", 3), "A B", "A B"},
        {"It's\ta\x1B[31mtest", "It's a [31mtest", "It's a [31mtest"},
        {"C1\xC2\x9Bhere", "C1 here", "C1 here"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(titleForServer(c.title, 1000, TitleField::Icy), c.icy);
        EXPECT_EQ(titleForServer(c.title, 1000, TitleField::OggComment), c.ogg);
    }
}

// In Latin-1 every character is one byte: the cut never keeps two bytes together that UTF-8 would, and a
// folded mark is judged as the ASCII it became.
TEST(TitleForServer, ALatin1TitleIsCutAtAnyByteAndItsFoldedQuotesAreDefused) {
    EXPECT_EQ(titleForServer("\xC3\x83\xC2\xA9x", 6, TitleField::Icy, TitleCharset::Latin1), "\xC3\xA9");
    EXPECT_EQ(titleForServer("\xC3\x83\xC2\xA9x", 3, TitleField::Icy, TitleCharset::Latin1), "\xC3");
    EXPECT_EQ(titleForServer("A\xE2\x80\x99;B", 100, TitleField::Icy, TitleCharset::Latin1), "A' ;B");
    EXPECT_EQ(titleForServer("A\xE2\x80\x99;B", 100, TitleField::OggComment, TitleCharset::Utf8), "A\xE2\x80\x99;B");
}

// A character that grows when folded to Latin-1 (a transliteration, a look-alike of several letters) is cut
// whole or left off, never in part; the blank that defuses a field's end goes with the quote before it.
TEST(TitleForServer, ALatin1TitleIsCutAtTheEndOfAWholeFoldedCharacter) {
    const std::string shch = "\xD0\xA9";         // Cyrillic: "Shch"
    const std::string ellipsis = "\xE2\x80\xA6"; // "..."
    const std::string typedApostrophe = "\xE2\x80\x99";
    const struct {
        std::string title;
        std::size_t room;
        std::string sent;
    } cases[] = {
        {shch + shch, 3, ""},
        {shch + shch, 4, "Shch"},
        {shch + shch, 7, "Shch"},
        {shch + shch, 8, "ShchShch"},
        {"a" + ellipsis, 3, "a"},
        {"a" + ellipsis, 4, "a..."},
        {"x" + typedApostrophe + ";y", 4, "x"},
        {"x" + typedApostrophe + ";y", 7, "x' "},
        {"x" + typedApostrophe + ";y", 10, "x' ;"},
        {"x" + typedApostrophe + ";y", 11, "x' ;y"},
        {"Caf\xC3\xA9 \xE6\x97\xA5 \xE2\x80\x93 Z", 12, "Caf\xE9 -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " in " + std::to_string(c.room));
        const std::string sent = titleForServer(c.title, c.room, TitleField::Icy, TitleCharset::Latin1);
        EXPECT_EQ(sent, c.sent);
        EXPECT_LE(urlEncode(sent).size(), c.room);
    }
}

TEST(HttpStatus, OnlyAStatusLineHasOne) {
    const struct {
        std::string line;
        int status;
    } cases[] = {
        {"HTTP/1.0 200 OK", 200}, {"HTTP/1.1 403 Forbidden (200)", 403}, {"HTTP/1.0 2x0 OK", 0},
        {"ICY 200 OK", 0},        {"OK2", 0},                            {"HTTP/1.0 20", 0},
        {"200 OK", 0},            {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(httpStatus(c.line), c.status) << c.line;
}

} // namespace protocol_text_test
} // namespace
