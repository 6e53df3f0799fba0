#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "streaming/recorder/FileWriter.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/control/ParamLock.h"
#include "engines/control/PresetApplication.h"
#include "streaming/StreamManager.h"
#include "vst/VstManager.h"

#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace vantorel {

namespace {

Poco::Logger& engineLog() { return Poco::Logger::get("vantorel.engine"); }

Poco::JSON::Array::Ptr toJsonArray(const std::vector<std::string>& ids) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const auto& id : ids) array->add(id);
    return array;
}

} // namespace

// Construction and destruction: VantorelEngineLifecycle.cpp.

// --- Chain order ---------------------------------------------------------------------------------------------

std::vector<std::string> VantorelEngine::setChainOrder(const std::vector<std::string>& requested) {
    std::vector<std::string> list = normaliseChainOrder(requested);
    const OrderRow row = orderRowFor(list);
    {
        // Through ParamLock, as the setters do: a bank hand-off that the audio thread is still serving
        // publishes its own row when it ends, so a row published beside it would be overwritten while
        // chainList kept the new order. The bank switch's lock order: parameters, then chain.
        ParamLock paramsLock(paramsMutex);
        std::lock_guard<std::mutex> lock(chainMutex);
        chainList = list;
        publishChainOrder(row);
    }
    Poco::Logger& log = engineLog();
    if (log.information()) {
        poco_information(log, "chain middle now: " + chainRowText(row));
    }
    return list;
}

void VantorelEngine::publishChainOrder(const OrderRow& row) noexcept {
    if (!state) return;
    // Write the row the audio thread is not reading, then flip: a reader sees a half-written row only if
    // two publishes complete within one of its blocks, and every byte is always a valid code.
    const int32_t target = relaxedLoad(state->activeOrderRow) ^ 1;
    OrderRow& dest = state->orderRows[target];
    for (int i = 0; i < kChainSlotCount; ++i) relaxedStore(dest[i], row[i]);
    releaseStore(state->activeOrderRow, target);
}

std::vector<std::string> VantorelEngine::chainOrder() const {
    std::lock_guard<std::mutex> lock(chainMutex);
    return chainList.empty() ? defaultChainOrder() : chainList;
}

std::string VantorelEngine::chainOrderJson() const {
    try {
        Poco::JSON::Object message;
        message.set("default", toJsonArray(defaultChainOrder()));
        message.set("grouped", std::string("stereo,bassmono"));
        message.set("head", toJsonArray(pinnedHeadStages));
        message.set("order", toJsonArray(chainOrder()));
        message.set("tail", toJsonArray(pinnedTailStages));
        message.set("type", std::string("vantorel.chain.order"));
        std::ostringstream text;
        message.stringify(text);
        return text.str();
    } catch (...) {
        return R"({"type":"vantorel.chain.order","order":[],"default":[]})";
    }
}

// --- Preparing the state block --------------------------------------------------------------------------------

void VantorelEngine::prepareStartDefaults() noexcept {
    DspState& s = *state;
    for (int32_t* solo : {&s.mbagc.soloBand, &s.mbc.soloBand, &s.autoeq.soloBand, &s.dehiss.soloBand})
        std::atomic_ref<int32_t>(*solo).exchange(-1, std::memory_order_relaxed);
    uint32_t channels = relaxedLoad(config.channels);
    if (channels == 0) channels = 2;
    if (channels > 8) channels = 8;
    relaxedStore(config.channels, channels);
}

void VantorelEngine::prepareStateBlock(uint32_t frames, Poco::Logger& logger) {
    DspState& s = *state;
    const uint32_t channels = config.channels;
    const double rate = static_cast<double>(config.sampleRate);

    // Work buffers: room for any block the stream may deliver, at least 8192 frames, so a stream that
    // changes its block size within reason still fits without a reallocation.
    const std::size_t bufferFrames = std::max<std::size_t>(frames, DspState::kMinBufferFrames);
    s.headBuffer.assign(bufferFrames * channels, 0.0f);
    s.ringReadBuffer.assign(bufferFrames * channels, 0.0f);
    s.crossfadeBuffer.assign(bufferFrames * channels, 0.0f);
    s.stageFadeBuffer.assign(bufferFrames * channels, 0.0f);
    for (auto& set : s.workBuffers) {
        set.resize(channels);
        for (auto& buffer : set) buffer.assign(bufferFrames, 0.0f);
    }
    // The limiter's rings: one sample ring and one peak ring per configured channel.
    BrickwallState& bw = s.brickwall;
    for (uint32_t c = 0; c < bw.sampleRings.size(); ++c) {
        if (c < channels) {
            bw.sampleRings[c].assign(BrickwallState::kRingLength, 0.0f);
            bw.peakRings[c].assign(BrickwallState::kRingLength, 0.0f);
        } else {
            bw.sampleRings[c] = {};
            bw.peakRings[c] = {};
        }
    }
    bw.ringLength = BrickwallState::kRingLength;

    const StageStart start{rate, channels, frames, logger};
    startSubsonic(s, config, start);
    startDeclip(s, config, start);
    startDehiss(s, config, start);
    startDehum(s, config, start);
    startPhase(s, config, start);
    startExpander(s, config, start);
    startDesser(s, config, start);
    startMbagc(s, config, start);
    startDyneq(s, config, start);
    startStereo(s, config, start);
    startBassMono(s, config, start);
    startMbc(s, config, start);
    startMsc(s, config, start);
    startGlue(s, config, start);
    startNatdyn(s, config, start);
    startTruebass(s, config, start);
    startBassmax(s, config, start);
    logNatdynActivation(config, start);
    logTruebassActivation(config, start);
    logBassmaxActivation(config, start);
    startBassdrive(s, config, start);
    startDelos(s, config, start);
    startExciter(s, config, start);
    startSoftclip(s, config, start);
    startBrickwall(s, config, start);
    startEq(s, config, start);
    syncStageSwitches(s, config);

    const std::vector<std::string> chain = chainOrder();
    std::string ids;
    for (const auto& id : chain) {
        if (!ids.empty()) ids += ' ';
        ids += id;
    }
    if (logger.information()) {
        poco_information(logger,
                         Poco::format("VantorelEngine: %z stages + R128 metering active: %s", chain.size(), ids));
    }

    initialiseAutoeq(s, config, start);
    s.createLoudnessStates(channels, config.sampleRate);
    ensureTruePeakTable();
}

void VantorelEngine::prepareOffline(uint32_t frames) {
    prepareStartDefaults();
    prepareStateBlock(frames, engineLogger(false));
    running.exchange(true);
}

Poco::Logger& VantorelEngine::engineLogger(bool quiet) {
    Poco::Logger& engine = engineLog();
    if (!quiet) return engine;
    Poco::Logger& restart = Poco::Logger::get("vantorel.engine.restart");
    restart.setChannel(engine.getChannel());
    const int level = engine.getLevel();
    // A restart keeps only warnings and worse unless the engine logger was turned finer than information.
    restart.setLevel(level == Poco::Message::PRIO_NOTICE || level == Poco::Message::PRIO_INFORMATION
                         ? Poco::Message::PRIO_WARNING
                         : level);
    return restart;
}

} // namespace vantorel
