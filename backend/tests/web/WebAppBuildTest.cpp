// The browser application as the build puts it into the asset table: the fixed set of files, hashed
// names under /assets/, the seven user manuals, the size budget of the script, the style sheet and the
// manuals as stored, and a build that gives the same bytes again from an unchanged tree.
#include "web/WebAssets.h"
#include "support/FixtureWebAssets.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {
namespace web_app_build_test {
using namespace vantorel;
using namespace vantorel::test;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps every byte as it is, so the folder comparisons below are byte-exact.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Relative path -> bytes of every file below the folder.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    // A std::map keyed by relative path makes two folders compare equal whatever order the
    // directory iterator visits them in; only regular files are kept, so empty directories never
    // count.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    }
    return files;
}

// The web application's source tree: the npm prefix for building, and where its node packages must
// already be installed.
const std::string kWebSource = std::string(VANTOREL_SOURCE_DIR) + "/web";

// Arguments after "--" go to the build script; --emptyOutDir clears the target first, so leftovers
// from an earlier build can neither hide nor cause a difference between two builds.
PeerResult buildInto(const fs::path& folder) {
    return runPeer("npm", {"--prefix", kWebSource, "run", "--silent", "build", "--", "--outDir", folder.string(),
                           "--emptyOutDir", "--logLevel", "warn"});
}

} // namespace

// Each row of the embedded table must match a pattern, and each pattern must match exactly one
// row; only the hashed files under /assets/ are marked immutable, since their names change
// whenever their content does.
TEST(WebAppBuild, TheTableHoldsTheApplicationsFilesWithinTheirBudget) {
    struct Expected {
        std::regex path;
        const char* mime;
        bool immutable;
    };
    const std::vector<Expected> expected = {
        {std::regex(R"(/index\.html)"), "text/html; charset=utf-8", false},
        {std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)"), "text/javascript; charset=utf-8", true},
        {std::regex(R"(/assets/style-[A-Za-z0-9_-]{8}\.css)"), "text/css; charset=utf-8", true},
        {std::regex(R"(/assets/inter-latin-wght-normal-[A-Za-z0-9_-]{8}\.woff2)"), "font/woff2", true},
        {std::regex(R"(/assets/inter-latin-wght-italic-[A-Za-z0-9_-]{8}\.woff2)"), "font/woff2", true},
        {std::regex(R"(/quillbrook\.svg)"), "image/svg+xml", false},
        {std::regex(R"(/vantorel\.svg)"), "image/svg+xml", false},
        {std::regex(R"(/orrisfield\.svg)"), "image/svg+xml", false},
        {std::regex(R"(/manual/user_manual_de\.html)"), "text/html; charset=utf-8", false},
        {std::regex(R"(/manual/user_manual_en\.html)"), "text/html; charset=utf-8", false},
        {std::regex(R"(/manual/user_manual_es\.html)"), "text/html; charset=utf-8", false},
        {std::regex(R"(/manual/user_manual_fr\.html)"), "text/html; charset=utf-8", false},
        {std::regex(R"(/manual/user_manual_it\.html)"), "text/html; charset=utf-8", false},
        {std::regex(R"(/manual/user_manual_nl\.html)"), "text/html; charset=utf-8", false},
        {std::regex(R"(/manual/user_manual_pt\.html)"), "text/html; charset=utf-8", false},
    };
    // One counter per pattern, checked at the end: a missing file leaves a 0, and two hashed
    // scripts, such as a stale one beside a fresh one, give a 2.
    std::vector<int> matches(expected.size(), 0);
    std::string script;
    std::string styleSheet;
    for (const EmbeddedAssetRow& row : webAssetRows()) {
        const std::string path = row.path;
        bool known = false;
        // Every matching pattern is counted, so overlapping patterns would also show up as a count
        // above 1.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (!std::regex_match(path, expected[i].path)) continue;
            known = true;
            ++matches[i];
            EXPECT_STREQ(row.asset.mime, expected[i].mime) << path;
            EXPECT_EQ(row.asset.immutable, expected[i].immutable) << path;
            EXPECT_TRUE(row.asset.gzip) << path;
        }
        EXPECT_TRUE(known) << "a file nobody asked for: " << path;
        // The script's path is kept for the entry page check below; the 200 KiB budget applies to
        // the size as stored, not after unpacking.
        if (path.ends_with(".js")) {
            script = path;
            EXPECT_LT(row.asset.size, 200u * 1024) << path << " as stored";
        }
        if (path.starts_with("/manual/")) {
            EXPECT_LT(row.asset.size, 40u * 1024) << path << " as stored";
            // The two letters after the prefix are the language: /manual/user_manual_fr.html gives
            // "fr", which the page's html tag must declare.
            const std::string lang = path.substr(std::string("/manual/user_manual_").size(), 2);
            // Stored bytes are unscrambled first and then gunzipped, the reverse of how the table
            // holds them, before their text can be searched.
            const std::string page = gunzip(unscrambledBytes(row.asset));
            EXPECT_NE(page.find("<html lang=\"" + lang + "\">"), std::string::npos) << path;
            EXPECT_EQ(page.find("://"), std::string::npos) << path << " names another origin";
        }
        if (path.ends_with(".css")) {
            styleSheet = path;
            EXPECT_LT(row.asset.size, 40u * 1024) << path << " as stored";
        }
    }
    // Here a pattern that no row matched fails as well, which the per-row loop alone cannot catch.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(matches[i], 1) << "row " << i;

    // The entry page loads exactly these two, from this origin.
    const EmbeddedAsset* entry = findEmbeddedAsset("/index.html");
    ASSERT_NE(entry, nullptr);
    const std::string page = gunzip(unscrambledBytes(*entry));
    EXPECT_NE(page.find("src=\"" + script + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"" + styleSheet + "\""), std::string::npos) << page;
    // Stricter than the manuals' check: "http" must not appear anywhere, so no absolute address of
    // either scheme can slip in.
    EXPECT_EQ(page.find("http"), std::string::npos) << "the entry page names another origin:\n" << page;
}

TEST(WebAppBuild, AnUnchangedTreeBuildsToTheSameBytes) {
    VANTOREL_REQUIRE_PEER("npm");
    // The test builds but never installs, so missing packages fail at once with a hint instead of
    // as an obscure npm error.
    ASSERT_TRUE(fs::exists(kWebSource + "/node_modules/vite/package.json"))
        << "the web application's node packages are missing (the build installs them)";
    TemporaryFolder scratch;
    const fs::path first = fs::path(scratch.path()) / "first";
    const fs::path second = fs::path(scratch.path()) / "second";
    const PeerResult a = buildInto(first);
    ASSERT_EQ(a.exitCode, 0) << a.output;
    const PeerResult b = buildInto(second);
    ASSERT_EQ(b.exitCode, 0) << b.output;
    const auto one = folderContents(first);
    // Map equality compares the set of paths and every file's bytes; the third comparison ties the
    // folder the binary embedded to the current tree.
    EXPECT_EQ(one, folderContents(second));
    EXPECT_EQ(one, folderContents(VANTOREL_WEB_DIR)) << "the embedded folder differs from a fresh build";

    // And the embedding of equal folders is equal too.
    const fs::path rowsA = fs::path(scratch.path()) / "a.cpp";
    const fs::path rowsB = fs::path(scratch.path()) / "b.cpp";
    // The embed tool, run with "rows", turns each folder into generated source; identical output
    // shows that embedding adds no ordering or timestamp differences.
    ASSERT_EQ(runPeer(VANTOREL_EMBED_TOOL, {first.string(), rowsA.string(), "rows"}).exitCode, 0);
    ASSERT_EQ(runPeer(VANTOREL_EMBED_TOOL, {second.string(), rowsB.string(), "rows"}).exitCode, 0);
    EXPECT_EQ(readFile(rowsA), readFile(rowsB));
}

} // namespace web_app_build_test
} // namespace
