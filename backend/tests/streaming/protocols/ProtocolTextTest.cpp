#include "streaming/protocols/ProtocolText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
