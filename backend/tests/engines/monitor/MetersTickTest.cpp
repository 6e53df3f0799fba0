// The meters message: its value rules, its keys and form, and what it shows of a stopped engine, of the
// master bypass and of stages that are off. The engine runs without its monitor thread; the test calls
// the tick itself and writes the meters the audio thread would.
#include "engines/dsp/DspBlocks.h"
#include "engines/monitor/MeterValues.h"
#include "engines/host/VantorelEngine.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace meters_tick_test {
using namespace vantorel;

namespace {

// Returns a default-constructed std::thread, which runs nothing. Installed as the analyser
// starter, it keeps the engine from running its own loop, so only the test calls metersTick or
// analyserCycle.
std::thread noMonitor(VantorelEngine&) { return {}; }

// The exact key set of one meters message. The first message test fails when the message gains or
// loses a key, or when this list names a key twice. It also checks the key order of the text
// against a sorted copy of this list.
const std::vector<std::string> kTickKeys{
    "type", "in_momentary", "in_integrated", "out_momentary", "out_integrated", "agc_trim_db", "agc_boost_db",
    "agc_momentary", "corr_in", "corr_out", "se_effective_width", "gonio_l", "gonio_r", "spec_in_db",
    "spec_out_db", "declip_fixed", "dehiss_gr_db", "exp_gr_db", "desser_gr_db", "mbagc_trim_db",
    "autoeq_gain_db", "dyneq_gr_db", "mbc_gr_db", "msc_gr_m_db", "msc_gr_s_db", "glue_gr_db", "glue_sc_db",
    "exp_sc_db", "desser_sc_db", "msc_sc_m_db", "msc_sc_s_db", "mbc_sc_db", "dyneq_sc_db", "phase_in_pos_db",
    "phase_in_neg_db", "phase_out_pos_db", "phase_out_neg_db", "exciter_harm_db", "delos_edge_hz",
    "delos_used_hz", "delos_add_db", "natdyn_boost_db", "truebass_hz", "truebass_conf", "truebass_add_db",
    "bassmax_gr_db", "bassmax_warmth_db", "bass_harm_db", "bass_sat_db", "bass_low_db", "sc_peak_in_db",
    "sc_peak_out_db", "sc_reduction_db", "bwl_gr_db", "bwl_peak_tp_db", "in_peak_db_l", "in_peak_db_r",
    "out_peak_db_l", "out_peak_db_r", "out_held_samples", "sample_rate", "channels", "format", "exclusive", "buffer_frames",
    "asrc_active", "asrc_drift_ppm", "asrc_fill_pct"};

// Sets the enabled flag of every stage block and leaves all other settings at their defaults. The
// tests can then tell the values a stage reports while on from its off values.
EngineConfig everyStageOn() {
    EngineConfig c;
    c.declip.enabled = c.dehiss.enabled = c.phase.enabled = c.delos.enabled = c.agc.enabled = true;
    c.expander.enabled = c.desser.enabled = c.natdyn.enabled = c.mbagc.enabled = c.autoeq.enabled = true;
    c.dyneq.enabled = c.stereo.enabled = c.truebass.enabled = c.bassmax.enabled = c.bassdrive.enabled = true;
    c.mbc.enabled = c.msc.enabled = c.glue.enabled = c.exciter.enabled = c.softclip.enabled = true;
    c.brickwall.enabled = true;
    return c;
}

// The engine without its monitor thread, its messages caught.
struct TickRig {
    // The starter that was in place before the rig was built. analyserStarter is a static shared
    // by every engine, so the destructor puts this back to keep later tests from inheriting
    // noMonitor.
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    std::unique_ptr<VantorelEngine> engine;
    std::vector<std::string> sent;

    // The starter is swapped before the engine is built, so the engine never sees the real one.
    // The broadcaster appends each message to sent, which tick() uses to find the one new message.
    explicit TickRig(EngineConfig config = EngineConfig{}) {
        VantorelEngine::analyserStarter = &noMonitor;
        engine = std::make_unique<VantorelEngine>(std::move(config));
        engine->setBroadcaster([this](const std::string& text) { sent.push_back(text); });
    }
    // The engine is destroyed first, while noMonitor is still installed, and only then is the
    // shared starter restored.
    ~TickRig() {
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
    // Direct access to the state block the audio thread would write, so tests can set meters and
    // then read back what a tick took.
    DspState& s() { return *engine->state; }

    // Every meter of the state block loaded with a value that each rule reports when its stage is on.
    void loadMeters() {
        // The values are picked to trace easily. A gain of 0.5 reads as about 6.02 dB of reduction
        // and a level of 0.25 as about -12.04 dB. The energy sums give ratios of 1/100, 1/10 and
        // 1/1000, which read as -20, -10 and -30 dB.
        DspState& st = s();
        st.declip.declipFixed = 7;
        st.dehiss.dehissGain.fill(0.5f);
        st.expander.expanderGain = 0.5f;
        st.expander.expanderLevel = 0.25f;
        st.desser.desserGain = 0.5f;
        st.desser.desserLevel = 0.25f;
        st.mbagc.bandGainDb.fill(2.5);
        // Each autoeq band gain of 1.5 plus the makeup of -0.5 gives the 1.0 dB the message shows
        // per band.
        st.autoeq.gainDb.fill(1.5);
        st.autoeq.makeupDb = -0.5;
        st.dyneq.dyneqGain.fill(0.5f);
        st.dyneq.dyneqLevel.fill(0.25f);
        st.mbc.mbcGain.fill(0.5f);
        st.mbc.mbcLevel.fill(0.25f);
        st.msc.mscMidGain = st.msc.mscSideGain = 0.5f;
        st.msc.mscMidLevel = st.msc.mscSideLevel = 0.25f;
        st.glue.glueGain = 0.5f;
        st.glue.glueLevel = 0.25f;
        st.phase.inMax = 0.5f;
        st.phase.inMin = -0.25f;
        st.phase.outMax = 0.125f;
        st.phase.outMin = -0.0625f;
        st.exciter.addedEnergySum = 1.0;
        st.exciter.inputEnergySum = 100.0;
        st.delos.addedEnergySum = 1.0;
        st.delos.sourceEnergySum = 10.0;
        st.delos.active = 1;
        st.delos.edgeInUseHz = 12500.0;
        st.natdynBoostDb = {1.0, 2.0, 3.0};
        // The natdyn, truebass, bassmax, width and AGC values below are readouts that the tick
        // passes through unchanged while their stage is on.
        st.truebassF0 = 55.0;
        st.truebassConf = 0.8;
        st.truebassAddDb = -12.0;
        st.bassmaxGrDb = 3.0;
        st.warmthDb = -30.0;
        st.stereo.effectiveWidth = 1.25;
        st.bassdrive.harmonicsEnergySum = 1.0;
        st.bassdrive.bassEnergySum = 1000.0;
        st.bassdrive.bassPeak = 0.5f;
        st.bassdrive.drivenBassPeak = 0.25f;
        st.softclip.softclipInPeak = 1.0f;
        st.softclip.softclipOutPeak = 0.5f;
        st.brickwall.brickwallGain = 0.5f;
        st.brickwall.brickwallPeak = 0.25f;
        // inPeak {0.5, 0.25} reads as about -6.02 and -12.04 dB, and outPeak {0.125, 0.0625} as
        // about -18.06 and -24.08 dB.
        st.inPeak = {0.5f, 0.25f};
        st.outPeak = {0.125f, 0.0625f};
        st.agcGainDb = 3.5;
        st.agcBoostDb = 1.5;
    }

    // Runs one tick and insists it produced exactly one new message, throwing otherwise so a test
    // never reads a stale one. The text is then parsed, so malformed JSON also throws here.
    Poco::JSON::Object::Ptr tick() {
        const std::size_t before = sent.size();
        engine->metersTick();
        if (sent.size() != before + 1) throw std::runtime_error("no meters message");
        return Poco::JSON::Parser().parse(sent.back()).extract<Poco::JSON::Object::Ptr>();
    }
};

// Poco's getValue converts the stored value and throws when the key is absent, so a missing key
// fails the test at the lookup.
double num(const Poco::JSON::Object::Ptr& o, const std::string& key) { return o->getValue<double>(key); }

// Reads a JSON array element by element, in order, so comparing the result with a vector checks
// both its length and each value.
std::vector<double> numbers(const Poco::JSON::Object::Ptr& o, const std::string& key) {
    std::vector<double> out;
    const auto array = o->getArray(key);
    for (std::size_t i = 0; i < array->size(); ++i) out.push_back(array->getElement<double>(i));
    return out;
}

// Every take-and-reset meter of the state block is back at its neutral value.
void expectDrained(DspState& s) {
    // Neutral means gains back at 1, and levels, peaks, energy sums and the declip count back at
    // 0. Readouts such as mbagc.bandGainDb, autoeq.gainDb, the truebass and bassmax values and
    // agcGainDb are not checked here, so nothing here requires a tick to reset them.
    EXPECT_EQ(s.declip.declipFixed, 0);
    for (float g : s.dehiss.dehissGain) EXPECT_EQ(g, 1.0f);
    EXPECT_EQ(s.expander.expanderGain, 1.0f);
    EXPECT_EQ(s.expander.expanderLevel, 0.0f);
    EXPECT_EQ(s.desser.desserGain, 1.0f);
    EXPECT_EQ(s.desser.desserLevel, 0.0f);
    for (float g : s.dyneq.dyneqGain) EXPECT_EQ(g, 1.0f);
    for (float l : s.dyneq.dyneqLevel) EXPECT_EQ(l, 0.0f);
    for (float g : s.mbc.mbcGain) EXPECT_EQ(g, 1.0f);
    for (float l : s.mbc.mbcLevel) EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(s.msc.mscMidGain, 1.0f);
    EXPECT_EQ(s.msc.mscSideGain, 1.0f);
    EXPECT_EQ(s.msc.mscMidLevel, 0.0f);
    EXPECT_EQ(s.msc.mscSideLevel, 0.0f);
    EXPECT_EQ(s.glue.glueGain, 1.0f);
    EXPECT_EQ(s.glue.glueLevel, 0.0f);
    // Both the phase maxima and minima return to 0, so the next tick's magnitudes start from
    // nothing.
    for (float v : {s.phase.inMax, s.phase.inMin, s.phase.outMax, s.phase.outMin}) EXPECT_EQ(v, 0.0f);
    for (double e : {s.exciter.addedEnergySum, s.exciter.inputEnergySum, s.delos.addedEnergySum,
                     s.delos.sourceEnergySum, s.bassdrive.harmonicsEnergySum, s.bassdrive.bassEnergySum})
        EXPECT_EQ(e, 0.0);
    EXPECT_EQ(s.bassdrive.bassPeak, 0.0f);
    EXPECT_EQ(s.bassdrive.drivenBassPeak, 0.0f);
    EXPECT_EQ(s.softclip.softclipInPeak, 0.0f);
    EXPECT_EQ(s.softclip.softclipOutPeak, 0.0f);
    EXPECT_EQ(s.brickwall.brickwallGain, 1.0f);
    EXPECT_EQ(s.brickwall.brickwallPeak, 0.0f);
    EXPECT_EQ(s.inPeak[0], 0.0f);
    EXPECT_EQ(s.inPeak[1], 0.0f);
    EXPECT_EQ(s.outPeak[0], 0.0f);
    EXPECT_EQ(s.outPeak[1], 0.0f);
}

// Every value a stage reports while it counts as off.
void expectStagesOff(const Poco::JSON::Object::Ptr& m) {
    // When off, reductions, trims, counts and frequencies read 0, and level and energy readouts
    // read -100 dB. The phase keys, delos_edge_hz and the programme peaks are not checked here.
    for (const char* key : {"agc_trim_db", "agc_boost_db", "declip_fixed", "exp_gr_db", "desser_gr_db", "msc_gr_m_db",
                            "msc_gr_s_db", "glue_gr_db", "delos_used_hz", "truebass_hz", "truebass_conf",
                            "bassmax_gr_db", "bass_sat_db", "sc_reduction_db", "bwl_gr_db"})
        EXPECT_EQ(num(m, key), 0.0) << key;
    for (const char* key : {"glue_sc_db", "exp_sc_db", "desser_sc_db", "msc_sc_m_db", "msc_sc_s_db",
                            "exciter_harm_db", "delos_add_db", "truebass_add_db", "bassmax_warmth_db", "bass_harm_db",
                            "bass_low_db", "sc_peak_in_db", "sc_peak_out_db"})
        EXPECT_EQ(num(m, key), -100.0) << key;
    // The neutral stereo width is 1.0, not 0.
    EXPECT_EQ(num(m, "se_effective_width"), 1.0);
    struct Bands {
        const char* key;
        std::size_t count;
        double value;
    };
    // Band arrays keep their full length, filled with the off value, instead of becoming empty:
    // for example 9 bands for mbc, 4 for dyneq and 3 for natdyn.
    for (const Bands& b : {Bands{"dehiss_gr_db", 8, 0.0}, Bands{"mbagc_trim_db", 9, 0.0}, Bands{"autoeq_gain_db", 9, 0.0},
                           Bands{"dyneq_gr_db", 4, 0.0}, Bands{"mbc_gr_db", 9, 0.0}, Bands{"mbc_sc_db", 9, -100.0},
                           Bands{"dyneq_sc_db", 4, -100.0}, Bands{"natdyn_boost_db", 3, 0.0}})
        EXPECT_EQ(numbers(m, b.key), std::vector<double>(b.count, b.value)) << b.key;
}

} // namespace

// --- Value rules ---------------------------------------------------------------------------------------------

TEST(MeterValuesTest, TakeAndResetRulesReportOnlyWhileOnAndAlwaysPutTheNeutralValueBack) {
    // Each meter value goes through both rules. The gain rule reuses the same float as a gain, so
    // 0.5 is a -6.02 dB level for takePeakDb and a +6.02 dB reduction for takeGainReductionDb.
    struct Case {
        float meter;
        bool on;
        double peakDb;            // takePeakDb
        double reductionDb;       // takeGainReductionDb with the same value as a gain
    };
    const double half = linearToDb(0.5);
    // A level of 1e-9 or 0 reads as a -100 dB peak, yet 2e-9 gives its own value near -174 dB, so
    // the cut is on the linear value, not a floor on dB. A gain of 0 or 1e-9 gives about 180 dB of
    // reduction. A gain of 0.999 reads as no reduction, while 0.998 gives about 0.017 dB.
    const Case cases[] = {
        {0.5f, true, half, -half},  {0.5f, false, -100.0, 0.0},  {1e-9f, true, -100.0, -linearToDb(1e-9f)},
        {2e-9f, true, linearToDb(2e-9f), -linearToDb(2e-9f)},    {0.999f, true, linearToDb(0.999f), 0.0},
        {0.998f, true, linearToDb(0.998f), -linearToDb(0.998f)}, {0.0f, true, -100.0, 180.0},
        {1.0f, true, linearToDb(1.0f), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "meter " << c.meter << (c.on ? " on" : " off"));
        // Both rules reset their argument whether on or off, the level to 0 and the gain to 1, so
        // a stage that is off still has its meter emptied.
        float level = c.meter;
        EXPECT_DOUBLE_EQ(takePeakDb(level, c.on), c.peakDb);
        EXPECT_EQ(level, 0.0f);
        float gain = c.meter;
        EXPECT_DOUBLE_EQ(takeGainReductionDb(gain, c.on), c.on ? c.reductionDb : 0.0);
        EXPECT_EQ(gain, 1.0f);
    }
    float halfGain = 0.5f;
    EXPECT_NEAR(takeGainReductionDb(halfGain, true), 6.02, 0.01);
}

TEST(MeterValuesTest, MagnitudeEnergyRatioAndTenths) {
    // magnitudeDb works on the absolute value, so -0.25 and 0.25 agree. 1e-9, -1e-10 and 0 all
    // read as -100 dB.
    EXPECT_DOUBLE_EQ(magnitudeDb(-0.25), linearToDb(0.25));
    EXPECT_DOUBLE_EQ(magnitudeDb(0.25), linearToDb(0.25));
    EXPECT_EQ(magnitudeDb(1e-9), -100.0);
    EXPECT_EQ(magnitudeDb(-1e-10), -100.0);
    EXPECT_EQ(magnitudeDb(0.0), -100.0);

    struct Ratio {
        double a, b;
        bool on;
        double db;
    };
    // The ratio is read as energy, 10·log10(a/b): 1/100 gives -20 dB and 100/1 gives +20. A tiny
    // side, such as 1e-18 on either end or 1e-17 under 1e300, reads as -100, and so does a stage
    // that is off. Both sums are zeroed in every case.
    for (const Ratio& r : {Ratio{1.0, 100.0, true, -20.0}, Ratio{100.0, 1.0, true, 20.0}, Ratio{1.0, 100.0, false, -100.0},
                           Ratio{1e-18, 1.0, true, -100.0}, Ratio{1.0, 1e-18, true, -100.0},
                           Ratio{1e-17, 1.0, true, -100.0},   // -170 dB is held at -100
                           Ratio{1e300, 1e-17, true, -100.0}}) {
        SCOPED_TRACE(testing::Message() << r.a << " / " << r.b);
        double a = r.a, b = r.b;
        EXPECT_NEAR(takeEnergyRatioDb(a, b, r.on), r.db, 1e-9);
        EXPECT_EQ(a, 0.0);
        EXPECT_EQ(b, 0.0);
    }

    struct Tenth {
        float in;
        double out;
    };
    // toTenthDb rounds to the nearest tenth with ties away from zero: -57.25 becomes -57.3 and
    // 57.25 becomes 57.3, while -57.24 becomes -57.2 and 0.04 becomes 0.0.
    for (const Tenth& t : {Tenth{-57.25f, -57.3}, Tenth{-57.24f, -57.2}, Tenth{57.25f, 57.3}, Tenth{-0.05f, -0.1},
                           Tenth{0.04f, 0.0}, Tenth{-120.0f, -120.0}, Tenth{-3.0f, -3.0}})
        EXPECT_DOUBLE_EQ(toTenthDb(t.in), t.out) << t.in;
}

// --- The message -------------------------------------------------------------------------------------------

TEST(MetersTickTest, CarriesExactlyItsKeysAsCompactJsonInSortedOrder) {
    TickRig rig;
    rig.engine->running = true;
    const auto message = rig.tick();
    std::vector<std::string> names;
    message->getNames(names);
    // Set equality proves the same distinct names. The size check also catches a key listed twice
    // in kTickKeys, since getNames yields each object key once.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>(kTickKeys.begin(), kTickKeys.end()));
    EXPECT_EQ(names.size(), kTickKeys.size());
    EXPECT_EQ(message->getValue<std::string>("type"), "vantorel.meters.tick");
    EXPECT_EQ(message->getValue<std::string>("format"), "float32");

    const std::string& text = rig.sent.back();
    // Compact here means no space, newline or tab anywhere in the text, string values included.
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
    std::vector<std::string> sorted = kTickKeys;
    std::sort(sorted.begin(), sorted.end());
    std::size_t at = 0;
    // Each key must be found at or after the previous match, so keys appear in byte-wise sorted
    // order. Searching for the quoted key followed by a colon matches keys, not string values.
    for (const auto& key : sorted) {
        const std::size_t found = text.find("\"" + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " out of order";
        at = found;
    }
}

TEST(MetersTickTest, ReportsTheConfiguredFormatAndTheOpenStream) {
    EngineConfig config;
    config.sampleRate = 44100;
    config.channels = 1;
    config.exclusive = true;
    TickRig rig(config);
    // streamFrames and the ASRC fields are set on the state as an open stream would set them.
    // Sample rate, channels and exclusive come from the config.
    rig.s().streamFrames = 512;
    rig.s().asrcActive = true;
    rig.s().asrcBridge.driftPpm = 12.5f;
    rig.s().asrcBridge.fillPercent = 49.5f;
    auto m = rig.tick();
    EXPECT_EQ(m->getValue<int>("sample_rate"), 44100);
    EXPECT_EQ(m->getValue<int>("channels"), 1);
    EXPECT_TRUE(m->getValue<bool>("exclusive"));
    EXPECT_EQ(m->getValue<int>("buffer_frames"), 512);
    EXPECT_TRUE(m->getValue<bool>("asrc_active"));
    EXPECT_DOUBLE_EQ(num(m, "asrc_drift_ppm"), 12.5);
    EXPECT_DOUBLE_EQ(num(m, "asrc_fill_pct"), 49.5);

    // With the ASRC inactive, its drift and fill read 0 even though the bridge still holds 12.5
    // and 49.5.
    rig.s().asrcActive = false;
    m = rig.tick();
    EXPECT_FALSE(m->getValue<bool>("asrc_active"));
    EXPECT_EQ(num(m, "asrc_drift_ppm"), 0.0);
    EXPECT_EQ(num(m, "asrc_fill_pct"), 0.0);
}

// The samples the block handler held at full scale since the previous tick, whatever the state (bypassed
// included): each tick shows only what came after the one before.
TEST(MetersTickTest, SamplesHeldAtFullScaleAreCountedSinceTheLastTick) {
    TickRig rig;
    rig.engine->running = true;
    // Bypass is on to show that the count is reported even when every stage reads as off.
    rig.engine->bypassActive = true;
    EXPECT_EQ(rig.tick()->getValue<int64_t>("out_held_samples"), 0);
    // heldAtFullScale is taken and reset by each tick. The 1234 added shows once, then 0 until 7
    // more are added.
    rig.s().heldAtFullScale += 1234;
    EXPECT_EQ(rig.tick()->getValue<int64_t>("out_held_samples"), 1234);
    EXPECT_EQ(rig.tick()->getValue<int64_t>("out_held_samples"), 0);
    rig.s().heldAtFullScale += 7;
    EXPECT_EQ(rig.tick()->getValue<int64_t>("out_held_samples"), 7);
}

TEST(MetersTickTest, AStoppedEngineShowsIdleValuesAndStillDrainsEveryMeterOnce) {
    // running is never set here, so the engine counts as stopped although every stage is enabled.
    TickRig rig(everyStageOn());
    rig.loadMeters();
    rig.s().inMomentary = -20.0;   // whatever is left in the readouts is not shown while stopped
    rig.s().corrIn = 0.7;
    rig.s().goniometerCount = 5;
    // 4096 samples of 0.5 go into the input side of the analyser, yet both spectra below read -120
    // dB in all 60 bins while stopped.
    rig.s().analyser.push(SpectrumAnalyser::kInputSide, std::vector<float>(4096, 0.5f).data(), 4096, 1);

    auto m = rig.tick();
    for (const char* key : {"in_momentary", "in_integrated", "out_momentary", "out_integrated", "agc_momentary"})
        EXPECT_EQ(num(m, key), -100.0) << key;
    EXPECT_EQ(num(m, "corr_in"), 0.0);
    EXPECT_EQ(num(m, "corr_out"), 0.0);
    EXPECT_EQ(m->getArray("gonio_l")->size(), 0u);
    EXPECT_EQ(m->getArray("gonio_r")->size(), 0u);
    // Spectrum arrays keep their 60 bins at -120, unlike the goniometer arrays, which are empty.
    EXPECT_EQ(numbers(m, "spec_in_db"), std::vector<double>(60, -120.0));
    EXPECT_EQ(numbers(m, "spec_out_db"), std::vector<double>(60, -120.0));
    expectStagesOff(m);
    EXPECT_EQ(m->getValue<int>("buffer_frames"), 0);
    // The peaks the meters still held are shown once ...
    EXPECT_NEAR(num(m, "in_peak_db_l"), -6.02, 0.01);
    EXPECT_NEAR(num(m, "in_peak_db_r"), -12.04, 0.01);
    EXPECT_NEAR(num(m, "out_peak_db_l"), -18.06, 0.01);
    EXPECT_NEAR(num(m, "bwl_peak_tp_db"), -12.04, 0.01);
    EXPECT_NEAR(num(m, "phase_in_pos_db"), -6.02, 0.01);
    EXPECT_NEAR(num(m, "phase_in_neg_db"), -12.04, 0.01);
    // While stopped, the phase output values repeat the input values instead of using the loaded
    // outMax and outMin.
    EXPECT_EQ(num(m, "phase_out_pos_db"), num(m, "phase_in_pos_db"));
    EXPECT_EQ(num(m, "phase_out_neg_db"), num(m, "phase_in_neg_db"));
    expectDrained(rig.s());

    // ... and then read as nothing.
    m = rig.tick();
    // The first tick took every peak, so each now reads -100.
    for (const char* key : {"in_peak_db_l", "in_peak_db_r", "out_peak_db_l", "out_peak_db_r", "bwl_peak_tp_db",
                            "phase_in_pos_db", "phase_in_neg_db", "phase_out_pos_db", "phase_out_neg_db"})
        EXPECT_EQ(num(m, key), -100.0) << key;
}

TEST(MetersTickTest, EveryStageOnReportsItsMetersAndTakesThem) {
    TickRig rig(everyStageOn());
    rig.engine->running = true;
    rig.loadMeters();
    rig.s().inMomentary = -20.0;
    auto m = rig.tick();
    // gr is the reduction of a 0.5 gain, about +6.02 dB. sc is the level of 0.25, about -12.04 dB.
    const double gr = -linearToDb(0.5);
    const double sc = linearToDb(0.25);
    EXPECT_EQ(num(m, "declip_fixed"), 7.0);
    EXPECT_EQ(numbers(m, "dehiss_gr_db"), std::vector<double>(8, gr));
    for (const char* key : {"exp_gr_db", "desser_gr_db", "msc_gr_m_db", "msc_gr_s_db", "glue_gr_db", "bwl_gr_db"})
        EXPECT_DOUBLE_EQ(num(m, key), gr) << key;
    for (const char* key : {"exp_sc_db", "desser_sc_db", "msc_sc_m_db", "msc_sc_s_db", "glue_sc_db"})
        EXPECT_DOUBLE_EQ(num(m, key), sc) << key;
    EXPECT_EQ(numbers(m, "dyneq_gr_db"), std::vector<double>(4, gr));
    EXPECT_EQ(numbers(m, "dyneq_sc_db"), std::vector<double>(4, sc));
    EXPECT_EQ(numbers(m, "mbc_gr_db"), std::vector<double>(9, gr));
    EXPECT_EQ(numbers(m, "mbc_sc_db"), std::vector<double>(9, sc));
    EXPECT_EQ(numbers(m, "mbagc_trim_db"), std::vector<double>(9, 2.5));
    EXPECT_EQ(numbers(m, "autoeq_gain_db"), std::vector<double>(9, 1.0));   // band gain plus makeup
    EXPECT_EQ(numbers(m, "natdyn_boost_db"), (std::vector<double>{1.0, 2.0, 3.0}));

    // With the engine running and the stage on, phase out uses outMax 0.125 and the magnitude of
    // outMin -0.0625: about -18.06 and -24.08 dB.
    EXPECT_DOUBLE_EQ(num(m, "phase_out_pos_db"), linearToDb(0.125));
    EXPECT_DOUBLE_EQ(num(m, "phase_out_neg_db"), linearToDb(0.0625));
    // Energy ratios: exciter 1/100 gives -20 dB, delos 1/10 gives -10 dB, and the bassdrive
    // harmonics over bass energy, 1/1000, give -30 dB.
    EXPECT_NEAR(num(m, "exciter_harm_db"), -20.0, 1e-9);
    EXPECT_NEAR(num(m, "delos_add_db"), -10.0, 1e-9);
    EXPECT_EQ(num(m, "delos_used_hz"), 12500.0);
    EXPECT_NEAR(num(m, "bass_harm_db"), -30.0, 1e-9);
    // bass_sat compares bassPeak 0.5 with drivenBassPeak 0.25, about 6.02 dB. sc_reduction
    // compares the softclip input peak 1.0 with its output peak 0.5 the same way.
    EXPECT_DOUBLE_EQ(num(m, "bass_sat_db"), linearToDb(0.5) - linearToDb(0.25));
    EXPECT_DOUBLE_EQ(num(m, "bass_low_db"), linearToDb(0.5));
    EXPECT_DOUBLE_EQ(num(m, "sc_peak_in_db"), linearToDb(1.0));
    EXPECT_DOUBLE_EQ(num(m, "sc_peak_out_db"), linearToDb(0.5));
    EXPECT_DOUBLE_EQ(num(m, "sc_reduction_db"), linearToDb(1.0) - linearToDb(0.5));
    EXPECT_EQ(num(m, "truebass_hz"), 55.0);
    EXPECT_EQ(num(m, "truebass_conf"), 0.8);
    EXPECT_EQ(num(m, "truebass_add_db"), -12.0);
    EXPECT_EQ(num(m, "bassmax_gr_db"), 3.0);
    EXPECT_EQ(num(m, "bassmax_warmth_db"), -30.0);
    EXPECT_EQ(num(m, "se_effective_width"), 1.25);
    EXPECT_EQ(num(m, "agc_trim_db"), 3.5);
    EXPECT_EQ(num(m, "agc_boost_db"), 1.5);
    expectDrained(rig.s());

    // Taken: the next tick shows the neutral values of stages that are on.
    m = rig.tick();
    // After the take, reductions read 0 and levels -100. exciter_harm reads -100 because both its
    // energy sums are now 0. bass_sat and sc_reduction read 0 with both of their peaks at 0.
    EXPECT_EQ(num(m, "declip_fixed"), 0.0);
    EXPECT_EQ(num(m, "glue_gr_db"), 0.0);
    EXPECT_EQ(num(m, "glue_sc_db"), -100.0);
    EXPECT_EQ(num(m, "exciter_harm_db"), -100.0);
    EXPECT_EQ(num(m, "bass_sat_db"), 0.0);
    EXPECT_EQ(num(m, "bass_low_db"), -100.0);
    EXPECT_EQ(num(m, "sc_reduction_db"), 0.0);
}

TEST(MetersTickTest, StagesThatAreOffShowOffValuesButTheirMetersAreStillDrained) {
    TickRig rig;   // every stage off
    rig.engine->running = true;
    // The loaded meters are shown only as off values but are still drained, so none of them carry
    // over into a later tick.
    rig.loadMeters();
    auto m = rig.tick();
    expectStagesOff(m);
    expectDrained(rig.s());
    // A stage switched on later shows only what it measured since.
    rig.engine->config.glue.enabled = true;
    rig.s().glue.glueGain = 0.9f;
    m = rig.tick();
    // Only the new gain shows: -dB(0.9) is about 0.92 dB. glue_sc reads -100 because the previous
    // tick drained glueLevel.
    EXPECT_DOUBLE_EQ(num(m, "glue_gr_db"), -linearToDb(0.9f));
    EXPECT_EQ(num(m, "glue_sc_db"), -100.0);
}

TEST(MetersTickTest, TheMasterBypassKeepsTheProgrammeMetersAndTurnsEveryStageOff) {
    TickRig rig(everyStageOn());
    rig.engine->running = true;
    rig.engine->bypassActive = true;
    rig.loadMeters();
    rig.s().inMomentary = -18.0;
    rig.s().outIntegrated = -23.0;
    rig.s().corrIn = 0.5;
    rig.s().goniometerCount = 40;   // never more than 32 pairs
    rig.s().goniometerL.fill(0.25f);
    rig.s().goniometerR.fill(-0.25f);
    auto m = rig.tick();
    // Under bypass the loudness, correlation, goniometer, spectrum and peak meters pass through,
    // while every stage reads as off.
    EXPECT_EQ(num(m, "in_momentary"), -18.0);
    EXPECT_EQ(num(m, "agc_momentary"), -18.0);   // no trim added under bypass
    EXPECT_EQ(num(m, "out_integrated"), -23.0);
    EXPECT_EQ(num(m, "corr_in"), 0.5);
    EXPECT_EQ(numbers(m, "gonio_l"), std::vector<double>(32, 0.25));
    EXPECT_EQ(numbers(m, "gonio_r"), std::vector<double>(32, -0.25));
    EXPECT_EQ(numbers(m, "spec_in_db").size(), 60u);
    EXPECT_NEAR(num(m, "in_peak_db_l"), -6.02, 0.01);
    // outPeak 0.0625 gives about -24.08 dB.
    EXPECT_NEAR(num(m, "out_peak_db_r"), -24.08, 0.01);
    expectStagesOff(m);
    // As when stopped, phase out repeats phase in under bypass.
    EXPECT_EQ(num(m, "phase_out_pos_db"), num(m, "phase_in_pos_db"));
    EXPECT_EQ(num(m, "phase_out_neg_db"), num(m, "phase_in_neg_db"));
    expectDrained(rig.s());
}

TEST(MetersTickTest, TheLevellersMomentaryAddsItsTrimOnlyToAMeasuredProgramme) {
    struct Case {
        bool levellerOn;
        double inMomentary;
        double trim;
        double expected;
    };
    // On, -20 with a trim of 3.5 gives -16.5. -100 stays -100, and -99 stays -99 despite a trim of
    // 2, while -98.5 becomes -96.5. So the cut between an unmeasured and a measured programme lies
    // between -99 and -98.5. With the leveller off, the momentary passes unchanged and the trim
    // reads 0.
    for (const Case& c : {Case{true, -20.0, 3.5, -16.5}, Case{true, -100.0, 3.5, -100.0}, Case{true, -99.0, 2.0, -99.0},
                          Case{true, -98.5, 2.0, -96.5}, Case{false, -20.0, 3.5, -20.0}}) {
        SCOPED_TRACE(testing::Message() << c.inMomentary << (c.levellerOn ? " on" : " off"));
        EngineConfig config;
        config.agc.enabled = c.levellerOn;
        // A fresh rig for each case, so no state or take carries from one case to the next.
        TickRig rig(config);
        rig.engine->running = true;
        rig.s().inMomentary = c.inMomentary;
        rig.s().agcGainDb = c.trim;
        const auto m = rig.tick();
        EXPECT_DOUBLE_EQ(num(m, "agc_momentary"), c.expected);
        EXPECT_DOUBLE_EQ(num(m, "agc_trim_db"), c.levellerOn ? c.trim : 0.0);
    }
}

TEST(MetersTickTest, ReadoutsThatAreNoNumberStillGiveValidJson) {
    TickRig rig(everyStageOn());
    rig.engine->running = true;
    // tick() parses the text, and JSON has no token for NaN or infinity, so a raw non-number would
    // make it throw. The substitutes are -100 for the dB readouts, 0 for the trim and 1.0 for the
    // width.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    rig.s().inMomentary = nan;
    rig.s().agcGainDb = std::numeric_limits<double>::infinity();
    rig.s().truebassAddDb = nan;
    rig.s().stereo.effectiveWidth = nan;
    rig.s().goniometerCount = 1;
    // The goniometer NaN is only required to leave the message parseable.
    rig.s().goniometerL[0] = std::numeric_limits<float>::quiet_NaN();
    const auto m = rig.tick();   // parses
    EXPECT_EQ(num(m, "in_momentary"), -100.0);
    EXPECT_EQ(num(m, "agc_trim_db"), 0.0);
    EXPECT_EQ(num(m, "truebass_add_db"), -100.0);
    EXPECT_EQ(num(m, "se_effective_width"), 1.0);
}

// --- When it is sent ---------------------------------------------------------------------------------------

TEST(MetersTickTest, NothingIsBuiltWithoutABroadcasterOrWithoutClients) {
    TickRig rig;
    rig.engine->running = true;
    // This held peak shows whether a tick took the meters.
    rig.s().inPeak[0] = 0.5f;

    bool clients = false;
    rig.engine->setHasClients([&clients] { return clients; });
    // With hasClients false, the tick builds and sends nothing and leaves the peak in place.
    rig.engine->metersTick();
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.s().inPeak[0], 0.5f);   // nobody watched: nothing taken

    clients = true;
    std::vector<std::string> meters;
    rig.engine->setMetersSender([&meters](const std::string& text) { meters.push_back(text); });
    // With clients but no broadcaster, nothing is sent even though a meters sender is set, and the
    // peak again stays.
    rig.engine->setBroadcaster(nullptr);
    rig.engine->metersTick();
    EXPECT_TRUE(meters.empty());
    EXPECT_EQ(rig.s().inPeak[0], 0.5f);

    // With both, the non-blocking meters sender is the one used.
    rig.engine->setBroadcaster([&rig](const std::string& text) { rig.sent.push_back(text); });
    // With both set, the meters sender gets the message, the broadcaster gets nothing, and the
    // peak is taken.
    rig.engine->metersTick();
    EXPECT_TRUE(rig.sent.empty());
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_NE(meters[0].find("\"in_peak_db_l\":-6.0"), std::string::npos);
    EXPECT_EQ(rig.s().inPeak[0], 0.0f);
}

TEST(MetersTickTest, FailuresOfTheClientTestOrTheSenderAreSwallowed) {
    TickRig rig;
    // A throwing client test must not let its exception escape metersTick.
    rig.engine->setHasClients([]() -> bool { throw std::runtime_error("client table torn"); });
    EXPECT_NO_THROW(rig.engine->metersTick());
    // With no client test set, the tick sends, as the final tick() needs a message, so this call
    // reaches the throwing broadcaster.
    rig.engine->setHasClients(nullptr);
    rig.engine->setBroadcaster([](const std::string&) { throw std::runtime_error("client gone"); });
    EXPECT_NO_THROW(rig.engine->metersTick());
    // The next tick starts afresh.
    rig.engine->setBroadcaster([&rig](const std::string& text) { rig.sent.push_back(text); });
    EXPECT_NO_THROW(rig.tick());
}

TEST(MetersTickTest, TheAnalyserCycleSendsOneTickWhileAClientWatches) {
    TickRig rig;
    bool clients = false;
    rig.engine->setHasClients([&clients] { return clients; });
    // With no clients the cycle waits 200 ms and sends nothing. With one watching it waits 50 ms
    // and sends one tick. Without a broadcaster it still waits 50 ms but sends nothing, so the
    // wait follows the client test alone.
    EXPECT_EQ(rig.engine->analyserCycle(), std::chrono::milliseconds(200));
    EXPECT_TRUE(rig.sent.empty());
    clients = true;
    EXPECT_EQ(rig.engine->analyserCycle(), std::chrono::milliseconds(50));
    EXPECT_EQ(rig.sent.size(), 1u);
    rig.engine->setBroadcaster(nullptr);
    EXPECT_EQ(rig.engine->analyserCycle(), std::chrono::milliseconds(50));
    EXPECT_EQ(rig.sent.size(), 1u);
}

} // namespace meters_tick_test
} // namespace
