// The user manuals' generator (web/manual/generate.mjs) on a small fixture tree: what it writes from the
// section files and the parameter table, and each way the build refuses manuals that have fallen out of
// step with the application.
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace manual_generator_test {
using namespace vantorel::test;
namespace fs = std::filesystem;

namespace {

// Built from VANTOREL_SOURCE_DIR, so the script and the fixture are read from the source tree
// wherever the test binary runs.
const fs::path kGenerator = fs::path(VANTOREL_SOURCE_DIR) / "web/manual/generate.mjs";
const fs::path kFixture = fs::path(VANTOREL_SOURCE_DIR) / "backend/tests/web/manual-fixture";
// One page is expected per code, named user_manual_<code>.html, and its html element carries that
// code.
const char* const kLanguages[] = {"de", "en", "es", "fr", "it", "nl", "pt"};

std::string readFile(const fs::path& path) {
    // Binary mode keeps the bytes as written, which the expected strings need, since they hold
    // non-ASCII text such as "höchstens" and "…". A missing file reads as an empty string, so the
    // finds below fail rather than throw.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    // Truncation replaces the whole file, whether an edited copy is written back or a new file is
    // created.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The fixture tree copied into folder, with the generator run on it, writing below folder/out.
PeerResult generate(const fs::path& folder) {
    // Expects copyFixture to have filled folder/tree first; the output goes beside the copy, in
    // folder/out, so a refused run can be seen to have left out/manual absent.
    const fs::path tree = folder / "tree";
    // Every input path points into the scratch copy, so a case's edit never touches the fixture
    // itself.
    return runPeer("node", {kGenerator.string(), "--sections", (tree / "sections").string(), "--table",
                            (tree / "params/table.js").string(), "--texts", (tree / "texts").string(), "--panels",
                            (tree / "panels").string(), "--out", (folder / "out").string()});
}

void copyFixture(const fs::path& folder) {
    // Called once per scratch folder, so each case starts from the unedited fixture.
    fs::copy(kFixture, folder / "tree", fs::copy_options::recursive);
}

} // namespace

TEST(ManualGenerator, WritesSevenPagesWithTheTablesParametersGenerated) {
    VANTOREL_REQUIRE_PEER("node");
    TemporaryFolder scratch;
    copyFixture(scratch.path());
    const PeerResult result = generate(scratch.path());
    // Stops the test here, with the generator's output, since no page exists to read after a
    // failed run.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const char* lang : kLanguages) {
        SCOPED_TRACE(lang);
        const std::string page = readFile(fs::path(scratch.path()) / "out/manual" / (std::string("user_manual_") + lang + ".html"));
        EXPECT_NE(page.find(std::string("<html lang=\"") + lang + "\">"), std::string::npos);
        // The stage sections come from the table: one per stage, under the section that lists them, with
        // the stage's texts in this language and a row per parameter, band parameters included.
        EXPECT_NE(page.find("<h3 id=\"stage-glue\">Glue " + std::string(lang) + "</h3>"), std::string::npos);
        EXPECT_NE(page.find("<h3 id=\"stage-eq\">Equaliser " + std::string(lang) + "</h3>"), std::string::npos);
        // Parameter keys from both stages must each get a row.
        for (const char* key : {"<code>ratio</code>", "<code>sc_hp_hz</code>", "<code>type</code>"}) {
            EXPECT_NE(page.find(key), std::string::npos) << key;
        }
        EXPECT_NE(page.find("<li>1 = Shelf " + std::string(lang) + "</li>"), std::string::npos) << "choice meanings";
        EXPECT_NE(page.find("<th scope=\"col\">"), std::string::npos) << "tables have header cells";
        // No absolute address of any kind may appear, so the page links only within its own
        // origin.
        EXPECT_EQ(page.find("://"), std::string::npos) << "the page names another origin";
    }
    // Numbers and the rate-bound end in the language's own form.
    const std::string de = readFile(fs::path(scratch.path()) / "out/manual/user_manual_de.html");
    // German writes the decimal comma (2,5 where English writes 2.5) and words the rate-bound end
    // in German; each cell pair is a range followed by its default.
    EXPECT_NE(de.find("<td>20 … 0,45 × Abtastrate, höchstens 20000</td><td>100</td>"), std::string::npos);
    EXPECT_NE(de.find("<td>1 … 20</td><td>2,5</td>"), std::string::npos);
    const std::string en = readFile(fs::path(scratch.path()) / "out/manual/user_manual_en.html");
    EXPECT_NE(en.find("<td>20 … 0.45 × sample rate, at most 20000</td>"), std::string::npos);
    // A choice parameter's default is followed by that choice's meaning in this language.
    EXPECT_NE(en.find("<td>0 … 1</td><td>1 (Shelf en)</td>"), std::string::npos);
    EXPECT_NE(en.find("<a href=\"#stage-glue\">Glue en</a>"), std::string::npos) << "the table of contents lists the stages";
}

TEST(ManualGenerator, RefusesManualsOutOfStepWithTheApplication) {
    VANTOREL_REQUIRE_PEER("node");
    struct Case {
        const char* what;
        const char* file; // in the fixture tree
        // For example, the panel case gives an empty `from`, so panels/presets.js is written
        // whole: a panel that no section documents.
        const char* from; // replaced by `to`; empty: the file is written anew with `to`
        const char* to;
        const char* fault;
    };
    // Each case makes one edit to a fresh copy and expects the run to fail with exit code 1 and
    // the `fault` text in its output.
    const std::vector<Case> cases = {
        {"a language lacks a section's body", "sections/100-meters.js", "\n    pt: 'Os níveis em dBFS. Ver [Estágios](#stages).',\n", "\n",
         "100-meters.js: lacks the pt body"},
        {"a language lacks a section's title", "sections/200-stages.js", "it: 'Stadi', ", "", "200-stages.js: lacks the it title"},
        {"a translation is the English text with only names changed", "sections/100-meters.js",
         "nl: 'De niveaus in dBFS. Zie [Trappen](#stages).'", "nl: 'The levels in dBFS. See [Trappen](#stages).'",
         "100-meters.js: the nl body is the English text unchanged"},
        {"a stage of the table reaches no manual", "sections/200-stages.js", "stages: '*'", "stages: ['glue']",
         "stage eq: its parameters (enabled, type) are in no manual"},
        {"a parameter's choice text lacks a language", "texts/params.js", "it: 'Shelf it', ", "",
         "stage eq, parameter type: the text \"choice.eq.type.shelf\" lacks it"},
        {"a panel has no section", "panels/presets.js", "",
         "export default { id: 'presets', group: 'processing', order: 1, title: 'panel.presets', create() { return {}; } };\n",
         "panel \"presets\": no manual section documents it"},
        {"a section documents a panel under another id", "sections/100-meters.js", "panel: 'meters'", "panel: 'metering'",
         "documents the panel \"metering\", so its id must be \"metering\""},
        {"a link has no target", "sections/100-meters.js", "[Stages](#stages)", "[Stages](#nowhere)",
         "user_manual_en.html: the link \"#nowhere\" has no target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder scratch;
        copyFixture(scratch.path());
        const fs::path file = fs::path(scratch.path()) / "tree" / c.file;
        if (std::string(c.from).empty()) {
            writeFile(file, c.to);
        } else {
            std::string text = readFile(file);
            const std::size_t at = text.find(c.from);
            // Guards the fixture itself: if the `from` text had changed there, the edit would do
            // nothing and the case would test nothing.
            ASSERT_NE(at, std::string::npos) << "the fixture no longer holds: " << c.from;
            // Only the first occurrence of `from` is replaced.
            writeFile(file, text.replace(at, std::string(c.from).size(), c.to));
        }
        const PeerResult result = generate(scratch.path());
        // Exit code 1 specifically, so a crash with another code does not pass for a refusal.
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_NE(result.output.find(c.fault), std::string::npos) << result.output;
        // A refused run writes no pages at all, not even the languages that passed.
        EXPECT_FALSE(fs::exists(fs::path(scratch.path()) / "out/manual")) << "refused manuals are not written";
    }
}

} // namespace manual_generator_test
} // namespace
