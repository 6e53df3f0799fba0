#pragma once

#include "core/MessageFields.h"
#include "persistence/UnstoredChanges.h"
#include "web/WsClientRegistry.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

class Settings;

// The "chain" array of a preset or bank text: its string elements in order, unchecked (the engine's
// chain-order normaliser deals with unknown, repeated and missing ids). True when at least one was
// found; never throws.
bool parseChainOrder(const std::string& json, std::vector<std::string>& order);

// The "vantorel.bank.state" message; settings may be null (the service then runs without them).
std::string bankStateJson(const Settings* settings);

// The "vantorel.storage.state" message: what the service holds and could not store yet, one entry per file
// in "unstored" ({"file": its name, "items": what waits, "error": why the last write failed, in the library's
// words, "error_code": its reason code, StorageFailure, empty when there is none}; an empty list
// once everything is stored), and "seq", which grows with every change, so that a browser told twice
// keeps the later state.
std::string storageStateJson(const UnstoredChanges::State& state);

// One factory preset as the preset list shows it.
struct FactoryPresetSummary {
    std::string id;
    std::string label;
    std::string description;
};

// The "vantorel.preset.list" message: the factory presets in catalogue order, then the user presets
// and the active bank's preset from the settings (which may be null).
std::string presetListJson(const Settings* settings, const std::vector<FactoryPresetSummary>& factory);

// The same for any catalogue whose entries have id, label and description members.
template <typename Catalogue>
std::string presetListJson(const Settings* settings, const Catalogue& catalogue) {
    std::vector<FactoryPresetSummary> factory;
    for (const auto& preset : catalogue) factory.push_back({preset.id, preset.label, preset.description});
    return presetListJson(settings, factory);
}

// Tells every client but the one that made a parameter change about it ("vantorel.param.changed").
struct ParamChangedNotifier {
    WsClientRegistry* registry = nullptr;
    WsSocketKey origin = nullptr;

    // band and side are left out of the message when negative. Failures are swallowed: the change
    // itself has been made either way.
    void notify(const std::string& kind, const std::string& key, const Poco::Dynamic::Var& value, int band,
                int side) const;
};

} // namespace vantorel
