#pragma once

// A factory preset with its chain order, applied to an engine as the service applies it, before start;
// `declip` false switches the de-clipper off on top of it (a preset of programme that was never clipped).
#include "engines/control/FactoryPresets.h"
#include "engines/host/VantorelEngine.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::test {

inline void applyFactoryPreset(VantorelEngine& engine, const std::string& id, bool declip = true) {
    const FactoryPreset* preset = findFactoryPreset(id);
    ASSERT_NE(preset, nullptr) << id;
    ASSERT_TRUE(engine.applyPresetOverlay(preset->json));
    Poco::JSON::Parser parser;
    const auto root = parser.parse(preset->json).extract<Poco::JSON::Object::Ptr>();
    std::vector<std::string> chain;
    for (const auto& stage : *root->getArray("chain")) chain.push_back(stage.toString());
    engine.setChainOrder(chain);
    if (!declip) engine.setStageEnabled("declip", false);
}

} // namespace vantorel::test
