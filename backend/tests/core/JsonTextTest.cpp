// Parsing client and stored JSON: integers beyond 64 bits stay huge instead of wrapping into small ones.
#include "core/JsonText.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

namespace {
namespace json_text_test {
using namespace vantorel;

// Integer literals outside the range from the signed 64-bit minimum to the unsigned 64-bit maximum
// get ".0" appended so they parse as doubles; both limits stay integers. Exponent forms are
// untouched, leading zeros still count toward the width, and string contents, escaped quotes and
// an unterminated string pass through unchanged.
TEST(JsonText, IntegersBeyond64BitsBecomeFractionsAndNothingElseChanges) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"band":18446744073709551617})", R"({"band":18446744073709551617.0})"},
        {R"({"band":18446744073709551616,"id":3})", R"({"band":18446744073709551616.0,"id":3})"},
        {R"([18446744073709551615,-9223372036854775808])", R"([18446744073709551615,-9223372036854775808])"},
        {R"([-9223372036854775809, 1e400, 2.5e19, 00018446744073709551616])",
         R"([-9223372036854775809.0, 1e400, 2.5e19, 00018446744073709551616.0])"},
        // Texts are never touched, escaped quotes included.
        {R"({"a":"18446744073709551617","b":"x\"18446744073709551617\\","c":36893488147419103233})",
         R"({"a":"18446744073709551617","b":"x\"18446744073709551617\\","c":36893488147419103233.0})"},
        {R"({"unterminated":"18446744073709551617)", R"({"unterminated":"18446744073709551617)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withWideIntegersAsFractions(c.text), c.expected);
    }
}

// Each listed number lies above the unsigned 64-bit maximum, so its value must come back as a
// non-integer near its true size, not as wrapped low bits.
TEST(JsonText, TheParsedValueIsTheHugeNumberNotItsLowBits) {
    for (const char* digits : {"18446744073709551616", "18446744073709551617", "18446744073709551619",
                               "18446744073709551620", "36893488147419103233"}) {
        SCOPED_TRACE(digits);
        const auto object = parseJson(std::string(R"({"band":)") + digits + "}").extract<Poco::JSON::Object::Ptr>();
        const Poco::Dynamic::Var band = object->get("band");
        EXPECT_FALSE(band.isInteger());
        EXPECT_GT(band.convert<double>(), 1.8e19);
    }
    // Within 64 bits an integer stays an integer.
    const auto object = parseJson(R"({"a":18446744073709551615,"b":-9223372036854775808,"c":2})")
                            .extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(object->get("a").convert<Poco::UInt64>(), 18446744073709551615ull);
    EXPECT_EQ(object->get("b").convert<Poco::Int64>(), std::numeric_limits<Poco::Int64>::min());
    EXPECT_EQ(object->get("c").convert<int>(), 2);
    // Malformed text still throws instead of yielding a value.
    EXPECT_THROW(parseJson("{"), Poco::Exception);
}

} // namespace json_text_test
} // namespace
