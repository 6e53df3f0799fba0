#pragma once

// Header-only: the node side of the browser tests. Each browser test runs one script of
// backend/tests/browser (playwright-core driving Debian's chromium headless), which prints one line per
// check and exits non-zero when one failed; its screenshots are test artefacts in the build folder.

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

namespace vantorel::test {

inline const std::string kBrowserTests = std::string(VANTOREL_SOURCE_DIR) + "/backend/tests/browser";

// Runs a script of the browser tests with its arguments and echoes its check lines.
inline PeerResult runBrowserScript(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kBrowserTests + "/" + script};
    all.insert(all.end(), arguments.begin(), arguments.end());
    PeerResult run = runPeer("node", all);
    std::cout << run.output;
    return run;
}

// Where a browser test keeps its screenshots.
inline std::string artifactsFolder(const std::string& name) {
    return std::string(VANTOREL_TEST_BINARY_DIR) + "/artifacts/" + name;
}

// Every view's screenshot in both colour schemes at both window sizes: "<prefix><view>-<scheme>-<size>.png".
inline void expectScreenshots(const std::string& folder, const std::string& prefix,
                              std::initializer_list<const char*> views) {
    for (const char* viewName : views) {
        for (const char* scheme : {"light", "dark"}) {
            for (const char* size : {"1280x860", "390x844"}) {
                const std::string shot = folder + "/" + prefix + viewName + "-" + scheme + "-" + size + ".png";
                EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
            }
        }
    }
}

} // namespace vantorel::test

// The peers every browser test needs, and the node packages scripts/bootstrap installs for them.
#define VANTOREL_REQUIRE_BROWSER()                                                                            \
    do {                                                                                                      \
        VANTOREL_REQUIRE_PEER("node");                                                                        \
        VANTOREL_REQUIRE_PEER("chromium");                                                                    \
        ASSERT_TRUE(std::filesystem::exists(::vantorel::test::kBrowserTests + "/node_modules/axe-core/axe.min.js")) \
            << "the browser tests' node packages are missing from " << ::vantorel::test::kBrowserTests       \
            << " (scripts/bootstrap installs them)";                                                          \
    } while (false)
