// The high-frequency restoration: its design limits, what it adds above a band-limited source (measured
// by sox), its automatic edge from the analyser, the redesign rule, the gain cap, non-finite samples, its
// setters, switch and start.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/monitor/MeterValues.h"
#include "engines/stages/Delos.h"

#include "platform/threads/FloatMode.h"
#include "support/LogRecorder.h"
#include "support/NoMonitorThread.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace delos_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 256;

bool sameCoefficients(const Biquad& a, const Biquad& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

std::vector<float> uniformNoise(std::size_t samples, float amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(samples);
    for (float& x : out) x = dist(rng);
    return out;
}

std::vector<std::string> rawArgs(const std::string& path) {
    return {"-t", "raw", "-e", "floating-point", "-b", "32", "-c", "2", "-r", "48000", path};
}

// Runs sox on a raw stereo file with the given effects and writes a raw stereo file.
std::vector<float> soxFilter(TemporaryFolder& folder, const std::vector<float>& input, std::vector<std::string> effects) {
    writeRawFloat(folder.file("filter-in.f32"), input);
    std::vector<std::string> args{"-D"};
    for (const auto& a : rawArgs(folder.file("filter-in.f32"))) args.push_back(a);
    for (const auto& a : rawArgs(folder.file("filter-out.f32"))) args.push_back(a);
    for (const auto& e : effects) args.push_back(e);
    const PeerResult result = runPeer("sox", args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return readRawFloat(folder.file("filter-out.f32"));
}

// The RMS level in dB of the 12 .. 16 kHz band, as sox's band-pass and its stats report it.
double bandLevelDb(TemporaryFolder& folder, const std::vector<float>& signal) {
    writeRawFloat(folder.file("band.f32"), signal);
    std::vector<std::string> args{"-D"};
    for (const auto& a : rawArgs(folder.file("band.f32"))) args.push_back(a);
    for (const auto& a : {"-n", "sinc", "12k-16k", "stats"}) args.push_back(a);
    const PeerResult result = runPeer("sox", args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const auto at = result.output.find("RMS lev dB");
    EXPECT_NE(at, std::string::npos) << result.output;
    if (at == std::string::npos) return 0.0;
    std::istringstream line(result.output.substr(at + 10));
    double db = 0.0;
    line >> db;
    return db;
}

// Noise with nothing above 11 kHz, made by sox, 4 s of stereo.
std::vector<float> bandLimitedNoise(TemporaryFolder& folder) {
    return soxFilter(folder, uniformNoise(2 * 4 * 48000, 0.5f, 21), {"sinc", "-11k"});
}

void runBlocks(VantorelEngine& engine, std::vector<float>& signal, std::size_t fromFrame = 0) {
    const std::size_t block = 2 * kFrames;
    for (std::size_t at = fromFrame * 2; at + block <= signal.size(); at += block)
        delosStage(*engine.state, engine.config, StageBlock{signal.data() + at, kFrames, 2, false});
}

EngineConfig fixedEdge(double freq, double amountDb = -12.0) {
    EngineConfig config;
    config.delos.enabled = true;
    config.delos.auto_ = false;
    config.delos.freq = freq;
    config.delos.amount_db = amountDb;
    return config;
}

} // namespace

TEST(Delos, DesignHoldsEdgeAndCentreWithinTheirLimits) {
    struct Case {
        double edge, rate;
        double heldEdge, centre;
    };
    const Case cases[] = {
        {11000.0, 48000.0, 11000.0, 6160.0},
        {16900.0, 44100.0, 16900.0, 9464.0},    // the centre tops out below 0.225 fs = 9922.5 Hz
        {20000.0, 44100.0, 16900.0, 9464.0},
        {16000.0, 32000.0, 14400.0, 7200.0},    // edge at 0.45 fs, centre at 0.225 fs
        {5000.0, 48000.0, 9500.0, 0.56 * 9500.0},
        {16000.0, 16000.0, 9500.0, 3600.0},     // a top below 9500 Hz is raised to it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.edge << " Hz at " << c.rate);
        DelosState s;
        designDelos(s.bandpass, s.lowpass, s.highpass, c.edge, c.rate);
        Biquad bandpass, lowpass, highpass;
        designBandpass(bandpass, c.rate, c.centre, 2.0);
        designOnePoleLowpass(lowpass, c.rate, 0.25 * c.rate);
        designHighpass(highpass, c.rate, c.heldEdge, 0.707);
        EXPECT_TRUE(sameCoefficients(s.bandpass, bandpass));
        EXPECT_TRUE(sameCoefficients(s.lowpass, lowpass));
        EXPECT_TRUE(sameCoefficients(s.highpass, highpass));
    }
}

TEST(Delos, FixedEdgeRestoresTheBandAboveItAtTheSetAmount) {
    VANTOREL_REQUIRE_PEER("sox");
    platform::ScopedFlushToZero ftz;
    NoMonitorThread noMonitor;
    TemporaryFolder folder;
    const auto input = bandLimitedNoise(folder);
    ASSERT_EQ(input.size(), 2u * 4 * 48000);

    for (const double amountDb : {-12.0, -24.0, 0.0}) {
        SCOPED_TRACE(amountDb);
        VantorelEngine engine(fixedEdge(11000.0, amountDb));
        engine.prepareOffline(kFrames);
        DelosState& s = engine.state->delos;
        auto output = input;
        // Half a second to settle, then the meters' sums over the rest.
        const std::size_t settle = 24000 / kFrames * kFrames;
        std::vector<float> head(output.begin(), output.begin() + 2 * settle);
        runBlocks(engine, head);
        std::copy(head.begin(), head.end(), output.begin());
        (void)takeEnergyRatioDb(s.addedEnergySum, s.sourceEnergySum, true);
        runBlocks(engine, output, settle);
        EXPECT_EQ(s.active, 1);
        EXPECT_EQ(s.edgeInUseHz, 11000.0);
        EXPECT_NEAR(takeEnergyRatioDb(s.addedEnergySum, s.sourceEnergySum, true), amountDb, 0.5);

        const double before = bandLevelDb(folder, input);
        const double after = bandLevelDb(folder, output);
        EXPECT_GT(after - before, 20.0) << before << " -> " << after;
    }
}

TEST(Delos, AutoEdgeFollowsTheAnalyserAndPassesWithoutAnEdge) {
    VANTOREL_REQUIRE_PEER("sox");
    platform::ScopedFlushToZero ftz;
    NoMonitorThread noMonitor;
    TemporaryFolder folder;
    const auto input = bandLimitedNoise(folder);

    EngineConfig config;
    config.delos.enabled = true;   // auto on by default
    VantorelEngine engine(config);
    engine.prepareOffline(kFrames);
    std::vector<std::string> sent;
    engine.setBroadcaster([&](const std::string& text) { sent.push_back(text); });
    DspState& s = *engine.state;

    // Without an edge (the analyser has none yet) the block passes unchanged.
    std::vector<float> out(2 * kFrames);
    engine.processBlock(out.data(), input.data(), kFrames, 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
    EXPECT_EQ(s.delos.active, 0);
    engine.metersTick();
    ASSERT_FALSE(sent.empty());
    const auto tick = Poco::JSON::Parser().parse(sent.back()).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(tick->getValue<double>("delos_used_hz"), 0.0);

    // The analyser sees the input every 50 ms (ten blocks) until it publishes an edge.
    double edge = 0.0;
    for (int pass = 0; pass < 2 && edge == 0.0; ++pass)
        for (std::size_t at = 0, block = 0; at + 2 * kFrames <= input.size(); at += 2 * kFrames, ++block) {
            engine.processBlock(out.data(), input.data() + at, kFrames, 0);
            if (block % 10 == 9) s.analyser.update(kRate, true, 0.05);
            edge = s.analyser.bandwidthEdge();
        }
    ASSERT_GT(edge, 9500.0);
    EXPECT_NEAR(edge, 11000.0, 1000.0);
    engine.processBlock(out.data(), input.data(), kFrames, 0);
    EXPECT_EQ(s.delos.active, 1);
    EXPECT_NEAR(s.delos.edgeInUseHz, edge, 0.06 * edge);
    EXPECT_FALSE(std::equal(out.begin(), out.end(), input.begin()));
}

TEST(Delos, EdgeMovesUnderSixPercentKeepTheFilters) {
    NoMonitorThread noMonitor;
    VantorelEngine engine(fixedEdge(12000.0));
    engine.prepareOffline(kFrames);
    DelosState& s = engine.state->delos;
    auto noise = uniformNoise(2 * kFrames, 0.3f, 2);
    struct Case {
        double edge;
        double inUse;   // after the block
    };
    // From 12000 Hz: 4 % up keeps, 6.7 % up redesigns; from 12800 Hz: 5.8 % down keeps, 6.7 % down redesigns.
    for (const Case c : {Case{12500.0, 12000.0}, Case{12800.0, 12800.0}, Case{12060.0, 12800.0},
                         Case{11940.0, 11940.0}}) {
        SCOPED_TRACE(c.edge);
        delosBlock(s, c.edge, kRate, StageBlock{noise.data(), kFrames, 2, false});
        EXPECT_EQ(s.edgeInUseHz, c.inUse);
        DelosState expected;
        designDelos(expected.bandpass, expected.lowpass, expected.highpass, c.inUse, kRate);
        EXPECT_TRUE(sameCoefficients(s.bandpass, expected.bandpass));
        EXPECT_TRUE(sameCoefficients(s.highpass, expected.highpass));
    }
}

TEST(Delos, AmountAtTheBottomPassesUnchangedWhileOn) {
    NoMonitorThread noMonitor;
    for (const double amountDb : {-60.0, -59.95}) {
        SCOPED_TRACE(amountDb);
        VantorelEngine engine(fixedEdge(11000.0, amountDb));
        engine.prepareOffline(kFrames);
        EXPECT_EQ(engine.state->delos.amountFactor, 0.0);
        const auto input = uniformNoise(2 * kFrames * 8, 0.5f, 8);
        auto output = input;
        runBlocks(engine, output);
        EXPECT_EQ(output, input);
        EXPECT_EQ(engine.state->delos.active, 0);
    }
}

TEST(Delos, AddedContentIsCappedAt64TimesTheHarmonics) {
    // A 200 Hz tone: its band-pass share is large and its rectified harmonics above 11 kHz tiny, so the
    // energy ratio asks for far more than 64.
    NoMonitorThread noMonitor;
    VantorelEngine engine(fixedEdge(11000.0, 0.0));
    engine.prepareOffline(kFrames);
    const auto input = sine(200.0, 0.5, kRate, kFrames * 40, 2);
    auto output = input;
    runBlocks(engine, output);

    // The harmonics h, recomputed with the stage's own filters.
    DelosState ref;
    designDelos(ref.bandpass, ref.lowpass, ref.highpass, 11000.0, kRate);
    std::size_t capped = 0;
    for (std::size_t f = 0; f < kFrames * 40; ++f) {
        const double x = input[2 * f];
        const float band = static_cast<float>(ref.bandpass.process(x, 0));
        const float t = static_cast<float>(ref.lowpass.process(band, 0));
        const double h = static_cast<float>(ref.highpass.process(std::fabs(t), 0));
        ASSERT_LE(std::fabs(double(output[2 * f]) - x), 64.0 * std::fabs(h) * (1.0 + 1e-6) + 1e-7) << f;
        if (f > 4800 && output[2 * f] == static_cast<float>(x + 64.0 * h)) ++capped;
    }
    EXPECT_EQ(capped, kFrames * 40 - 4801);
}

TEST(Delos, NonFiniteSampleLeavesNoTraceAfterItsBlock) {
    NoMonitorThread noMonitor;
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        VantorelEngine engine(fixedEdge(11000.0));
        engine.prepareOffline(kFrames);
        VantorelEngine fresh(fixedEdge(11000.0));
        fresh.prepareOffline(kFrames);
        DelosState& s = engine.state->delos;

        auto first = uniformNoise(2 * kFrames, 0.4f, 3);
        first[2 * 10 + 1] = bad;
        runBlocks(engine, first);
        EXPECT_TRUE(std::isfinite(s.addedEnergySum));
        EXPECT_TRUE(std::isfinite(s.sourceEnergySum));
        EXPECT_GT(s.sourceEnergySum, 0.0);

        const auto next = uniformNoise(2 * kFrames * 4, 0.4f, 4);
        auto ours = next;
        runBlocks(engine, ours);
        auto reference = next;
        runBlocks(fresh, reference);
        EXPECT_EQ(ours, reference);
        EXPECT_NE(ours, next);   // it works again
        const double ratio = takeEnergyRatioDb(s.addedEnergySum, s.sourceEnergySum, true);
        EXPECT_TRUE(std::isfinite(ratio));
        EXPECT_GT(ratio, -100.0);
    }
}

TEST(Delos, SettersSwitchAndStart) {
    NoMonitorThread noMonitor;
    // Stopped: a change only stores.
    VantorelEngine stopped(fixedEdge(11000.0));
    stopped.setDelosParam("freq", 13000.0);
    stopped.setDelosParam("amount_db", -20.0);
    EXPECT_EQ(stopped.config.delos.freq, 13000.0);
    EXPECT_EQ(stopped.state->delos.amountFactor, 0.0);
    EXPECT_EQ(stopped.state->delos.edgeInUseHz, 16000.0);

    // Start resets and designs at "freq", with no line.
    LogRecorder log({"vantorel.engine"});
    VantorelEngine engine(fixedEdge(11000.0));
    engine.state->delos.bandpass.z1[0] = 0.5;
    engine.state->delos.sourceEnergy = 0.5;
    engine.prepareOffline(kFrames);
    DelosState& s = engine.state->delos;
    EXPECT_EQ(s.bandpass.z1[0], 0.0);
    EXPECT_EQ(s.sourceEnergy, 0.0);
    EXPECT_EQ(s.autoMirror, 0);
    EXPECT_EQ(s.enabledMirror, 1);
    EXPECT_EQ(s.edgeInUseHz, 11000.0);
    EXPECT_EQ(s.amountFactor, dbToLinear(-12.0));
    for (const auto& line : log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION))
        EXPECT_EQ(line.find("estoration"), std::string::npos) << line;

    // Running, auto off: the edge moves and the filters follow at once; memories stay.
    s.highpass.z2[1] = 0.25;
    engine.setDelosParam("freq", 20000.0);
    EXPECT_EQ(s.edgeInUseHz, 16000.0);
    DelosState expected;
    designDelos(expected.bandpass, expected.lowpass, expected.highpass, 16000.0, kRate);
    EXPECT_TRUE(sameCoefficients(s.highpass, expected.highpass));
    engine.setDelosParam("amount_db", -59.9);
    EXPECT_EQ(s.amountFactor, 0.0);
    engine.setDelosParam("amount_db", -30.0);
    EXPECT_EQ(s.amountFactor, dbToLinear(-30.0));
    // Auto on: the mirror follows and the edge in use stays for the analyser to move.
    engine.setDelosParam("auto", 0.7);
    engine.setDelosParam("freq", 10000.0);
    EXPECT_EQ(s.autoMirror, 1);
    EXPECT_EQ(s.edgeInUseHz, 16000.0);
    EXPECT_EQ(s.highpass.z2[1], 0.25);

    // Switched off while running, it fades out over the next block and comes back with the filters and
    // trackers cleared: over silence nothing of the noise is left in them.
    engine.setDelosParam("auto", 0.0);
    auto noise = uniformNoise(2 * kFrames, 0.4f, 9);
    std::vector<float> out(noise.size());
    processChain(engine, out.data(), noise.data(), kFrames, false);
    EXPECT_NE(s.sourceEnergy, 0.0);
    engine.setStageEnabled("delos", false);
    processChain(engine, out.data(), noise.data(), kFrames, false);
    EXPECT_NE(s.sourceEnergy, 0.0);   // kept while off
    engine.setStageEnabled("delos", true);
    const std::vector<float> silence(noise.size(), 0.0f);
    processChain(engine, out.data(), silence.data(), kFrames, false);
    EXPECT_EQ(s.sourceEnergy, 0.0);
    EXPECT_EQ(s.generatedEnergy, 0.0);
    for (const Biquad* b : {&s.bandpass, &s.lowpass, &s.highpass})
        for (int c = 0; c < 8; ++c) EXPECT_TRUE(b->z1[c] == 0.0 && b->z2[c] == 0.0);
}

} // namespace delos_test
} // namespace
