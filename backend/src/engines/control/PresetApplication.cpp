#include "engines/control/PresetApplication.h"

#include "core/JsonText.h"
#include "core/LogSanitizer.h"
#include "core/MessageFields.h"

#include "engines/host/VantorelEngine.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace vantorel {

namespace {

// A preset's text comes from a client (an import stores it as sent): the parser's or the converter's
// complaint may quote its bytes, so its log line shows that text through the log sanitiser.
std::string failureText(const std::string& text) { return sanitizeForLog(text, 160); }

Poco::Logger& engineLog() { return Poco::Logger::get("vantorel.engine"); }

// --- Setter dispatch ----------------------------------------------------------------------------------------

struct StageParamRoute {
    std::string_view stage;
    void (*set)(VantorelEngine&, std::string_view, double);
};

struct BandParamRoute {
    std::string_view stage;
    void (*set)(VantorelEngine&, int32_t, std::string_view, double);
};

#define VANTOREL_STAGE_ROUTE(id, setter) \
    StageParamRoute { id, [](VantorelEngine& e, std::string_view k, double v) { e.setter(k, v); } }

// The three nine-band setters report moved splits; a preset reloads the whole stage anyway, so the
// report is not needed here.
constexpr std::array<StageParamRoute, 22> kStageParamRoutes{{
    VANTOREL_STAGE_ROUTE("subsonic", setSubsonicParam),
    VANTOREL_STAGE_ROUTE("dehum", setDehumParam),
    VANTOREL_STAGE_ROUTE("declip", setDeclipParam),
    VANTOREL_STAGE_ROUTE("dehiss", setDehissParam),
    VANTOREL_STAGE_ROUTE("phase", setPhaseParam),
    VANTOREL_STAGE_ROUTE("desser", setDesserParam),
    VANTOREL_STAGE_ROUTE("mbagc", setMbagcParam),
    VANTOREL_STAGE_ROUTE("stereo", setStereoParam),
    VANTOREL_STAGE_ROUTE("bassmono", setBassMonoParam),
    VANTOREL_STAGE_ROUTE("mbc", setMbcParam),
    VANTOREL_STAGE_ROUTE("softclip", setSoftclipParam),
    VANTOREL_STAGE_ROUTE("brickwall", setBrickwallParam),
    VANTOREL_STAGE_ROUTE("glue", setGlueParam),
    VANTOREL_STAGE_ROUTE("expander", setExpanderParam),
    VANTOREL_STAGE_ROUTE("agc", setAgcParam),
    VANTOREL_STAGE_ROUTE("delos", setDelosParam),
    VANTOREL_STAGE_ROUTE("bassdrive", setBassdriveParam),
    VANTOREL_STAGE_ROUTE("bassmax", setBassmaxParam),
    VANTOREL_STAGE_ROUTE("natdyn", setNatdynParam),
    VANTOREL_STAGE_ROUTE("truebass", setTruebassParam),
    VANTOREL_STAGE_ROUTE("exciter", setExciterParam),
    VANTOREL_STAGE_ROUTE("autoeq", setAutoeqParam),
}};

#undef VANTOREL_STAGE_ROUTE

#define VANTOREL_BAND_ROUTE(id, setter)                                                          \
    BandParamRoute {                                                                             \
        id, [](VantorelEngine& e, int32_t b, std::string_view k, double v) { e.setter(b, k, v); } \
    }

constexpr std::array<BandParamRoute, 6> kBandParamRoutes{{
    VANTOREL_BAND_ROUTE("dehiss", setDehissBandParam),
    VANTOREL_BAND_ROUTE("mbagc", setMbagcBandParam),
    VANTOREL_BAND_ROUTE("dyneq", setDyneqBandParam),
    VANTOREL_BAND_ROUTE("mbc", setMbcBandParam),
    VANTOREL_BAND_ROUTE("eq", setEqBandParam),
    VANTOREL_BAND_ROUTE("autoeq", setAutoeqBandParam),
}};

#undef VANTOREL_BAND_ROUTE

// The engine's setters as a preset target.
class EngineTarget final : public PresetTarget {
public:
    explicit EngineTarget(VantorelEngine& engine) : engine_(engine) {}

    void setStageEnabled(std::string_view stage, bool on) override { engine_.setStageEnabled(stage, on); }
    void setStageParam(std::string_view stage, std::string_view key, double value) override {
        vantorel::setStageParam(engine_, stage, key, value);
    }
    void setBandParam(std::string_view stage, int32_t band, std::string_view key, double value) override {
        vantorel::setBandParam(engine_, stage, band, key, value);
    }
    void setEqBandEnabled(int32_t band, bool on) override { engine_.setEqBandEnabled(band, on); }
    void setMscSideParam(int32_t side, std::string_view key, double value) override {
        engine_.setMscSideParam(side, key, value);
    }

private:
    VantorelEngine& engine_;
};

// --- Reading values -------------------------------------------------------------------------------------------

// The object a value holds, or null when it holds anything else.
Poco::JSON::Object::Ptr asObject(const Poco::Dynamic::Var& value) {
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) return nullptr;
    return value.extract<Poco::JSON::Object::Ptr>();
}

Poco::JSON::Array::Ptr asArray(const Poco::Dynamic::Var& value) {
    if (value.type() != typeid(Poco::JSON::Array::Ptr)) return nullptr;
    return value.extract<Poco::JSON::Array::Ptr>();
}

// A switch value: a flag (flagValue: true, false, 0 or 1). A text such as "no" or "off", another number,
// null, an array or an object is no switch value: it is refused rather than guessed at, since a guess
// switches on what was meant off.
bool jsonSwitch(const Poco::Dynamic::Var& value) {
    const std::optional<bool> flag = flagValue(value);
    if (!flag) throw Poco::BadCastException("the value is not true, false, 0 or 1");
    return *flag;
}

// The band index an object names, when its "band" member is there and is a number (finiteInt).
bool bandIndexOf(const Poco::JSON::Object& band, int32_t& index) {
    if (!band.has("band")) return false;
    const std::optional<int32_t> number = finiteInt(band.get("band"));
    if (!number) return false;
    index = *number;
    return true;
}

// Where the reader notes each value it skipped because it is no number ("glue.ratio",
// "mbc.bands[2].threshold_db"), for the caller's warning. Null on the audio thread, which must not
// allocate: nothing is noted there.
using SkippedValues = std::vector<std::string>*;

void noteSkipped(SkippedValues skipped, const std::string& stage, const std::string& where) {
    if (skipped) skipped->push_back(stage + "." + where);
}

std::string indexed(const char* name, std::size_t index) {
    return std::string(name) + "[" + std::to_string(index) + "]";
}

// --- Applying one stage ---------------------------------------------------------------------------------------

void applyStageSwitch(PresetTarget& target, const std::string& stage, const Poco::JSON::Object& object) {
    if (!object.has("enabled")) return;
    try {
        target.setStageEnabled(stage, jsonSwitch(object.get("enabled")));
    } catch (const Poco::Exception& e) {
        poco_warning(engineLog(), "preset: '" + sanitizeForLog(stage, 64) + "' enabled flag not applied: " +
                                      failureText(e.displayText()));
    }
}

void applyStageScalars(PresetTarget& target, const std::string& stage, const Poco::JSON::Object& object,
                       SkippedValues skipped) {
    for (const auto& [key, value] : object) {
        if (key == "enabled" || key == "bands" || key == "splits" || key == "mid" || key == "side") continue;
        double x = 0.0;
        if (jsonNumber(value, x)) {
            target.setStageParam(stage, key, x);
        } else {
            noteSkipped(skipped, stage, key);
        }
    }
}

void applyStageSplits(PresetTarget& target, const std::string& stage, const Poco::JSON::Object& object,
                      SkippedValues skipped) {
    const Poco::JSON::Array::Ptr splits = object.getArray("splits");
    if (splits.isNull()) return;
    for (std::size_t i = 0; i < splits->size(); ++i) {
        double x = 0.0;
        if (jsonNumber(splits->get(static_cast<unsigned>(i)), x)) {
            target.setStageParam(stage, "split" + std::to_string(i), x);
        } else if (skipped) {
            noteSkipped(skipped, stage, indexed("splits", i));
        }
    }
}

void applyStageBands(PresetTarget& target, const std::string& stage, const Poco::JSON::Object& object,
                     SkippedValues skipped) {
    const Poco::JSON::Array::Ptr bands = object.getArray("bands");
    if (bands.isNull()) return;
    for (std::size_t position = 0; position < bands->size(); ++position) {
        const Poco::JSON::Object::Ptr band = asObject(bands->get(static_cast<unsigned>(position)));
        if (band.isNull()) continue;
        int32_t index = static_cast<int32_t>(position);
        // A band that names its index by something other than a number names no band: taking its
        // position instead could set another band than the one meant.
        if (!bandIndexOf(*band, index) && band->has("band")) {
            if (skipped) noteSkipped(skipped, stage, indexed("bands", position) + ".band");
            continue;
        }
        for (const auto& [key, value] : *band) {
            if (key == "band") continue;
            if (key == "enabled") {
                bool on = false;
                try {
                    on = jsonSwitch(value);
                } catch (const Poco::Exception& e) {
                    poco_warning(engineLog(), "preset: '" + sanitizeForLog(stage, 64) + "' " +
                                                  indexed("bands", position) + " enabled flag not applied: " +
                                                  failureText(e.displayText()));
                    continue;
                }
                if (stage == "eq") {
                    target.setEqBandEnabled(index, on);
                } else {
                    target.setBandParam(stage, index, "enabled", on ? 1.0 : 0.0);
                }
                continue;
            }
            double x = 0.0;
            if (jsonNumber(value, x)) {
                target.setBandParam(stage, index, key, x);
            } else if (skipped) {
                noteSkipped(skipped, stage, indexed("bands", position) + "." + key);
            }
        }
    }
}

void applyCompressorSides(PresetTarget& target, const Poco::JSON::Object& object, SkippedValues skipped) {
    static constexpr std::array<const char*, 2> kSides{"mid", "side"};
    for (int32_t side = 0; side < 2; ++side) {
        const Poco::JSON::Object::Ptr half = object.getObject(kSides[side]);
        if (half.isNull()) continue;
        for (const auto& [key, value] : *half) {
            double x = 0.0;
            if (jsonNumber(value, x)) {
                target.setMscSideParam(side, key, x);
            } else if (skipped) {
                noteSkipped(skipped, "msc", std::string(kSides[side]) + "." + key);
            }
        }
    }
}

// --- Texts ------------------------------------------------------------------------------------------------------

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    // A band index beyond 64 bits stays huge rather than wrapping into a valid band.
    return parseJson(text).extract<Poco::JSON::Object::Ptr>();
}

std::string compactText(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// The overlay's own "type" and "chain" never reach the merged preset: the type is the message's, and
// the chain is applied by the caller through the chain order.
void dropPresetFrame(Poco::JSON::Object& overlay) {
    overlay.remove("type");
    overlay.remove("chain");
}

} // namespace

// --- Dispatch ------------------------------------------------------------------------------------------------------

void setStageParam(VantorelEngine& engine, std::string_view stage, std::string_view key, double value) {
    for (const StageParamRoute& route : kStageParamRoutes) {
        if (route.stage == stage) {
            route.set(engine, key, value);
            return;
        }
    }
}

void setBandParam(VantorelEngine& engine, std::string_view stage, int32_t band, std::string_view key,
                  double value) {
    for (const BandParamRoute& route : kBandParamRoutes) {
        if (route.stage == stage) {
            route.set(engine, band, key, value);
            return;
        }
    }
}

bool jsonNumber(const Poco::Dynamic::Var& value, double& out) {
    if (value.type() == typeid(bool)) {
        out = value.extract<bool>() ? 1.0 : 0.0;
        return true;
    }
    const std::optional<double> number = finiteNumber(value);
    if (!number) return false;
    out = *number;
    return true;
}

// --- Application -----------------------------------------------------------------------------------------------

int32_t applyPresetObject(PresetTarget& target, const Poco::JSON::Object::Ptr& preset,
                          std::vector<std::string>* skipped) {
    if (preset.isNull()) return 0;
    int32_t count = 0;
    for (const auto& [name, value] : *preset) {
        if (name == "type") continue;
        const Poco::JSON::Object::Ptr object = asObject(value);
        if (object.isNull()) continue;
        const std::string stage = name == "agc_r128" ? std::string("agc") : name;
        applyStageSwitch(target, stage, *object);
        applyStageScalars(target, stage, *object, skipped);
        applyStageSplits(target, stage, *object, skipped);
        applyStageBands(target, stage, *object, skipped);
        if (stage == "msc") applyCompressorSides(target, *object, skipped);
        ++count;
    }
    return count;
}

int32_t applyPresetObject(VantorelEngine& engine, const Poco::JSON::Object::Ptr& preset,
                          std::vector<std::string>* skipped) {
    EngineTarget target(engine);
    return applyPresetObject(target, preset, skipped);
}

std::vector<std::string> presetValuesNotNumbers(const Poco::JSON::Object::Ptr& preset) {
    class NoTarget final : public PresetTarget {
    public:
        void setStageEnabled(std::string_view, bool) override {}
        void setStageParam(std::string_view, std::string_view, double) override {}
        void setBandParam(std::string_view, int32_t, std::string_view, double) override {}
        void setEqBandEnabled(int32_t, bool) override {}
        void setMscSideParam(int32_t, std::string_view, double) override {}
    } nowhere;
    std::vector<std::string> skipped;
    applyPresetObject(nowhere, preset, &skipped);
    return skipped;
}

void warnPresetValuesNotNumbers(const std::string& context, const std::vector<std::string>& skipped) {
    if (skipped.empty()) return;
    std::string names;
    for (const std::string& name : skipped) names += (names.empty() ? "" : ", ") + name;
    // The names come from a stored file or a client's import: one clean line, of bounded length.
    poco_warning(engineLog(), context + ": " + std::to_string(skipped.size()) +
                                  " value(s) that are not numbers were not applied and keep what they were: " +
                                  failureText(names));
}

bool VantorelEngine::applyPreset(const std::string& text) {
    Poco::JSON::Object::Ptr preset;
    try {
        preset = parseObject(text);
    } catch (const Poco::Exception& e) {
        poco_warning(engineLog(), "preset: not valid JSON: " + failureText(e.displayText()));
        return false;
    } catch (const std::exception&) {
        poco_warning(engineLog(), "preset: not valid JSON");
        return false;
    }
    if (preset.isNull()) {
        poco_warning(engineLog(), "preset: not valid JSON");
        return false;
    }
    std::vector<std::string> skipped;
    const int32_t applied = applyPresetObject(*this, preset, &skipped);
    warnPresetValuesNotNumbers("preset", skipped);
    poco_information(engineLog(), "preset: applied " + std::to_string(applied) + " stage(s)");
    return true;
}

// --- Overlay over the defaults -----------------------------------------------------------------------------------

void mergeJson(const Poco::JSON::Object::Ptr& destinationPtr, const Poco::JSON::Object::Ptr& source) {
    if (destinationPtr.isNull() || source.isNull()) return;
    // The pointer passed in is const; the object it points at is what is merged into.
    Poco::JSON::Object::Ptr destination = destinationPtr;
    for (const auto& [name, value] : *source) {
        if (const Poco::JSON::Object::Ptr object = asObject(value); !object.isNull()) {
            const Poco::JSON::Object::Ptr target = destination->has(name) ? asObject(destination->get(name)) : nullptr;
            if (!target.isNull()) {
                mergeJson(target, object);
                continue;
            }
        } else if (const Poco::JSON::Array::Ptr array = asArray(value); !array.isNull()) {
            const Poco::JSON::Array::Ptr target = destination->has(name) ? asArray(destination->get(name)) : nullptr;
            if (!target.isNull()) {
                mergeBands(target, array);
                continue;
            }
        }
        destination->set(name, value);
    }
}

void mergeBands(const Poco::JSON::Array::Ptr& destinationPtr, const Poco::JSON::Array::Ptr& source) {
    if (destinationPtr.isNull() || source.isNull()) return;
    Poco::JSON::Array::Ptr destination = destinationPtr;
    for (std::size_t i = 0; i < source->size(); ++i) {
        const Poco::Dynamic::Var& element = source->get(static_cast<unsigned>(i));
        const Poco::JSON::Object::Ptr object = asObject(element);
        const bool inside = i < destination->size();

        if (object.isNull() || !object->has("band")) {
            if (!inside) {
                destination->add(element);
                continue;
            }
            const Poco::JSON::Object::Ptr target =
                object.isNull() ? nullptr : asObject(destination->get(static_cast<unsigned>(i)));
            if (target.isNull()) {
                destination->set(static_cast<unsigned>(i), element);
            } else {
                mergeJson(target, object);
            }
            continue;
        }

        int32_t band = 0;
        Poco::JSON::Object::Ptr target;
        if (bandIndexOf(*object, band)) {
            for (std::size_t d = 0; d < destination->size() && target.isNull(); ++d) {
                const Poco::JSON::Object::Ptr candidate = asObject(destination->get(static_cast<unsigned>(d)));
                int32_t candidateBand = 0;
                if (!candidate.isNull() && bandIndexOf(*candidate, candidateBand) && candidateBand == band) {
                    target = candidate;
                }
            }
        }
        if (target.isNull()) {
            destination->add(element);
        } else {
            mergeJson(target, object);
        }
    }
}

std::string overlayOverDefaults(const VantorelEngine& engine, const std::string& overlay) {
    static const std::string kFailed = "preset overlay could not be merged over the defaults: ";
    try {
        Poco::JSON::Object::Ptr defaults = parseObject(engine.defaultsJson);
        Poco::JSON::Object::Ptr preset = parseObject(overlay);
        if (defaults.isNull() || preset.isNull()) return {};
        dropPresetFrame(*preset);
        mergeJson(defaults, preset);
        return compactText(*defaults);
    } catch (const Poco::Exception& e) {
        poco_warning(engineLog(), kFailed + failureText(e.displayText()));
    } catch (const std::exception& e) {
        poco_warning(engineLog(), kFailed + failureText(e.what()));
    }
    return {};
}

bool VantorelEngine::applyPresetOverlay(const std::string& overlay) {
    const std::string merged = overlayOverDefaults(*this, overlay);
    if (!merged.empty()) return applyPreset(merged);
    // The merge failed: every stage goes back to its defaults, then whatever of the overlay can be read
    // is applied over them, so the engine is left in a defined state either way.
    applyPreset(defaultsJson);
    return applyPreset(overlay);
}

bool reloadStage(VantorelEngine& engine, const std::string& stage, const std::string& overlay) {
    try {
        Poco::JSON::Object::Ptr defaults = parseObject(engine.defaultsJson);
        if (defaults.isNull()) return false;
        std::string key = stage == "agc" ? std::string("agc_r128") : stage;
        if (!defaults->has(key) && key == "agc_r128" && defaults->has("agc")) key = "agc";
        // The defaults are the engine's own snapshot of every stage it has: an id they hold no object
        // for is no stage of this engine, whatever a stored preset may carry under that name.
        if (!defaults->isObject(key)) return false;
        if (!overlay.empty()) {
            try {
                Poco::JSON::Object::Ptr preset = parseObject(overlay);
                if (!defaults.isNull() && !preset.isNull()) {
                    dropPresetFrame(*preset);
                    mergeJson(defaults, preset);
                }
            } catch (const Poco::Exception& e) {
                poco_warning(engineLog(),
                             "preset overlay could not be merged, the defaults stay: " + failureText(e.displayText()));
                // Whatever a failed merge may have touched, the reload works from the defaults as they are.
                defaults = parseObject(engine.defaultsJson);
            }
        }
        // A preset that holds something other than an object for the stage leaves nothing to apply.
        if (defaults.isNull() || !defaults->isObject(key)) return false;
        Poco::JSON::Object single;
        single.set(key, defaults->get(key));
        return engine.applyPreset(compactText(single));
    } catch (const Poco::Exception& e) {
        poco_warning(engineLog(), "reloadStage failed: " + failureText(e.displayText()));
    } catch (const std::exception& e) {
        poco_warning(engineLog(), "reloadStage failed: " + failureText(e.what()));
    }
    return false;
}

} // namespace vantorel
