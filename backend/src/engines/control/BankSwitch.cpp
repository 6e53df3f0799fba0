// Control side of the frame-synchronous hand-offs: the bank switch and the master bypass. The audio
// thread's side (claim, double render, crossfade) is in the block handler.
#include "engines/control/BankSwitch.h"

#include "core/JsonText.h"
#include "core/LogSanitizer.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/control/ChainOrder.h"
#include "engines/control/ParamLock.h"
#include "engines/control/ParamsSnapshot.h"
#include "engines/control/PresetApplication.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace vantorel {

namespace {

// A preset's text comes from a client (an import stores it as sent): the parser's or the converter's
// complaint may quote its bytes, so its log line shows that text through the log sanitiser.
std::string failureText(const std::string& text) { return sanitizeForLog(text, 160); }

Poco::Logger& engineLog() { return Poco::Logger::get("vantorel.engine"); }

bool finished(std::atomic<FrameSyncState>& word) noexcept {
    // Acquire: what the audio thread wrote while serving the hand-off is visible once Done is seen.
    return word.load(std::memory_order_acquire) == FrameSyncState::Done;
}

// Clears this thread's paramsHeld however the direct application ends.
class ParamsHeldWhileApplying {
public:
    ParamsHeldWhileApplying() noexcept { setParamsHeld(); }
    ~ParamsHeldWhileApplying() { clearParamsHeld(); }
    ParamsHeldWhileApplying(const ParamsHeldWhileApplying&) = delete;
    ParamsHeldWhileApplying& operator=(const ParamsHeldWhileApplying&) = delete;
};

Poco::JSON::Object::Ptr parsePreset(const std::string& text) {
    // A band index beyond 64 bits stays huge rather than wrapping into a valid band.
    return parseJson(text).extract<Poco::JSON::Object::Ptr>();
}

// Whether every value `preset` holds is what `current` (a parameter snapshot, the same format) holds:
// numbers (switches as 1 or 0) equal, objects and band arrays alike member by member. A value the
// snapshot does not carry, or one that a setter would have clamped, counts as a change.
bool holdsTheSame(const Poco::Dynamic::Var& wanted, const Poco::Dynamic::Var& current) {
    if (wanted.type() == typeid(Poco::JSON::Object::Ptr)) {
        if (current.type() != typeid(Poco::JSON::Object::Ptr)) return false;
        const auto want = wanted.extract<Poco::JSON::Object::Ptr>();
        const auto have = current.extract<Poco::JSON::Object::Ptr>();
        if (want.isNull() || have.isNull()) return want.isNull() == have.isNull();
        for (const auto& [name, value] : *want) {
            if (name == "type" || name == "chain") continue;
            if (!have->has(name) || !holdsTheSame(value, have->get(name))) return false;
        }
        return true;
    }
    if (wanted.type() == typeid(Poco::JSON::Array::Ptr)) {
        if (current.type() != typeid(Poco::JSON::Array::Ptr)) return false;
        const auto want = wanted.extract<Poco::JSON::Array::Ptr>();
        const auto have = current.extract<Poco::JSON::Array::Ptr>();
        if (want.isNull() || have.isNull()) return want.isNull() == have.isNull();
        if (want->size() != have->size()) return false;
        for (std::size_t i = 0; i < want->size(); ++i)
            if (!holdsTheSame(want->get(static_cast<unsigned>(i)), have->get(static_cast<unsigned>(i)))) return false;
        return true;
    }
    double a = 0.0, b = 0.0;
    if (!jsonNumber(wanted, a) || !jsonNumber(current, b)) return false;
    return a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

} // namespace

void VantorelEngine::sleepOnePoll() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

bool waitFrameSync(std::atomic<FrameSyncState>& word, const std::function<void()>& pause) {
    int polls = 0;
    while (!finished(word)) {
        pause();
        if (++polls >= kFrameSyncPollsBeforeWithdrawal) break;
    }
    if (polls < kFrameSyncPollsBeforeWithdrawal) {
        word.store(FrameSyncState::Idle, std::memory_order_release);
        return true;
    }

    // Withdraw unless the audio thread has taken it meanwhile; the compare-and-swap decides the race.
    FrameSyncState expected = FrameSyncState::Requested;
    if (word.compare_exchange_strong(expected, FrameSyncState::Idle, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return false;

    for (int i = 0; i < kFrameSyncPollsAfterClaim; ++i) {
        if (finished(word)) {
            word.store(FrameSyncState::Idle, std::memory_order_release);
            return true;
        }
        pause();
    }
    poco_error(engineLog(), "frame-synchronous switch: the audio thread claimed it and did not finish within 2 s");
    return true;
}

void switchBankPreset(VantorelEngine& engine, const std::string& presetText, const std::vector<std::string>& chain) {
    static const std::string kInvalid = "bank switch: not valid JSON: ";
    Poco::JSON::Object::Ptr preset;
    try {
        const std::string merged = overlayOverDefaults(engine, presetText);
        preset = parsePreset(merged.empty() ? presetText : merged);
    } catch (const Poco::Exception& e) {
        poco_warning(engineLog(), kInvalid + failureText(e.displayText()));
        return;
    } catch (const std::exception& e) {
        poco_warning(engineLog(), kInvalid + failureText(e.what()));
        return;
    }
    if (preset.isNull()) return;
    // Said here: the audio thread, which usually applies it, cannot log.
    warnPresetValuesNotNumbers("bank switch", presetValuesNotNumbers(preset));

    std::lock_guard<std::mutex> bankLock(engine.bankMutex);
    // Through ParamLock: it also waits for a hand-off that an earlier switch left to the audio thread.
    ParamLock paramsLock(engine.paramsMutex);
    std::lock_guard<std::mutex> chainLock(engine.chainMutex);

    const bool chainChange = !chain.empty();
    std::vector<std::string> list;
    OrderRow row = identityOrderRow();
    if (chainChange) {
        list = normaliseChainOrder(chain);
        row = orderRowFor(list);
    }

    bool handedOver = false;
    int32_t applied = 0;
    DspState* s = engine.state.get();
    // A switch to the settings already in force changes nothing that is heard: the block is rendered
    // once, as any other, rather than twice through every stage for a crossfade between equals.
    bool inForce = false;
    if (engine.running.load(std::memory_order_acquire) && s != nullptr &&
        (!chainChange || list == engine.chainList)) {
        try {
            const Poco::JSON::Object::Ptr current =
                parsePreset(paramsSnapshotText(engine.config, SnapshotLiveValues{}));
            inForce = holdsTheSame(Poco::Dynamic::Var(preset), Poco::Dynamic::Var(current));
        } catch (const std::exception&) {
            inForce = false;
        }
    }
    if (inForce) {
        poco_information(engineLog(), "bank switch: the settings are already in force -- nothing to apply");
        return;
    }
    if (engine.running.load(std::memory_order_acquire) && s != nullptr) {
        s->parkedPreset = preset;
        s->parkedOrderValid = chainChange;
        s->parkedOrderRow = row;
        relaxedStore(s->parkedStagesApplied, 0);
        engine.bankHandOffAbandoned.store(false, std::memory_order_relaxed);
        // Release: the parking area above is complete before the audio thread can claim the request.
        engine.bankHandshake.store(FrameSyncState::Requested, std::memory_order_release);
        handedOver = waitFrameSync(engine.bankHandshake, engine.frameSyncPause);
        applied = relaxedLoad(s->parkedStagesApplied);

        const bool stillApplying = engine.bankHandshake.load(std::memory_order_acquire) == FrameSyncState::Claimed &&
                                   !engine.bankHandOffAbandoned.load(std::memory_order_acquire);
        if (handedOver && stillApplying) {
            // The audio thread is still applying the parked preset and may still read the parking area:
            // both stay as they are, and every later holder of the parameter mutex waits until it is done.
            engine.paramsGate.leaveOutstanding([&engine] {
                const bool over = engine.bankHandshake.load(std::memory_order_acquire) == FrameSyncState::Done ||
                                  engine.bankHandOffAbandoned.load(std::memory_order_acquire);
                if (over) engine.state->parkedPreset = nullptr;
                return over;
            });
        } else {
            s->parkedPreset = nullptr;
        }
    }

    if (!handedOver) {
        ParamsHeldWhileApplying held;
        applied = applyPresetObject(engine, preset);
        if (chainChange) engine.publishChainOrder(row);
    }
    if (chainChange) engine.chainList = list;

    std::string line = "bank switch: applied " + std::to_string(applied) + " stage(s)" +
                       (handedOver ? " on a block boundary" : " directly (no stream)");
    if (chainChange) line += "; chain middle now: " + chainRowText(row);
    poco_information(engineLog(), line);
}

void VantorelEngine::setBypass(bool value) {
    std::lock_guard<std::mutex> lock(bypassMutex);
    if (value == bypassActive.load(std::memory_order_relaxed)) return;
    if (running.load(std::memory_order_acquire)) {
        relaxedStore(bypassRequested, value);
        bypassHandshake.store(FrameSyncState::Requested, std::memory_order_release);
        if (!waitFrameSync(bypassHandshake, frameSyncPause)) bypassActive.store(value, std::memory_order_relaxed);
    } else {
        bypassActive.store(value, std::memory_order_relaxed);
    }
}

} // namespace vantorel
