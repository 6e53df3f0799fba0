// Setters, stage switches and snapshots from two control threads while a third runs whole blocks, under
// ThreadSanitizer: every value the audio thread reads is written whole, and every reset of what it owns
// goes through its requests.
#include "engines/host/VantorelEngine.h"
#include "support/BoundedWait.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vantorel_engine_setters_concurrency_test {
using namespace vantorel;

// Three threads share one engine: one runs blocks, one calls setters, one flips stage switches and
// takes snapshots. The test has value only under ThreadSanitizer, which reports any unsynchronised
// access.
TEST(VantorelEngineSettersConcurrency, SettersSwitchesAndSnapshotsRaceTheBlockHandlerCleanly) {
    VantorelEngine engine{EngineConfig{}};
    // Prepares 64-frame blocks so the audio thread below can call processBlock with buffers of
    // that size.
    engine.prepareOffline(64);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};

    // Runs 64-frame blocks with two channels' worth of constant input until told to stop. The
    // count lets the end of the test see that blocks actually ran.
    std::thread audio([&] {
        std::vector<float> in(64 * 2, 0.25f), out(in.size());
        while (!stop.load()) {
            engine.processBlock(out.data(), in.data(), 64, 0);
            blocks.fetch_add(1);
        }
    });

    const char* const stages[] = {"subsonic", "dehum",  "declip", "dehiss",   "phase",  "delos",    "agc",
                                  "expander", "desser", "natdyn", "mbagc",    "autoeq", "dyneq",    "stereo",
                                  "bassmono", "truebass", "bassmax", "bassdrive", "mbc", "msc",     "glue",
                                  "eq",       "exciter", "softclip", "brickwall"};

    // x cycles through seven values in [0, 6/7]. The indices cycle through each target's valid
    // range: split 0..7, mbc, mbagc and autoeq bands 0..8, dyneq and eq bands 0..3, dehiss 0..7,
    // msc 0..1.
    std::thread setters([&] {
        for (int i = 0; i < 300; ++i) {
            const double x = (i % 7) / 7.0;
            engine.setSubsonicParam("freq", 20.0 + 100.0 * x);
            engine.setDeclipParam("threshold", 0.6 + 0.3 * x);
            engine.setAgcParam("target_lufs", -30.0 + 10.0 * x);
            engine.setStereoParam("width", 2.0 * x);
            engine.setStereoParam("dynamic", i % 2);
            engine.setBrickwallParam("oversample", i % 2);
            engine.setBrickwallParam("lookahead_ms", 1.0 + x);
            engine.setGlueParam("threshold_db", -20.0 * x);
            engine.setGlueParam("detector_mode", i % 3);
            engine.setDesserParam("prog", x);
            engine.setMbagcParam("split" + std::to_string(i % 8), 100.0 + 2000.0 * x);
            engine.setMbcParam("split" + std::to_string((i + 3) % 8), 150.0 + 3000.0 * x);
            engine.setAutoeqParam("split" + std::to_string((i + 5) % 8), 200.0 + 1000.0 * x);
            engine.setMbcParam("prog", x);
            engine.setMbcBandParam(i % 9, "detector_mode", i % 3);
            engine.setMbcBandParam(i % 9, "enabled", i % 2);
            engine.setMbagcBandParam(i % 9, "target_dbfs", -30.0 * x);
            engine.setMbagcBandParam(i % 9, "enabled", i % 2);
            engine.setAutoeqBandParam(i % 9, "enabled", i % 2);
            engine.setDyneqBandParam(i % 4, "enabled", i % 2);
            engine.setDyneqBandParam(i % 4, "freq", 100.0 + 5000.0 * x);
            engine.setEqBandEnabled(i % 4, i % 2 == 0);
            engine.setEqBandParam(i % 4, "gain_db", 6.0 * x);
            engine.setDehissBandParam(i % 8, "enabled", i % 2);
            engine.setDehissBandParam(i % 8, "freq", 200.0 + 4000.0 * x);
            engine.setMscSideParam(i % 2, "enabled", i % 2);
            engine.setMscSideParam(i % 2, "prog", x);
            engine.setDelosParam("auto", i % 2);
        }
    });

    // (i + id[0]) % 2 flips every stage on each pass, with the phase set by the first letter of
    // its id. Every 20th pass parses a snapshot, alternating between the plain one and the one
    // with the chain, so a torn write shows up as a parse failure.
    std::thread switches([&] {
        for (int i = 0; i < 200; ++i) {
            for (const char* id : stages) engine.setStageEnabled(id, (i + id[0]) % 2 == 0);
            if (i % 20 == 0) {
                Poco::JSON::Parser parser;
                const std::string text = i % 40 == 0 ? engine.paramsSnapshot() : engine.paramsSnapshotWithChain();
                EXPECT_NO_THROW(parser.parse(text));
            }
        }
    });

    setters.join();
    switches.join();
    // Waits until at least 20 blocks have run in total, so the races above really overlapped with
    // audio, before the audio thread is stopped.
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= 20; })) << "the audio thread ran fewer than 20 blocks in 20 s";
    stop = true;
    audio.join();

    // Once the control threads are done, the switch mirrors agree with the flags.
    for (const char* id : stages) engine.setStageEnabled(id, false);
    // With every switch just turned off and no other thread left, the expander mirror and the agc
    // flag, which has no mirror, must both read off.
    EXPECT_EQ(engine.state->expander.enabledMirror, 0);
    EXPECT_FALSE(engine.config.agc.enabled);
    // Clears the running flag before the engine is destroyed, as the tests that set it do.
    engine.running = false;
}

} // namespace vantorel_engine_setters_concurrency_test
} // namespace
