#include "engines/frame/DspState.h"

#include "engines/frame/AtomicAccess.h"
#include "core/SpscRing.h"
#include "platform/audio/AudioLibrary.h"

#include <new>

namespace vantorel {

DspState::DspState() {
    orderRows[0] = identityOrderRow();
    orderRows[1] = identityOrderRow();
}

DspState::~DspState() {
    destroyLoudnessStates();
}

namespace {

void destroyState(LoudnessMeter* st) noexcept { delete st; }

LoudnessMeter* createState(uint32_t channels, uint32_t sampleRate) noexcept {
    return LoudnessMeter::create(channels, sampleRate).release();
}

} // namespace

void DspState::createLoudnessStates(uint32_t channels, uint32_t sampleRate) {
    destroyLoudnessStates();
    for (int pair = 0; pair < 2; ++pair) {
        inLoudness[pair] = createState(channels, sampleRate);
        outLoudness[pair] = createState(channels, sampleRate);
        if (inLoudness[pair] == nullptr || outLoudness[pair] == nullptr) {
            destroyLoudnessStates();
            throw std::bad_alloc();
        }
    }
    loudnessPair = 0;
}

void DspState::destroyLoudnessStates() noexcept {
    // Retired states may still sit in an idle slot: free them once, through the queue.
    for (const RetiredLoudness& retired : retiredLoudness) {
        for (LoudnessMeter* st : {retired.in, retired.out}) {
            for (auto* slots : {&inLoudness, &outLoudness})
                for (LoudnessMeter*& slot : *slots)
                    if (slot == st) slot = nullptr;
            destroyState(st);
        }
    }
    retiredLoudness.clear();
    for (auto* states : {&inLoudness, &outLoudness}) {
        for (LoudnessMeter*& st : *states) {
            destroyState(st);
            st = nullptr;
        }
    }
}

int32_t DspState::loudnessPairInUse() const noexcept {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(loudnessPair)).load(std::memory_order_seq_cst) & 1;
}

LoudnessMeter* DspState::inLoudnessState(int32_t pair) const noexcept { return acquireLoad(inLoudness[pair & 1]); }

LoudnessMeter* DspState::outLoudnessState(int32_t pair) const noexcept { return acquireLoad(outLoudness[pair & 1]); }

std::size_t DspState::freeRetiredLoudness() noexcept {
    // A block that began after the stamp read the new pair, and its beginning means the block before it,
    // the last one that may have fed the retired states, has ended.
    const uint64_t begun = blocksBegun.load(std::memory_order_seq_cst);
    std::size_t kept = 0;
    for (const RetiredLoudness& retired : retiredLoudness) {
        if (retired.blocksAtRetirement >= begun) {
            retiredLoudness[kept++] = retired;
            continue;
        }
        for (LoudnessMeter* st : {retired.in, retired.out}) {
            // The idle slot may still name the state; no block reads it any more.
            for (auto* slots : {&inLoudness, &outLoudness})
                for (LoudnessMeter*& slot : *slots)
                    if (slot == st) relaxedStore(slot, nullptr);
            destroyState(st);
        }
    }
    retiredLoudness.resize(kept);
    return kept;
}

bool DspState::renewLoudnessPair(uint32_t channels, uint32_t sampleRate) noexcept {
    freeRetiredLoudness();
    try {
        // Room for this retirement first, so that nothing can fail once the pair has flipped.
        retiredLoudness.reserve(retiredLoudness.size() + 1);
    } catch (...) {
        return false;
    }
    const int32_t inUse = loudnessPair & 1;   // only engine start and this, both under the engine mutex
    const int32_t idle = 1 - inUse;

    // The idle slot holds a retired state still waiting in the queue (the queue frees it), nothing, or a
    // state engine start created and no block has fed: the audio thread turns to a pair only after a
    // flip, and every flip retires the pair it leaves.
    for (auto* slots : {&inLoudness, &outLoudness}) {
        LoudnessMeter* st = (*slots)[idle];
        if (st == nullptr) continue;
        bool queued = false;
        for (const RetiredLoudness& retired : retiredLoudness) queued = queued || retired.in == st || retired.out == st;
        if (queued) continue;
        relaxedStore((*slots)[idle], nullptr);
        destroyState(st);
    }

    LoudnessMeter* in = createState(channels, sampleRate);
    LoudnessMeter* out = createState(channels, sampleRate);
    if (in == nullptr || out == nullptr) {
        destroyState(in);
        destroyState(out);
        return false;
    }
    // Published whole before the flip makes them the pair in use; a block still on the old pair that
    // reads the slot meanwhile finds a complete state either way.
    releaseStore(inLoudness[idle], in);
    releaseStore(outLoudness[idle], out);
    std::atomic_ref<int32_t>(loudnessPair).store(idle, std::memory_order_seq_cst);
    const uint64_t stamp = blocksBegun.load(std::memory_order_seq_cst);
    retiredLoudness.push_back(RetiredLoudness{inLoudness[inUse], outLoudness[inUse], stamp});
    return true;
}

} // namespace vantorel
