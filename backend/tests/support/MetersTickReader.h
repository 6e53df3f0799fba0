/*
 * Builds an engine that never starts an analyser thread and is prepared for offline blocks of the
 * given frame count, and collects every text it broadcasts. tick() runs one meters tick by hand
 * and parses the single message it sends; the static helpers read a number or an array of numbers
 * from that message. The engine's analyser starter is replaced for every engine built while this
 * object lives, and the previous one is put back afterwards.
 */
#pragma once

#include "engines/host/VantorelEngine.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

// An engine prepared for offline blocks whose meters tick the test calls itself (no analyser thread), so
// a stage's meters can be read as the browser would see them.
class MetersTickReader {
public:
    explicit MetersTickReader(EngineConfig config, uint32_t frames) {
        // saved_ already holds the previous starter here, because member initialisers run before
        // the constructor body.
        VantorelEngine::analyserStarter = [](VantorelEngine&) { return std::thread{}; };
        engine = std::make_unique<VantorelEngine>(std::move(config));
        engine->setBroadcaster([this](const std::string& text) { sent_.push_back(text); });
        engine->prepareOffline(frames);
    }
    ~MetersTickReader() {
        // The engine is destroyed first, so it is gone before the starter is restored and before
        // sent_, which its broadcaster writes to, is destroyed.
        engine.reset();
        VantorelEngine::analyserStarter = saved_;
    }
    MetersTickReader(const MetersTickReader&) = delete;
    MetersTickReader& operator=(const MetersTickReader&) = delete;

    Poco::JSON::Object::Ptr tick() {
        const std::size_t before = sent_.size();
        engine->metersTick();
        // A tick must broadcast exactly one message; none, or more than one, throws.
        if (sent_.size() != before + 1) throw std::runtime_error("no meters message");
        return Poco::JSON::Parser().parse(sent_.back()).extract<Poco::JSON::Object::Ptr>();
    }

    static double number(const Poco::JSON::Object::Ptr& message, const std::string& key) {
        return message->getValue<double>(key);
    }
    static std::vector<double> numbers(const Poco::JSON::Object::Ptr& message, const std::string& key) {
        std::vector<double> out;
        const auto array = message->getArray(key);
        for (std::size_t i = 0; i < array->size(); ++i) out.push_back(array->getElement<double>(i));
        return out;
    }

    std::unique_ptr<VantorelEngine> engine;

private:
    VantorelEngine::AnalyserStarter saved_ = VantorelEngine::analyserStarter;
    std::vector<std::string> sent_;
};

} // namespace vantorel::test
