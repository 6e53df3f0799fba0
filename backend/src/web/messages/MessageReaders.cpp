/*
 * Builds the JSON texts the server sends about banks, presets and unstored changes, reads the
 * chain order out of a preset or bank text, and broadcasts single parameter changes. Each builder
 * fills a Poco JSON object and writes it out compactly; the bank and preset builders accept null
 * settings by reporting defaults and fall back to a fixed text when Poco throws.
 * ParamChangedNotifier sends its message through the registry to every client but its origin.
 */
#include "web/messages/MessageReaders.h"

#include "core/JsonText.h"
#include "core/LogSanitizer.h"
#include "persistence/Settings.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <sstream>

namespace vantorel {

namespace {

// Compares the exact type held by the Var, which for parsed JSON is the shared pointer type the
// parser produces.
bool isObject(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Object::Ptr); }
bool isArray(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Array::Ptr); }

std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

} // namespace

bool parseChainOrder(const std::string& json, std::vector<std::string>& order) {
    // Cleared first, so a false result always leaves order empty.
    order.clear();
    try {
        const Poco::Dynamic::Var root = parseJson(json);
        if (!isObject(root)) return false;
        const auto object = root.extract<Poco::JSON::Object::Ptr>();
        if (!object || !object->has("chain")) return false;
        const Poco::Dynamic::Var chain = object->get("chain");
        if (!isArray(chain)) return false;
        const auto array = chain.extract<Poco::JSON::Array::Ptr>();
        if (!array) return false;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const Poco::Dynamic::Var element = array->get(static_cast<unsigned>(i));
            // Elements that are not strings are skipped silently: ["eq", 3, "mbc"] gives eq then
            // mbc.
            if (element.isString()) order.push_back(element.extract<std::string>());
        }
        // An empty array, or one with no strings in it, counts as no chain.
        return !order.empty();
    } catch (...) {
        order.clear();
        return false;
    }
}

std::string storageStateJson(const UnstoredChanges::State& state) {
    // Paths and the system's complaints may hold any bytes; a text frame must be valid UTF-8.
    constexpr std::size_t kShownBytes = 512;
    Poco::JSON::Array::Ptr files = new Poco::JSON::Array;
    for (const UnstoredChanges::File& file : state.files) {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        // Only the last path component is shown: "/data/settings.json" becomes "settings.json",
        // and a path without a slash is shown whole.
        const std::size_t slash = file.path.find_last_of('/');
        entry->set("file", sanitizeForLog(slash == std::string::npos ? file.path : file.path.substr(slash + 1), kShownBytes));
        Poco::JSON::Array::Ptr items = new Poco::JSON::Array;
        for (const std::string& item : file.items) items->add(sanitizeForLog(item, kShownBytes));
        entry->set("items", items);
        entry->set("error", sanitizeForLog(file.reason, kShownBytes));
        // The code is passed on as it is, without sanitising.
        entry->set("error_code", file.reasonCode);
        files->add(entry);
    }
    Poco::JSON::Object message;
    message.set("type", "vantorel.storage.state");
    // Written as an unsigned 64-bit number so the version is not narrowed.
    message.set("seq", static_cast<Poco::UInt64>(state.version));
    message.set("unstored", files);
    return compact(message);
}

std::string bankStateJson(const Settings* settings) {
    try {
        std::string active = settings ? settings->activeBank() : std::string();
        // Empty means no bank has been chosen yet, and music is then reported as active.
        if (active.empty()) active = "music";
        // With null settings all three flags are false and the "banks" object is left out.
        const bool hasMusic = settings && !settings->bank("music").empty();
        const bool hasSpeech = settings && !settings->bank("speech").empty();
        const bool hasTemp = settings && !settings->bank("temp").empty();

        Poco::JSON::Object state;
        state.set("type", "vantorel.bank.state");
        state.set("active", active);
        if (settings) {
            Poco::JSON::Object::Ptr banks = new Poco::JSON::Object;
            for (const char* name : {"music", "speech", "temp"}) {
                const BankMeta meta = settings->bankMeta(name);
                Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
                entry->set("modified", meta.modified);
                entry->set("preset", meta.presetName);
                banks->set(name, entry);
            }
            state.set("banks", banks);
        }
        // The short names repeat the long ones: hasA and hasM carry hasMusic, hasB and hasS carry
        // hasSpeech, and hasT carries hasTemp.
        state.set("hasA", hasMusic);
        state.set("hasB", hasSpeech);
        state.set("hasM", hasMusic);
        state.set("hasMusic", hasMusic);
        state.set("hasS", hasSpeech);
        state.set("hasSpeech", hasSpeech);
        state.set("hasT", hasTemp);
        state.set("hasTemp", hasTemp);
        // Always 0 in this message.
        state.set("trim_db", 0);
        return compact(state);
    } catch (const Poco::Exception&) {
        // This fallback reports music active and no bank stored.
        return R"({"type":"vantorel.bank.state","active":"music","auto":false,"mode":"off","hasMusic":false,"hasSpeech":false,"hasTemp":false,"hasS":false,"hasM":false,"hasT":false,"hasA":false,"hasB":false,"trim_db":0})";
    }
}

std::string presetListJson(const Settings* settings, const std::vector<FactoryPresetSummary>& factory) {
    try {
        Poco::JSON::Object list;
        list.set("type", "vantorel.preset.list");
        Poco::JSON::Array::Ptr factoryArray = new Poco::JSON::Array;
        for (const auto& preset : factory) {
            Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
            entry->set("description", preset.description);
            entry->set("id", preset.id);
            entry->set("label", preset.label);
            factoryArray->add(entry);
        }
        list.set("factory", factoryArray);
        Poco::JSON::Array::Ptr userArray = new Poco::JSON::Array;
        if (settings) {
            // User presets are listed in the order the settings return them, after every factory
            // entry.
            for (const auto& name : settings->userPresetNames()) userArray->add(name);
        }
        list.set("user", userArray);
        list.set("active", settings ? settings->activeBankPreset() : std::string());
        bool modified = false;
        if (settings) {
            std::string bank = settings->activeBank();
            // Same default as bankStateJson, so both messages judge "modified" on the same bank.
            if (bank.empty()) bank = "music";
            modified = settings->bankMeta(bank).modified;
        }
        list.set("modified", modified);
        return compact(list);
    } catch (const Poco::Exception&) {
        // On failure the lists are empty and "active" is empty.
        return R"({"type":"vantorel.preset.list","factory":[],"user":[],"active":""})";
    }
}

void ParamChangedNotifier::notify(const std::string& kind, const std::string& key, const Poco::Dynamic::Var& value,
                                  int band, int side) const {
    try {
        // With a null registry nothing is built or sent.
        if (!registry) return;
        Poco::JSON::Object message;
        message.set("type", "vantorel.param.changed");
        message.set("kind", kind);
        message.set("key", key);
        message.set("value", value);
        // Band 0 is included; only negative values drop the member.
        if (band >= 0) message.set("band", band);
        if (side >= 0) message.set("side", side);
        // broadcast leaves out origin, so the client that made the change does not get its own
        // change echoed.
        registry->broadcast(origin, compact(message));
    } catch (...) {
    }
}

} // namespace vantorel
