#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// One built-in preset. `json` is a preset in the engine's preset format with a top-level "chain" of 33
// stage ids; it is partial and meant to be applied as an overlay over the engine's defaults, its chain
// through the chain order.
struct FactoryPreset {
    std::string id;           // used in messages and settings
    std::string label;        // display name
    std::string description;  // for the operator, plain ASCII
    std::string json;
};

// The seven built-in presets in catalogue order. Built once on first use (safely when several threads
// ask at once) and never changed; the reference stays valid until the process exits.
const std::vector<FactoryPreset>& factoryPresets();

// The entry with exactly this id (case-sensitive), or the entry a retired id stands for ("broadcast" for
// "music"; "vantorel+", "Vantorel+" and "vantorel_plus" for "signature"); null when there is none.
const FactoryPreset* findFactoryPreset(std::string_view id);

} // namespace vantorel
