#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

class VantorelEngine;

// Presets, user presets, bank contents and parameter snapshots all share one JSON format: one object per
// stage id ("agc_r128" for the leveller), each holding "enabled", scalar keys, an optional "splits" array,
// an optional "bands" array of band objects and, for "msc", the "mid" and "side" compressor objects. A
// top-level "type" is ignored and a top-level "chain" is never a stage (callers apply it through the
// chain order). This unit reads that format into setter calls and merges partial presets over the
// engine's defaults. The engine members that use it (`applyPreset`, `applyPresetOverlay`) are declared
// with the engine.

// Where a preset's values go: one call per value applied, in the order the reader applies them. The
// engine's own target forwards to its setters; tests record the calls.
class PresetTarget {
public:
    virtual ~PresetTarget() = default;
    virtual void setStageEnabled(std::string_view stage, bool on) = 0;
    virtual void setStageParam(std::string_view stage, std::string_view key, double value) = 0;
    virtual void setBandParam(std::string_view stage, int32_t band, std::string_view key, double value) = 0;
    virtual void setEqBandEnabled(int32_t band, bool on) = 0;
    virtual void setMscSideParam(int32_t side, std::string_view key, double value) = 0;
};

// Applies every stage object of `preset` (members in ascending byte order of their names; within a stage
// "enabled" first, then the scalar keys in name order, then "splits", "bands", and "mid"/"side" of
// "msc"). Returns the number of top-level members other than "type" whose value is an object, names
// that are no stage id included; 0 for a null object. Values that are no numbers (jsonNumber) are
// skipped, so the key keeps what it had, and named in `skipped` when it is given ("glue.ratio",
// "mbc.splits[2]", "eq.bands[1].gain_db", "msc.mid.ratio"); so is a band whose "band" is there but is
// no number ("eq.bands[1].band"), which is skipped whole. A stage switch that cannot be read, or whose
// call throws a library exception, is logged and skipped. Not transactional: what was applied before a
// skipped value stays.
int32_t applyPresetObject(PresetTarget& target, const Poco::JSON::Object::Ptr& preset,
                          std::vector<std::string>* skipped = nullptr);
// The same through the engine's setters. Each setter takes the parameter mutex unless this thread's
// paramsHeld is set; this is also the audio thread's hook for a bank's parked preset, which passes no
// `skipped` list: nothing is allocated then.
int32_t applyPresetObject(VantorelEngine& engine, const Poco::JSON::Object::Ptr& preset,
                          std::vector<std::string>* skipped = nullptr);

// What applyPresetObject would name in `skipped`, without applying anything: for a caller that hands the
// preset to the audio thread, which cannot log.
std::vector<std::string> presetValuesNotNumbers(const Poco::JSON::Object::Ptr& preset);
// One warning naming the skipped values, when there are any; `context` opens the line ("preset").
void warnPresetValuesNotNumbers(const std::string& context, const std::vector<std::string>& skipped);

// Routes a scalar key to the stage's parameter setter; stages without one ("dyneq", "eq", "msc", the
// plug-in slots, unknown ids) ignore it.
void setStageParam(VantorelEngine& engine, std::string_view stage, std::string_view key, double value);
// Routes a band key to the stage's band setter ("dehiss", "mbagc", "dyneq", "mbc", "eq", "autoeq");
// other stages ignore it. Band indices and keys are checked by the setters.
void setBandParam(VantorelEngine& engine, std::string_view stage, int32_t band, std::string_view key,
                  double value);

// Reads a JSON value of a preset as a number: booleans as 1 or 0 (switches are stored as flags), anything
// else as finiteNumber reads it (numbers, and texts that are plain decimal numbers). False, with `out`
// unchanged, for null, arrays, objects and every other text ("NaN", "inf", "0,5", "abc").
bool jsonNumber(const Poco::Dynamic::Var& value, double& out);

// Merges `source` into `destination` in place: objects recursively, arrays through mergeBands, any other
// value replacing. Nothing is ever removed. Does nothing when either is null.
void mergeJson(const Poco::JSON::Object::Ptr& destination, const Poco::JSON::Object::Ptr& source);
// Merges a source array into a destination array in place: band objects are matched by their "band"
// index wherever they stand (appended when no band matches), objects without "band" and plain values
// by position (appended past the end). Does nothing when either is null.
void mergeBands(const Poco::JSON::Array::Ptr& destination, const Poco::JSON::Array::Ptr& source);

// The overlay merged over the engine's defaults snapshot, without the overlay's "type" and "chain",
// as compact JSON; empty (after a warning) when either text is no JSON object.
std::string overlayOverDefaults(const VantorelEngine& engine, const std::string& overlay);

// Puts one stage back to what the defaults, with `overlay` (may be empty) merged over them, say: its
// switch, keys, splits and bands, and nothing else. "agc" is looked up as "agc_r128". True when the
// stage's text was applied; false, with nothing applied, for an id the engine's defaults hold no stage
// object for (however the overlay names it) and for an overlay that holds no object for the stage;
// never throws.
bool reloadStage(VantorelEngine& engine, const std::string& stage, const std::string& overlay);

} // namespace vantorel
