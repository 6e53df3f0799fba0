// Band solo: which band of a multiband stage the operator listens to alone. Control threads set it with
// one atomic exchange and no lock; the stage reads it once per block.
#include "engines/host/VantorelEngine.h"

#include "engines/stages/Autoeq.h"
#include "engines/stages/Dehiss.h"
#include "engines/stages/Mbagc.h"
#include "engines/stages/Mbc.h"

#include <Poco/Logger.h>

#include <atomic>

namespace vantorel {

namespace {

struct SoloWord {
    int32_t* band;
    int32_t bandCount;
};

// Exact, case-sensitive ids: the solo request names stages as the chain does.
bool soloWordOf(DspState& s, std::string_view stage, SoloWord& word) noexcept {
    if (stage == "mbagc") word = {&s.mbagc.soloBand, kMbagcBandCount};
    else if (stage == "mbc") word = {&s.mbc.soloBand, kMbcMaxBands};
    else if (stage == "autoeq") word = {&s.autoeq.soloBand, kAutoeqBandCount};
    else if (stage == "dehiss") word = {&s.dehiss.soloBand, kDehissBandCount};
    else return false;
    return true;
}

int32_t soloOf(const int32_t& band) noexcept {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(band)).load(std::memory_order_relaxed);
}

} // namespace

bool VantorelEngine::setSolo(std::string_view stage, int32_t band) {
    SoloWord word{};
    if (!soloWordOf(*state, stage, word)) return false;
    if (band < 0 || band >= word.bandCount) band = -1;
    // Concurrent requests for one stage resolve to one winner, and only the thread that changed the value
    // logs it.
    const int32_t old = std::atomic_ref<int32_t>(*word.band).exchange(band, std::memory_order_relaxed);
    if (old != band) {
        Poco::Logger& log = Poco::Logger::get("vantorel.engine");
        if (band >= 0) {
            poco_warning(log, "solo ON AIR: " + std::string(stage) + " band " + std::to_string(band + 1));
        } else {
            poco_information(log, "solo cleared: " + std::string(stage));
        }
    }
    return true;
}

std::string VantorelEngine::soloJson() const {
    const DspState& s = *state;
    return "{\"type\":\"vantorel.solo\",\"mbagc\":" + std::to_string(soloOf(s.mbagc.soloBand)) +
           ",\"mbc\":" + std::to_string(soloOf(s.mbc.soloBand)) +
           ",\"autoeq\":" + std::to_string(soloOf(s.autoeq.soloBand)) +
           ",\"dehiss\":" + std::to_string(soloOf(s.dehiss.soloBand)) + "}";
}

} // namespace vantorel
