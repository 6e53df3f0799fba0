#include "WsHandler.h"

#include <gtest/gtest.h>

using vantorel::sanitizeForLog;

TEST(SanitizeForLog, ControlBytesAreReplacedAndLongTextIsCutOnACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string seventy(70, 'a');
    // 63 ASCII bytes, then a two-byte character at 63..64: a cut at 64 would split it.
    const std::string split = std::string(63, 'b') + "\xc3\xa9" + "tail";
    const Case cases[] = {
        {"plain", 64, "plain"},
        {"a\x01" "b", 64, "a?b"},
        {"tab\there\r\nnext\x7f", 64, "tab?here??next?"},
        {seventy, 64, std::string(64, 'a') + "..."},
        {std::string(64, 'c'), 64, std::string(64, 'c')},
        {split, 64, std::string(63, 'b') + "..."},
        {split, 65, std::string(63, 'b') + "\xc3\xa9" + "..."},
        {"caf\xc3\xa9", 64, "caf\xc3\xa9"}, // UTF-8 is kept as it is
        {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac..."},
        {"\x80\x80\x80", 1, "..."},       // only continuation bytes: backs off to nothing
        {"", 64, ""},
        {"abc", 0, "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeForLog(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    }
}
