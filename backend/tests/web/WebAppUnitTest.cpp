// The browser application's own unit tests (web/tests/, node's test runner): the parts of the page that
// need no browser, such as the reader and writer of numbers in the seven languages.
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace web_app_unit_test {
using namespace vantorel::test;

TEST(WebAppUnit, TheApplicationsUnitTestsPass) {
    VANTOREL_REQUIRE_PEER("node");
    const PeerResult result = runPeer("node", {"--test", std::string(VANTOREL_SOURCE_DIR) + "/web/tests/"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("# fail 0"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("# pass 0"), std::string::npos) << "no test ran:\n" << result.output;
}

} // namespace web_app_unit_test
} // namespace
