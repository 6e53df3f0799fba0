#pragma once

#include "engines/dsp/CompressorParams.h"
#include "engines/stages/Autoeq.h"
#include "engines/stages/Mbagc.h"

#include <Poco/JSON/Object.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace vantorel {

struct EngineConfig;

// The "vantorel.params" text: every stage's parameters as one compact JSON object with sorted keys.
// Clients receive it, banks and user presets store it, and the engine keeps the one taken at
// construction as the base of preset overlays. It is written from the stage records of EngineConfig
// plus the few live values below, which the audio thread keeps moving.

// Live values of the snapshot, read whole from the state block by the engine before writing.
struct SnapshotLiveValues {
    std::array<double, kMbagcBandCount> mbagcTrimDb{};          // band gains the level loop reached
    std::array<double, kAutoeqBandCount> autoeqMeasuredRelDb{}; // last measured balance
    std::array<double, kAutoeqBandCount> autoeqGainDb{};        // band corrections without the makeup
    double autoeqMakeupDb = 0.0;
    bool autoeqMeasuring = false;                               // measured since reset and not gated
};

// One (key, number) pair of a stage object.
using JsonPair = std::pair<std::string, double>;

// The fixed-key pairs of the counts and switches that the pair lists carry as numbers.
JsonPair jsonPair(const std::string& key, double value);
JsonPair jsonPairQ(double value);
JsonPair jsonPairHarmonics(int32_t value);
JsonPair jsonPairStages(int32_t value);
JsonPair jsonPairDynamic(bool value);
JsonPair jsonPairOrder(int32_t value);
JsonPair jsonPairDetectorMode(int32_t value);
JsonPair jsonPairBoostBelowLu(double value);

// Adds the stage object `name` to root: "enabled" as a boolean, then every pair as a number.
void stageJson(Poco::JSON::Object& root, const std::string& name, const std::vector<JsonPair>& pairs,
               bool enabled);

// The object of one compressor half: its "enabled" a boolean, "detector_mode" an integer.
Poco::JSON::Object::Ptr compressorParamsJson(const CompressorParams& params);

// The whole snapshot object, members sorted by name.
Poco::JSON::Object::Ptr paramsSnapshotObject(const EngineConfig& config, const SnapshotLiveValues& live);

// The snapshot text, written compactly.
std::string paramsSnapshotText(const EngineConfig& config, const SnapshotLiveValues& live);

// The snapshot text with one more member, "chain", holding the given ids; the text is parsed and written
// again, so "chain" takes its sorted place. Throws when the text does not parse as an object.
std::string snapshotWithChain(const std::string& snapshot, const std::vector<std::string>& chain);

} // namespace vantorel
