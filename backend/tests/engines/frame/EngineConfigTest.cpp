// The engine configuration record: every default, the widths of its fields, their order, and what
// copying and moving do with the nine texts.
#include "engines/frame/EngineConfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace {
namespace engine_config_test {
using namespace vantorel;

namespace {

// Numbers and switches compare as doubles (every default is exact in a double); texts as texts.
using Value = std::variant<double, std::string>;

struct Case {
    std::string name;
    Value actual;
    Value expected;
};

// Appends {"expr", c.expr, expected}; the name is the field path as written.
#define FIELD(expr, expected) \
    cases.push_back({#expr, Value(static_cast<double>(c.expr)), Value(static_cast<double>(expected))})
// Both sides of a text case hold the std::string alternative, so the comparison is text against
// text. Wrapping the literal in std::string keeps a const char* from being matched to any other
// alternative of Value.
#define TEXT(expr, expected) cases.push_back({#expr, Value(c.expr), Value(std::string(expected))})

// Builds one case for each scalar field of the device section and of the stage records, in
// declaration order: 17 device cases and 148 stage cases. Array members are left to
// bandAndSplitCases. A field that is added or removed needs its line here, or the total asserted
// in EveryDefault no longer matches.
std::vector<Case> deviceAndStageFieldCases(const EngineConfig& c) {
    std::vector<Case> cases;
    // Device and thread section.
    FIELD(enabled, true);
    TEXT(api, "default");
    TEXT(apiIn, "default");
    TEXT(apiOut, "default");
    // The device names default to empty texts, unlike api and its two siblings, which default to
    // "default".
    TEXT(deviceIn, "");
    TEXT(deviceOut, "");
    // Unsigned and signed integers convert exactly: 48000 becomes 48000.0 on both sides.
    FIELD(sampleRate, 48000);
    FIELD(bufferFrames, 256);
    FIELD(channels, 2);
    FIELD(exclusive, false);
    FIELD(realtime, true);
    FIELD(wasapiBuffers, 4);
    TEXT(processPriority, "high");
    TEXT(threadPriority, "time_critical");
    TEXT(asrc, "auto");
    FIELD(fileWriter.enabled, false);
    TEXT(fileWriter.path, "");

    FIELD(subsonic.freq, 30.0);
    // The comparison is exact equality. A field stored as float with default 0.707 would widen to
    // a double that differs from the literal 0.707, and this case would fail.
    FIELD(subsonic.q, 0.707);
    FIELD(subsonic.lp_freq, 18000.0);
    FIELD(subsonic.lp_enabled, false);
    FIELD(subsonic.enabled, false);

    FIELD(dehum.freq, 50.0);
    FIELD(dehum.q, 30.0);
    FIELD(dehum.harmonics, 3);
    FIELD(dehum.enabled, false);

    FIELD(declip.threshold, 0.97);
    FIELD(declip.enabled, false);

    FIELD(dehiss.threshold_offset_db, 6.0);
    FIELD(dehiss.ratio, 3.0);
    FIELD(dehiss.attack_ms, 5.0);
    FIELD(dehiss.release_ms, 80.0);
    FIELD(dehiss.floor_track_ms, 2000.0);
    FIELD(dehiss.range_db, -9.0);
    FIELD(dehiss.enabled, false);

    FIELD(phase.freq, 100.0);
    FIELD(phase.q, 0.5);
    FIELD(phase.stages, 4);
    FIELD(phase.enabled, false);

    FIELD(expander.threshold_db, -55.0);
    FIELD(expander.ratio, 4.0);
    FIELD(expander.attack_ms, 1.0);
    FIELD(expander.release_ms, 200.0);
    FIELD(expander.range_db, -20.0);
    FIELD(expander.enabled, false);

    FIELD(desser.freq, 6500.0);
    FIELD(desser.threshold_db, -22.0);
    FIELD(desser.ratio, 4.0);
    FIELD(desser.attack_ms, 0.5);
    FIELD(desser.release_ms, 50.0);
    FIELD(desser.range_db, -9.0);
    FIELD(desser.prog, 0.0);
    FIELD(desser.enabled, false);

    FIELD(dyneq.enabled, false);

    FIELD(brickwall.ceiling_db, -1.0);
    FIELD(brickwall.release_ms, 80.0);
    FIELD(brickwall.attack_ms, 0.5);
    FIELD(brickwall.lookahead_ms, 1.5);
    FIELD(brickwall.oversample, true);
    FIELD(brickwall.enabled, false);

    FIELD(glue.threshold_db, -12.0);
    FIELD(glue.ratio, 2.0);
    FIELD(glue.attack_ms, 30.0);
    FIELD(glue.release_ms, 200.0);
    FIELD(glue.knee_db, 6.0);
    FIELD(glue.makeup_db, 0.0);
    FIELD(glue.sc_hp_hz, 0.0);
    FIELD(glue.prog, 0.0);
    FIELD(glue.detector_mode, 0);
    FIELD(glue.enabled, false);

    FIELD(softclip.threshold_db, -2.0);
    FIELD(softclip.ceiling_db, -0.5);
    FIELD(softclip.knee, 1.0);
    FIELD(softclip.enabled, false);

    // The nine here matches the nine-element mbc.bands array pinned by the static_asserts below.
    FIELD(mbc.band_count, 9);
    FIELD(mbc.density, 0.0);
    FIELD(mbc.prog, 0.0);
    FIELD(mbc.enabled, false);

    // mid and side share the CompressorParams type but not their defaults. For example, the ratio
    // is 3.0 against 2.0 and the release is 80 against 150 ms. BandRecordsDefaultToBandZero ties
    // each one to its own default object.
    FIELD(msc.mid.threshold_db, -18.0);
    FIELD(msc.mid.ratio, 3.0);
    FIELD(msc.mid.attack_ms, 5.0);
    FIELD(msc.mid.release_ms, 80.0);
    FIELD(msc.mid.makeup_db, 0.0);
    FIELD(msc.mid.enabled, true);
    FIELD(msc.mid.prog, 0.0);
    FIELD(msc.mid.detector_mode, 0);
    FIELD(msc.side.threshold_db, -18.0);
    FIELD(msc.side.ratio, 2.0);
    FIELD(msc.side.attack_ms, 10.0);
    FIELD(msc.side.release_ms, 150.0);
    FIELD(msc.side.makeup_db, 0.0);
    FIELD(msc.side.enabled, true);
    FIELD(msc.side.prog, 0.0);
    FIELD(msc.side.detector_mode, 0);
    FIELD(msc.enabled, false);

    FIELD(bassmono.freq, 100.0);
    FIELD(bassmono.order, 2);
    FIELD(bassmono.enabled, false);

    FIELD(stereo.width, 1.0);
    FIELD(stereo.max_width, 1.5);
    FIELD(stereo.min_corr, 0.35);
    FIELD(stereo.dynamic, true);
    FIELD(stereo.enabled, false);

    FIELD(mbagc.range_db, 12.0);
    FIELD(mbagc.track_db_per_s, 0.4);
    FIELD(mbagc.enabled, false);

    FIELD(autoeq.range_db, 6.0);
    FIELD(autoeq.speed_db_per_s, 0.2);
    FIELD(autoeq.strength, 1.0);
    FIELD(autoeq.gate_dbfs, -50.0);
    FIELD(autoeq.enabled, false);

    FIELD(agc.target_lufs, -23.0);
    FIELD(agc.max_gain_db, 12.0);
    FIELD(agc.max_atten_db, -12.0);
    FIELD(agc.tolerance_lu, 0.8);
    FIELD(agc.up_db_per_s, 0.3);
    FIELD(agc.down_db_per_s, 0.8);
    FIELD(agc.gate_lufs, -50.0);
    FIELD(agc.window_s, 3.0);
    FIELD(agc.boost_db, 0.0);
    FIELD(agc.boost_rate, 1.0);
    FIELD(agc.boost_below_lu, 8.0);
    FIELD(agc.enabled, false);

    FIELD(delos.freq, 16000.0);
    // The trailing underscore is needed because auto is a C++ keyword and cannot name a member.
    FIELD(delos.auto_, true);
    FIELD(delos.amount_db, -12.0);
    FIELD(delos.enabled, false);

    FIELD(bassmax.pultec_freq, 60.0);
    FIELD(bassmax.pultec_boost_db, 3.5);
    FIELD(bassmax.pultec_atten_db, 2.0);
    FIELD(bassmax.opto_drive_db, 3.5);
    FIELD(bassmax.opto_speed, 1);
    FIELD(bassmax.warmth_db, -12.0);
    FIELD(bassmax.enabled, false);

    FIELD(bassdrive.freq, 90.0);
    FIELD(bassdrive.drive, 2.0);
    FIELD(bassdrive.harm_db, -14.0);
    FIELD(bassdrive.bass_db, 0.0);
    FIELD(bassdrive.mode, 2);
    FIELD(bassdrive.enabled, false);

    FIELD(natdyn.amount, 0.5);
    FIELD(natdyn.max_db, 6.0);
    FIELD(natdyn.thresh_db, 4.0);
    FIELD(natdyn.attack_ms, 0.5);
    FIELD(natdyn.punch_ms, 15.0);
    FIELD(natdyn.release_ms, 20.0);
    FIELD(natdyn.guard, 0.7);
    FIELD(natdyn.lo_split, 200.0);
    FIELD(natdyn.hi_split, 3000.0);
    FIELD(natdyn.lo_weight, 1.0);
    FIELD(natdyn.mid_weight, 1.0);
    FIELD(natdyn.hi_weight, 1.0);
    FIELD(natdyn.enabled, false);

    FIELD(truebass.lo_hz, 30.0);
    FIELD(truebass.hi_hz, 100.0);
    FIELD(truebass.amount_db, -3.0);
    FIELD(truebass.sub_db, -60.0);
    FIELD(truebass.ceiling_db, -6.0);
    FIELD(truebass.enabled, false);

    FIELD(exciter.freq, 5000.0);
    FIELD(exciter.drive, 1.0);
    FIELD(exciter.mix_db, -24.0);
    FIELD(exciter.mode, 2);
    FIELD(exciter.enabled, false);

    // Only the eq switch is checked here; its four bands are checked in bandAndSplitCases.
    FIELD(eq.enabled, false);
    return cases;
}

#undef FIELD
#undef TEXT

// Numeric-only variant of the macros, used for array elements, whose names are built at run time.
// Bools and int32_t arguments convert to double implicitly, so true arrives as 1.0.
void add(std::vector<Case>& cases, const std::string& name, double actual, double expected) {
    cases.push_back({name, Value(actual), Value(expected)});
}

// Builds the case name for an array element. For example, at("mbc.bands", 4, "ratio") gives
// "mbc.bands[4].ratio", and at("mbc.splits", 3) with no field gives "mbc.splits[3]".
std::string at(const char* array, std::size_t i, const char* field = nullptr) {
    std::string s = std::string(array) + "[" + std::to_string(i) + "]";
    if (field) s += std::string(".") + field;
    return s;
}

// Checks every element of every array member, giving 199 cases: 24 dehiss, 32 dyneq, 8 mbc splits,
// 63 mbc bands, 16 mbagc and autoeq splits, 36 of their bands and 20 eq. Values that differ per
// element come from a table indexed like the array; values shared by every element are written
// once in the loop.
std::vector<Case> bandAndSplitCases(const EngineConfig& c) {
    std::vector<Case> cases;

    // Each frequency is twice the one before it. Q 1.4 and the enabled switch are the same for all
    // eight bands.
    const double dehissFreq[8] = {125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (std::size_t i = 0; i < 8; ++i) {
        add(cases, at("dehiss.bands", i, "freq"), c.dehiss.bands[i].freq, dehissFreq[i]);
        add(cases, at("dehiss.bands", i, "q"), c.dehiss.bands[i].q, 1.4);
        add(cases, at("dehiss.bands", i, "enabled"), c.dehiss.bands[i].enabled, true);
    }

    // A row holds only what differs between the four dynamic-EQ bands. q 1.0, threshold -15, ratio
    // 3 and range -9 are shared and written inline.
    struct DyneqRow { double freq, attack, release; };
    const DyneqRow dyneq[4] = {{120, 5, 80}, {400, 5, 80}, {2000, 3, 60}, {6000, 1, 40}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& b = c.dyneq.bands[i];
        add(cases, at("dyneq.bands", i, "freq"), b.freq, dyneq[i].freq);
        add(cases, at("dyneq.bands", i, "q"), b.q, 1.0);
        add(cases, at("dyneq.bands", i, "threshold_db"), b.threshold_db, -15.0);
        add(cases, at("dyneq.bands", i, "ratio"), b.ratio, 3.0);
        add(cases, at("dyneq.bands", i, "attack_ms"), b.attack_ms, dyneq[i].attack);
        add(cases, at("dyneq.bands", i, "release_ms"), b.release_ms, dyneq[i].release);
        add(cases, at("dyneq.bands", i, "range_db"), b.range_db, -9.0);
        add(cases, at("dyneq.bands", i, "enabled"), b.enabled, true);
    }

    const double mbcSplits[8] = {120, 400, 1500, 4000, 7000, 9500, 11500, 13500};
    // There are eight split values for nine bands, one fewer, as the static_asserts on MbcParams
    // also require.
    for (std::size_t i = 0; i < 8; ++i) add(cases, at("mbc.splits", i), c.mbc.splits[i], mbcSplits[i]);
    struct MbcRow { double threshold, attack, release; };
    // The thresholds differ per band with no common step, so all nine are listed. Ratio 2.5,
    // makeup 0, enabled and detector_mode 0 are shared.
    const MbcRow mbc[9] = {{-19.4, 5, 80}, {-24.1, 5, 80}, {-24.7, 5, 60}, {-25.8, 3, 50}, {-26.1, 3, 40},
                           {-26.2, 2, 30}, {-26.6, 2, 30}, {-28.7, 1, 20}, {-26.9, 1, 20}};
    for (std::size_t i = 0; i < 9; ++i) {
        const auto& b = c.mbc.bands[i];
        add(cases, at("mbc.bands", i, "threshold_db"), b.threshold_db, mbc[i].threshold);
        add(cases, at("mbc.bands", i, "ratio"), b.ratio, 2.5);
        add(cases, at("mbc.bands", i, "attack_ms"), b.attack_ms, mbc[i].attack);
        add(cases, at("mbc.bands", i, "release_ms"), b.release_ms, mbc[i].release);
        add(cases, at("mbc.bands", i, "makeup_db"), b.makeup_db, 0.0);
        add(cases, at("mbc.bands", i, "enabled"), b.enabled, true);
        add(cases, at("mbc.bands", i, "detector_mode"), b.detector_mode, 0);
    }

    // mbagc and autoeq default to the same eight splits, so one table serves both loops.
    const double nineBandSplits[8] = {80, 200, 500, 1000, 2000, 4000, 8000, 12000};
    const double mbagcTargets[9] = {-22.4, -27.1, -27.7, -28.8, -29.1, -29.2, -29.6, -31.7, -29.9};
    const double autoeqTargets[9] = {-8, -6, -6, -8.5, -11.5, -16, -20.5, -27, -33.5};
    for (std::size_t i = 0; i < 8; ++i) {
        add(cases, at("mbagc.splits", i), c.mbagc.splits[i], nineBandSplits[i]);
        add(cases, at("autoeq.splits", i), c.autoeq.splits[i], nineBandSplits[i]);
    }
    for (std::size_t i = 0; i < 9; ++i) {
        add(cases, at("mbagc.bands", i, "target_dbfs"), c.mbagc.bands[i].target_dbfs, mbagcTargets[i]);
        add(cases, at("mbagc.bands", i, "enabled"), c.mbagc.bands[i].enabled, true);
        add(cases, at("autoeq.bands", i, "target_rel_db"), c.autoeq.bands[i].target_rel_db, autoeqTargets[i]);
        add(cases, at("autoeq.bands", i, "enabled"), c.autoeq.bands[i].enabled, true);
    }

    // The type is compared as a plain integer. Only the first and last bands differ in type and in
    // q 0.707; the middle two share type 0 and q 1.0.
    struct EqRow { int type; double freq, q; };
    const EqRow eq[4] = {{1, 80, 0.707}, {0, 250, 1.0}, {0, 2500, 1.0}, {2, 10000, 0.707}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& b = c.eq.bands[i];
        add(cases, at("eq.bands", i, "type"), b.type, eq[i].type);
        add(cases, at("eq.bands", i, "freq"), b.freq, eq[i].freq);
        add(cases, at("eq.bands", i, "gain_db"), b.gain_db, 0.0);
        add(cases, at("eq.bands", i, "q"), b.q, eq[i].q);
        add(cases, at("eq.bands", i, "enabled"), b.enabled, true);
    }
    return cases;
}

// Later members of one record lie at higher addresses, so this checks declaration order.
template <typename... Fields>
bool declaredInOrder(const Fields&... fields) {
    // Each reference binds to a member of the same record, so its address reflects that member's
    // offset. Passing a whole array, such as c.dehiss.bands, takes the address of its first byte.
    const std::uintptr_t addresses[] = {reinterpret_cast<std::uintptr_t>(&fields)...};
    // The check is strictly greater. Two equal addresses fail, so the same field passed twice is
    // reported. A single argument skips the loop and returns true.
    for (std::size_t i = 1; i < sizeof...(Fields); ++i) {
        if (addresses[i] <= addresses[i - 1]) return false;
    }
    return true;
}

// Every text differs from its default, and so does every number and switch of every stage record:
// the stage section is overwritten with a byte pattern that reads as a tiny positive double, the
// integer 0x01010101 and true. Filled in place: returning a record by value could run the very move
// under test.
void makeNonDefault(EngineConfig& c) {
    // Each device-section value differs from its default in EveryDefault. For example, sampleRate
    // is 44100 against 48000 and bufferFrames is 480 against 256.
    c.enabled = false;
    c.api = "asio";
    c.apiIn = "wasapi";
    c.apiOut = "ds";
    // Common std::string implementations keep texts this long on the heap, where a move hands over
    // the buffer. Short texts such as "ds" stay inline and are copied by a move. Both kinds are
    // needed so that both paths are exercised.
    c.deviceIn = "Line In (a name long enough to live outside the small-string buffer)";
    c.deviceOut = "Speakers (a name long enough to live outside the small-string buffer)";
    c.sampleRate = 44100;
    c.bufferFrames = 480;
    c.channels = 6;
    c.exclusive = true;
    c.realtime = false;
    c.wasapiBuffers = 9;
    c.processPriority = "realtime";
    c.threadPriority = "above_normal";
    c.asrc = "on";
    c.fileWriter.enabled = true;
    c.fileWriter.path = "/var/lib/vantorel/recordings";
    // The range runs from the first byte of subsonic to the last byte of eq. It relies on subsonic
    // being the first stage record and eq the last, which MembersInTheirFixedOrder checks. Every
    // text, including fileWriter.path, lies before subsonic, so the byte fill never reaches a
    // std::string.
    auto* first = reinterpret_cast<unsigned char*>(&c.subsonic);
    auto* end = reinterpret_cast<unsigned char*>(&c.eq) + sizeof(c.eq);
    std::memset(first, 0x01, static_cast<std::size_t>(end - first));
}

// Gathers the nine texts so that one EXPECT_EQ compares them all. The defaulted == compares member
// by member in the order listed.
struct Texts {
    std::string api, apiIn, apiOut, deviceIn, deviceOut, processPriority, threadPriority, asrc, path;
    bool operator==(const Texts&) const = default;
};

// The initializer order must match the member order of Texts. Otherwise a text would be compared
// under the wrong name.
Texts textsOf(const EngineConfig& c) {
    return {c.api, c.apiIn, c.apiOut, c.deviceIn, c.deviceOut, c.processPriority, c.threadPriority, c.asrc,
            c.fileWriter.path};
}

// Compares everything but the texts; only copies are made, so no move takes part in the comparison.
bool equalButTexts(const EngineConfig& a, const EngineConfig& b) {
    // Both records are copied, so neither argument changes and no move constructor runs.
    EngineConfig x(a);
    EngineConfig y(b);
    // Every text is blanked in both copies. The record's own == then decides on the numbers and
    // switches alone.
    for (EngineConfig* c : {&x, &y}) {
        // The chained assignment runs from right to left, so all nine texts end up empty.
        c->api = c->apiIn = c->apiOut = c->deviceIn = c->deviceOut = c->processPriority = c->threadPriority =
            c->asrc = c->fileWriter.path = "";
    }
    return x == y;
}

void expectTextsEmpty(const EngineConfig& c) {
    // Texts{} holds nine empty strings. On failure the message shows three of the texts to hint at
    // which one was left behind.
    EXPECT_EQ(textsOf(c), Texts{}) << "api='" << c.api << "' deviceIn='" << c.deviceIn << "' path='"
                                   << c.fileWriter.path << "'";
}

} // namespace

// Merges both case lists, so that every field is reported by its path rather than stopping at the
// first mismatch.
TEST(EngineConfig, EveryDefault) {
    const EngineConfig c;
    auto cases = deviceAndStageFieldCases(c);
    const auto bands = bandAndSplitCases(c);
    cases.insert(cases.end(), bands.begin(), bands.end());
    // Every field of the record: 17 in the device section, 347 in the stage records.
    ASSERT_EQ(cases.size(), 364u);
    for (const auto& k : cases) {
        // std::variant equality also compares the held alternative, so a number checked against a
        // text never passes.
        EXPECT_EQ(k.actual, k.expected) << k.name;
    }
}

// Repeats some device defaults with typed comparisons. The unsigned literals match the uint32_t
// fields, while wasapiBuffers is int32_t and takes a plain 4.
TEST(EngineConfig, DefaultRecordWantsAudioWithEveryStageOff) {
    const EngineConfig c;
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.channels, 2u);
    EXPECT_EQ(c.sampleRate, 48000u);
    EXPECT_EQ(c.bufferFrames, 256u);
    EXPECT_FALSE(c.exclusive);
    EXPECT_TRUE(c.realtime);
    EXPECT_EQ(c.wasapiBuffers, 4);
    const bool stageEnabled[] = {c.subsonic.enabled, c.dehum.enabled,    c.declip.enabled,   c.dehiss.enabled,
                                 c.phase.enabled,    c.expander.enabled, c.desser.enabled,   c.dyneq.enabled,
                                 c.brickwall.enabled, c.glue.enabled,    c.softclip.enabled, c.mbc.enabled,
                                 c.msc.enabled,      c.bassmono.enabled, c.stereo.enabled,   c.mbagc.enabled,
                                 c.autoeq.enabled,   c.agc.enabled,      c.delos.enabled,    c.bassmax.enabled,
                                 c.bassdrive.enabled, c.natdyn.enabled,  c.truebass.enabled, c.exciter.enabled,
                                 c.eq.enabled};
    // The 25 entries follow the declaration order of the stage records. Adding an entry to the
    // list or removing one without changing this count fails here.
    ASSERT_EQ(std::size(stageEnabled), 25u);
    // The reported index follows the list: 0 is subsonic and 24 is eq.
    for (std::size_t i = 0; i < std::size(stageEnabled); ++i) EXPECT_FALSE(stageEnabled[i]) << "stage " << i;
}

// The field widths and types that stored files and peers rely on, checked where the compiler sees them.
static_assert(sizeof(bool) == 1);
// A wrong type here fails the build rather than a test, so no binary is produced with a changed
// width.
static_assert(std::is_same_v<decltype(EngineConfig::sampleRate), uint32_t>);
static_assert(std::is_same_v<decltype(EngineConfig::bufferFrames), uint32_t>);
static_assert(std::is_same_v<decltype(EngineConfig::channels), uint32_t>);
static_assert(std::is_same_v<decltype(EngineConfig::wasapiBuffers), int32_t>);
static_assert(std::is_same_v<decltype(DehumParams::harmonics), int32_t>);
static_assert(std::is_same_v<decltype(PhaseParams::stages), int32_t>);
static_assert(std::is_same_v<decltype(GlueParams::detector_mode), int32_t>);
static_assert(std::is_same_v<decltype(MbcParams::band_count), int32_t>);
static_assert(std::is_same_v<decltype(MbcBand::detector_mode), int32_t>);
static_assert(std::is_same_v<decltype(CompressorParams::detector_mode), int32_t>);
static_assert(std::is_same_v<decltype(BassMonoParams::order), int32_t>);
static_assert(std::is_same_v<decltype(BassmaxParams::opto_speed), int32_t>);
static_assert(std::is_same_v<decltype(BassdriveParams::mode), int32_t>);
static_assert(std::is_same_v<decltype(ExciterParams::mode), int32_t>);
static_assert(std::is_same_v<decltype(EqBand::type), int32_t>);
// These array lengths are the loop bounds used in bandAndSplitCases. If one changed, those loops
// would read past the array or miss its end.
static_assert(std::is_same_v<decltype(DehissParams::bands), std::array<DehissBand, 8>>);
static_assert(std::is_same_v<decltype(DyneqParams::bands), std::array<DyneqBand, 4>>);
static_assert(std::is_same_v<decltype(MbcParams::splits), std::array<double, 8>>);
static_assert(std::is_same_v<decltype(MbcParams::bands), std::array<MbcBand, 9>>);
static_assert(std::is_same_v<decltype(MbagcParams::bands), std::array<MbagcBand, 9>>);
static_assert(std::is_same_v<decltype(AutoeqParams::bands), std::array<AutoeqBand, 9>>);
static_assert(std::is_same_v<decltype(EqParams::bands), std::array<EqBand, 4>>);
// Mid and side share one type, so StageFieldsInTheirFixedOrder checks the layout through mid
// alone.
static_assert(std::is_same_v<decltype(MscParams::mid), CompressorParams>);
static_assert(std::is_same_v<decltype(MscParams::side), CompressorParams>);
static_assert(std::is_same_v<decltype(AgcParams::window_s), double>);
static_assert(std::is_same_v<decltype(DelosParams::auto_), bool>);
static_assert(std::is_same_v<decltype(EngineConfig::api), std::string>);
static_assert(std::is_same_v<decltype(EngineConfig::FileWriterConfig::path), std::string>);
// With a noexcept move, containers such as std::vector move records instead of copying them when
// they grow.
static_assert(std::is_nothrow_move_constructible_v<EngineConfig>);

// The first list ends with subsonic and the second starts with it, which joins the device section
// and the stage section into one ordered chain. makeNonDefault's byte range depends on this order.
TEST(EngineConfig, MembersInTheirFixedOrder) {
    const EngineConfig c;
    EXPECT_TRUE(declaredInOrder(c.enabled, c.api, c.apiIn, c.apiOut, c.deviceIn, c.deviceOut, c.sampleRate,
                                c.bufferFrames, c.channels, c.exclusive, c.realtime, c.wasapiBuffers,
                                c.processPriority, c.threadPriority, c.asrc, c.fileWriter, c.subsonic));
    EXPECT_TRUE(declaredInOrder(c.subsonic, c.dehum, c.declip, c.dehiss, c.phase, c.expander, c.desser, c.dyneq,
                                c.brickwall, c.glue, c.softclip, c.mbc, c.msc, c.bassmono, c.stereo, c.mbagc,
                                c.autoeq, c.agc, c.delos, c.bassmax, c.bassdrive, c.natdyn, c.truebass,
                                c.exciter, c.eq));
}

// For arrays, only element 0 is checked. Every element has the same type and therefore the same
// layout.
TEST(EngineConfig, StageFieldsInTheirFixedOrder) {
    const EngineConfig c;
    EXPECT_TRUE(declaredInOrder(c.subsonic.freq, c.subsonic.q, c.subsonic.lp_freq, c.subsonic.lp_enabled,
                                c.subsonic.enabled));
    EXPECT_TRUE(declaredInOrder(c.dehum.freq, c.dehum.q, c.dehum.harmonics, c.dehum.enabled));
    EXPECT_TRUE(declaredInOrder(c.declip.threshold, c.declip.enabled));
    EXPECT_TRUE(declaredInOrder(c.dehiss.bands, c.dehiss.threshold_offset_db, c.dehiss.ratio, c.dehiss.attack_ms,
                                c.dehiss.release_ms, c.dehiss.floor_track_ms, c.dehiss.range_db,
                                c.dehiss.enabled));
    EXPECT_TRUE(declaredInOrder(c.dehiss.bands[0].freq, c.dehiss.bands[0].q, c.dehiss.bands[0].enabled));
    EXPECT_TRUE(declaredInOrder(c.phase.freq, c.phase.q, c.phase.stages, c.phase.enabled));
    EXPECT_TRUE(declaredInOrder(c.expander.threshold_db, c.expander.ratio, c.expander.attack_ms,
                                c.expander.release_ms, c.expander.range_db, c.expander.enabled));
    EXPECT_TRUE(declaredInOrder(c.desser.freq, c.desser.threshold_db, c.desser.ratio, c.desser.attack_ms,
                                c.desser.release_ms, c.desser.range_db, c.desser.prog, c.desser.enabled));
    EXPECT_TRUE(declaredInOrder(c.dyneq.bands, c.dyneq.enabled));
    const auto& d = c.dyneq.bands[0];
    EXPECT_TRUE(declaredInOrder(d.freq, d.q, d.threshold_db, d.ratio, d.attack_ms, d.release_ms, d.range_db,
                                d.enabled));
    EXPECT_TRUE(declaredInOrder(c.brickwall.ceiling_db, c.brickwall.release_ms, c.brickwall.attack_ms,
                                c.brickwall.lookahead_ms, c.brickwall.oversample, c.brickwall.enabled));
    EXPECT_TRUE(declaredInOrder(c.glue.threshold_db, c.glue.ratio, c.glue.attack_ms, c.glue.release_ms,
                                c.glue.knee_db, c.glue.makeup_db, c.glue.sc_hp_hz, c.glue.prog,
                                c.glue.detector_mode, c.glue.enabled));
    EXPECT_TRUE(declaredInOrder(c.softclip.threshold_db, c.softclip.ceiling_db, c.softclip.knee,
                                c.softclip.enabled));
    EXPECT_TRUE(declaredInOrder(c.mbc.band_count, c.mbc.splits, c.mbc.bands, c.mbc.density, c.mbc.prog,
                                c.mbc.enabled));
    const auto& m = c.mbc.bands[0];
    EXPECT_TRUE(declaredInOrder(m.threshold_db, m.ratio, m.attack_ms, m.release_ms, m.makeup_db, m.enabled,
                                m.detector_mode));
    EXPECT_TRUE(declaredInOrder(c.msc.mid, c.msc.side, c.msc.enabled));
    const auto& k = c.msc.mid;
    EXPECT_TRUE(declaredInOrder(k.threshold_db, k.ratio, k.attack_ms, k.release_ms, k.makeup_db, k.enabled, k.prog,
                                k.detector_mode));
    EXPECT_TRUE(declaredInOrder(c.bassmono.freq, c.bassmono.order, c.bassmono.enabled));
    EXPECT_TRUE(declaredInOrder(c.stereo.width, c.stereo.max_width, c.stereo.min_corr, c.stereo.dynamic,
                                c.stereo.enabled));
    EXPECT_TRUE(declaredInOrder(c.mbagc.splits, c.mbagc.bands, c.mbagc.range_db, c.mbagc.track_db_per_s,
                                c.mbagc.enabled));
    EXPECT_TRUE(declaredInOrder(c.mbagc.bands[0].target_dbfs, c.mbagc.bands[0].enabled));
    EXPECT_TRUE(declaredInOrder(c.autoeq.splits, c.autoeq.bands, c.autoeq.range_db, c.autoeq.speed_db_per_s,
                                c.autoeq.strength, c.autoeq.gate_dbfs, c.autoeq.enabled));
    EXPECT_TRUE(declaredInOrder(c.autoeq.bands[0].target_rel_db, c.autoeq.bands[0].enabled));
    EXPECT_TRUE(declaredInOrder(c.agc.target_lufs, c.agc.max_gain_db, c.agc.max_atten_db, c.agc.tolerance_lu,
                                c.agc.up_db_per_s, c.agc.down_db_per_s, c.agc.gate_lufs, c.agc.window_s,
                                c.agc.boost_db, c.agc.boost_rate, c.agc.boost_below_lu, c.agc.enabled));
    EXPECT_TRUE(declaredInOrder(c.delos.freq, c.delos.auto_, c.delos.amount_db, c.delos.enabled));
    EXPECT_TRUE(declaredInOrder(c.bassmax.pultec_freq, c.bassmax.pultec_boost_db, c.bassmax.pultec_atten_db,
                                c.bassmax.opto_drive_db, c.bassmax.opto_speed, c.bassmax.warmth_db,
                                c.bassmax.enabled));
    EXPECT_TRUE(declaredInOrder(c.bassdrive.freq, c.bassdrive.drive, c.bassdrive.harm_db, c.bassdrive.bass_db,
                                c.bassdrive.mode, c.bassdrive.enabled));
    EXPECT_TRUE(declaredInOrder(c.natdyn.amount, c.natdyn.max_db, c.natdyn.thresh_db, c.natdyn.attack_ms,
                                c.natdyn.punch_ms, c.natdyn.release_ms, c.natdyn.guard, c.natdyn.lo_split,
                                c.natdyn.hi_split, c.natdyn.lo_weight, c.natdyn.mid_weight, c.natdyn.hi_weight,
                                c.natdyn.enabled));
    EXPECT_TRUE(declaredInOrder(c.truebass.lo_hz, c.truebass.hi_hz, c.truebass.amount_db, c.truebass.sub_db,
                                c.truebass.ceiling_db, c.truebass.enabled));
    EXPECT_TRUE(declaredInOrder(c.exciter.freq, c.exciter.drive, c.exciter.mix_db, c.exciter.mode,
                                c.exciter.enabled));
    EXPECT_TRUE(declaredInOrder(c.eq.bands, c.eq.enabled));
    const auto& e = c.eq.bands[0];
    EXPECT_TRUE(declaredInOrder(e.type, e.freq, e.gain_db, e.q, e.enabled));
}

// The standard leaves a moved-from std::string in an unspecified state. This test requires the
// record's move to leave all nine source texts empty, including short ones such as "on" that a
// move could otherwise leave in place.
TEST(EngineConfig, MoveTakesOverTheTextsAndLeavesTheSourceEmpty) {
    EngineConfig source;
    makeNonDefault(source);
    // Taken before the move by copy, so it keeps every non-default value to compare against.
    const EngineConfig before(source);

    EngineConfig target(std::move(source));

    EXPECT_EQ(textsOf(target), textsOf(before));
    expectTextsEmpty(source);
    // Everything else is copied, not reset.
    EXPECT_TRUE(equalButTexts(target, before));
    // The moved-from source still equals the snapshot in every number and switch; only its texts
    // are cleared.
    EXPECT_TRUE(equalButTexts(source, before));
}

// Even the default texts, such as "default", "high" and "time_critical", leave the source. The
// target then equals a freshly built record.
TEST(EngineConfig, MoveOfADefaultRecordEmptiesItsDefaultTexts) {
    EngineConfig source;
    const EngineConfig target(std::move(source));
    EXPECT_TRUE(target == EngineConfig{});
    expectTextsEmpty(source);
}

// The target starts with default texts, and the assignment must replace them with the source's
// texts, just as construction does.
TEST(EngineConfig, MoveAssignmentBehavesLikeTheMoveConstructor) {
    EngineConfig source;
    makeNonDefault(source);
    const EngineConfig before(source);
    EngineConfig target;

    target = std::move(source);

    EXPECT_EQ(textsOf(target), textsOf(before));
    expectTextsEmpty(source);
    EXPECT_TRUE(equalButTexts(target, before));

    // The alias reaches a self-move without the compiler seeing std::move(target). The record,
    // texts included, must stay equal to the snapshot.
    EngineConfig& alias = target;
    target = std::move(alias);
    EXPECT_TRUE(target == before);
}

// again is filled the same way as original but separately. After copy is changed, original must
// still equal again, which shows that the copy shares no storage with it.
TEST(EngineConfig, CopyIsEqualAndIndependent) {
    EngineConfig original;
    makeNonDefault(original);
    EngineConfig again;
    makeNonDefault(again);

    EngineConfig copy(original);
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(textsOf(copy), textsOf(original));

    EngineConfig assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);

    // The three changes are a heap-held text, one element of a band array and a switch nested two
    // records deep. Each lies in a different kind of storage.
    copy.deviceIn = "another device";
    copy.mbc.bands[4].ratio = 7.0;
    copy.msc.side.enabled = false;
    EXPECT_FALSE(copy == original);
    EXPECT_TRUE(original == again);

    const EngineConfig defaults;
    // Copying a default record must give the same result as default construction.
    EXPECT_TRUE(EngineConfig(defaults) == EngineConfig{});
}

// Each band type's own default equals element 0 only. The other elements differ, for example
// dehiss.bands[1].freq is 250 against 125, and mbc.bands[1].threshold_db is -24.1 against -19.4.
TEST(EngineConfig, BandRecordsDefaultToBandZero) {
    const EngineConfig c;
    EXPECT_TRUE(DehissBand{} == c.dehiss.bands[0]);
    EXPECT_TRUE(DyneqBand{} == c.dyneq.bands[0]);
    EXPECT_TRUE(MbcBand{} == c.mbc.bands[0]);
    EXPECT_TRUE(MbagcBand{} == c.mbagc.bands[0]);
    EXPECT_TRUE(AutoeqBand{} == c.autoeq.bands[0]);
    EXPECT_TRUE(EqBand{} == c.eq.bands[0]);
    EXPECT_TRUE(CompressorParams{} == c.msc.mid);
    // The side compressor's defaults differ from CompressorParams{} in ratio, attack and release,
    // so it is compared against its own named defaults instead.
    EXPECT_TRUE(kSideCompressorDefaults == c.msc.side);
}

} // namespace engine_config_test
} // namespace
