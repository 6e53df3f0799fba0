/*
 * Checks the web asset tables that the build's embed tool turns into code. Each row, unscrambled
 * and gunzipped, must give back exactly one file of its source folder, with its MIME type, its
 * immutable flag and a gzip header without a file name or time stamp. findEmbeddedAsset must match
 * only exact paths of the installed table. The tool must write byte-identical output for the same
 * files at another place, and must give unknown file kinds a fallback type with a warning. The
 * helpers list a folder's files under the same "/path" keys the rows use, so rows and files can be
 * compared one to one.
 */
#include "web/WebAssets.h"

#include "support/FixtureWebAssets.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <map>
#include <set>

namespace {
namespace web_assets_test {
using namespace vantorel;
using vantorel::test::gunzip;
using vantorel::test::readWholeFile;
using vantorel::test::runPeer;
using vantorel::test::TemporaryFolder;

namespace fs = std::filesystem;

namespace {

// Keys are "/" plus the path relative to the folder in generic form, so folder/assets/a.js becomes
// "/assets/a.js" with forward slashes on every platform. Directories are skipped, since only files
// have rows.
std::map<std::string, fs::path> filesOf(const fs::path& folder) {
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files["/" + fs::relative(entry.path(), folder).generic_string()] = entry.path();
    }
    return files;
}

// The kind is taken from the last '.', so "a.js.map" would look up ".map". at() throws for any
// extension outside these five, and so does a name without a dot, because rfind gives npos and
// substr(npos) throws.
std::string expectedMime(const std::string& path) {
    const std::map<std::string, std::string> kinds = {
        {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"}, {".woff2", "font/woff2"},
        {".svg", "image/svg+xml"},                 {".html", "text/html; charset=utf-8"},
    };
    return kinds.at(path.substr(path.rfind('.')));
}

// Every file of the folder is one row, and every row gives its file back: key removed, gunzipped.
void expectRoundTrip(std::span<const EmbeddedAssetRow> rows, const fs::path& folder) {
    const auto files = filesOf(folder);
    std::set<std::string> seen;
    for (const EmbeddedAssetRow& row : rows) {
        const std::string path = row.path;
        SCOPED_TRACE(path);
        // An ASSERT inside this void helper ends only the helper, so a stray row stops the check
        // of later rows but not the calling test.
        ASSERT_TRUE(files.count(path)) << "a row without a file";
        EXPECT_TRUE(seen.insert(path).second) << "a path twice";
        // The stored bytes must be unscrambled before the gzip header can be checked.
        const std::string stored = unscrambledBytes(row.asset);
        ASSERT_GE(stored.size(), 10u);
        // gzip, deflate, no flags (so no file name), time stamp 0.
        EXPECT_EQ(stored.substr(0, 3), std::string("\x1f\x8b\x08", 3));
        EXPECT_EQ(stored[3], '\0');
        EXPECT_EQ(stored.substr(4, 4), std::string(4, '\0'));
        EXPECT_EQ(gunzip(stored), readWholeFile(files.at(path)));
        EXPECT_EQ(std::string(row.asset.mime), expectedMime(path));
        // rfind(prefix, 0) == 0 is a prefix test, so only paths under /assets/ count as immutable.
        EXPECT_EQ(row.asset.immutable, path.rfind("/assets/", 0) == 0);
        EXPECT_TRUE(row.asset.gzip);
        // Stored scrambled: the raw bytes are not the gzip stream.
        EXPECT_NE(std::string(reinterpret_cast<const char*>(row.asset.data), 3), std::string("\x1f\x8b\x08", 3));
    }
    // With no path seen twice and every row matching a file, equal counts mean every file of the
    // folder has a row.
    EXPECT_EQ(seen.size(), files.size());
}

// The tool takes the source folder, the output file and the name of the function it generates.
vantorel::test::PeerResult embed(const fs::path& folder, const fs::path& output, const std::string& function) {
    return runPeer(VANTOREL_EMBED_TOOL, {folder.string(), output.string(), function});
}

} // namespace

TEST(WebAssets, EveryRowGivesItsFileBack) {
    {
        SCOPED_TRACE("the fixture folder");
        // The fixture table has exactly five rows.
        ASSERT_EQ(fixtureWebAssetRows().size(), 5u);
        expectRoundTrip(fixtureWebAssetRows(), VANTOREL_FIXTURE_WEB_DIR);
    }
    {
        SCOPED_TRACE("the program's web folder");
        expectRoundTrip(webAssetRows(), VANTOREL_WEB_DIR);
    }
    // An empty row list gives an empty table.
    EXPECT_TRUE(emptyWebAssetRows().empty());
    EXPECT_TRUE(makeEmbeddedAssetTable(emptyWebAssetRows()).empty());
}

TEST(WebAssets, TheProgramTableIsFilledBeforeMainAndHoldsTheEntryPage) {
    // No test table is installed here, so this looks in the program's own table.
    const EmbeddedAsset* entry = findEmbeddedAsset("/index.html");
    ASSERT_NE(entry, nullptr);
    const std::string page = gunzip(unscrambledBytes(*entry));
    EXPECT_NE(page.find("<title>"), std::string::npos);
    EXPECT_NE(page.find("<script type=\"module\""), std::string::npos) << page; // the application
    // The table holds one entry per row, so no row was lost when the table was built.
    EXPECT_EQ(makeEmbeddedAssetTable(webAssetRows()).size(), webAssetRows().size());
}

// A lookup is an exact match: nothing is normalised, decoded or resolved, so no request path can reach
// anything but a row.
TEST(WebAssets, LookupsAreExactMatchesOfTheTable) {
    const EmbeddedAssetTable table = makeEmbeddedAssetTable(fixtureWebAssetRows());
    // The table is a local, so it is uninstalled at the end of the test before it is destroyed.
    setEmbeddedAssetsForTesting(&table);
    EXPECT_NE(findEmbeddedAsset("/assets/index-Q7fZ2kLm.js"), nullptr);
    EXPECT_NE(findEmbeddedAsset("/manual/guide_en.html"), nullptr);
    // Traversal, percent-encoding, a different case, a trailing slash or space, a bare folder and
    // an embedded NUL all have to miss. The last string is built with an explicit length so that
    // it keeps its NUL.
    for (const std::string& path : std::vector<std::string>{"", "/", "index.html", "//index.html", "/./index.html", "/assets/../index.html",
                             "/manual/../logo.svg", "/%69ndex.html", "/INDEX.HTML", "/index.html/", "/logo.svg ",
                             "/assets", "/assets/", "/manual", "/../webroot/logo.svg",
                             "/../../../../etc/passwd", std::string("/index.html\0", 12)}) {
        EXPECT_EQ(findEmbeddedAsset(path), nullptr) << path;
    }
    setEmbeddedAssetsForTesting(nullptr);
    // With no table installed, even a path the fixture table holds finds nothing.
    EXPECT_EQ(findEmbeddedAsset("/assets/index-Q7fZ2kLm.js"), nullptr);
}

TEST(WebAssets, TheBuildStepGivesTheSameBytesForTheSameFolder) {
    TemporaryFolder work;
    // The same files at another place, written anew (other times, other directory order).
    const fs::path copy = fs::path(work.path()) / "elsewhere" / "web";
    fs::create_directories(copy.parent_path());
    fs::copy(VANTOREL_FIXTURE_WEB_DIR, copy, fs::copy_options::recursive);
    const fs::path first = fs::path(work.path()) / "first.cpp";
    const fs::path second = fs::path(work.path()) / "second.cpp";
    // Both runs generate the same function name, so only the folder's content and place differ.
    const auto one = embed(VANTOREL_FIXTURE_WEB_DIR, first, "fixtureWebAssetRows");
    ASSERT_EQ(one.exitCode, 0) << one.output;
    const auto two = embed(copy, second, "fixtureWebAssetRows");
    ASSERT_EQ(two.exitCode, 0) << two.output;
    const std::string text = readWholeFile(first);
    EXPECT_EQ(text, readWholeFile(second));
    // And the table the build compiled into this test is that same text.
    EXPECT_EQ(text, readWholeFile(VANTOREL_FIXTURE_WEB_ROWS));
    EXPECT_EQ(text.find(VANTOREL_FIXTURE_WEB_DIR), std::string::npos) << "the folder's location is in the output";
    // A changed file changes the table.
    std::ofstream(copy / "logo.svg", std::ios::app) << "<!-- changed -->";
    ASSERT_EQ(embed(copy, second, "fixtureWebAssetRows").exitCode, 0);
    EXPECT_NE(text, readWholeFile(second));
}

TEST(WebAssets, KindsOutsideTheKnownOnesBuildWithAWarning) {
    TemporaryFolder work;
    const fs::path folder = fs::path(work.path()) / "web";
    fs::create_directories(folder / "assets");
    // These names test case-insensitive extensions ("logo.PNG"), a double extension ("js.map" must
    // be typed as JSON) and names with no known kind.
    for (const char* name : {"favicon.ico", "manifest.json", "assets/index-Q7fZ2kLm.js.map", "logo.PNG", "notes.xyz",
                             "LICENSE"}) {
        // Each file holds its own name, so none of them is empty.
        std::ofstream(folder / name) << name;
    }
    const fs::path output = fs::path(work.path()) / "rows.cpp";
    const auto result = embed(folder, output, "someRows");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string text = readWholeFile(output);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/favicon.ico", "image/x-icon"},
        {"/manifest.json", "application/json; charset=utf-8"},
        {"/assets/index-Q7fZ2kLm.js.map", "application/json; charset=utf-8"},
        {"/logo.PNG", "image/png"},
        {"/notes.xyz", "application/octet-stream"},
        {"/LICENSE", "application/octet-stream"},
    };
    for (const auto& [path, mime] : rows) {
        const bool immutable = path.rfind("/assets/", 0) == 0;
        // Each row is expected on one line starting with {"path", {kAsset.
        EXPECT_NE(text.find("{\"" + path + "\", {kAsset"), std::string::npos) << path;
        const std::size_t row = text.find("{\"" + path + "\", {kAsset");
        const std::size_t end = text.find('\n', row);
        // Within that line the row must end with the MIME type, the immutable flag and the gzip
        // flag set to true.
        EXPECT_NE(text.substr(row, end - row).find("\"" + mime + "\", " + (immutable ? "true" : "false") + ", true}"),
                  std::string::npos)
            << text.substr(row, end - row);
    }
    // Only the two octet-stream fallbacks warn. A known kind such as favicon.ico must not be
    // mentioned in the output at all.
    EXPECT_NE(result.output.find("warning: no type known for web file '/notes.xyz'"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("warning: no type known for web file '/LICENSE'"), std::string::npos);
    EXPECT_EQ(result.output.find("favicon"), std::string::npos) << result.output;

    // A folder that does not exist makes the tool fail.
    EXPECT_NE(embed(folder / "missing", output, "someRows").exitCode, 0);
}

} // namespace web_assets_test
} // namespace
