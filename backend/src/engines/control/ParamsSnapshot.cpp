/*
 * Builds the "vantorel.params" JSON snapshot from the stage records of an EngineConfig plus the
 * live values the audio thread keeps moving. paramsSnapshotObject gives each stage its own member.
 * Stages that are only scalars go through stageJson, and stages with bands, splits or nested
 * compressor halves go through the add* helpers. Every double passes through finiteForJson on the
 * way in. paramsSnapshotText writes the result compactly, and snapshotWithChain parses such a text
 * back and adds a "chain" member. Objects are built with Poco's default options, which keep
 * members sorted by name, so the order of the set calls here does not shape the written text.
 */
#include "engines/control/ParamsSnapshot.h"

#include "engines/frame/EngineConfig.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <cmath>
#include <sstream>

namespace vantorel {

namespace {

// The JSON library writes NaN and infinities as bare words that no parser accepts, which would make the
// whole snapshot unreadable (banks would store garbage and the overlay base would not parse). Setters
// keep every stored value finite; a live value can still turn non-finite when a non-finite sample ran
// through the chain, and is then written as 0.
double finiteForJson(double value) noexcept { return std::isfinite(value) ? value : 0.0; }

// stringify with its default indent of zero writes no whitespace, so the same object always gives
// the same one-line text.
std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// The caller must pass a count no larger than the number of values behind the pointer. Each value
// is made finite, so a NaN split is written as 0.
Poco::JSON::Array::Ptr numberArray(const double* values, int count) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (int i = 0; i < count; ++i) array->add(finiteForJson(values[i]));
    return array;
}

// The dehiss scalars go through stageJson like any flat stage, and only the band list is attached
// afterwards to the object that call created.
void addDehiss(Poco::JSON::Object& root, const DehissParams& p) {
    stageJson(root, "dehiss",
              {jsonPair("threshold_offset_db", p.threshold_offset_db), jsonPair("ratio", p.ratio),
               jsonPair("attack_ms", p.attack_ms), jsonPair("release_ms", p.release_ms),
               jsonPair("floor_track_ms", p.floor_track_ms), jsonPair("range_db", p.range_db)},
              p.enabled);
    // Each band carries its index under "band", so a reader can match a band by index rather than
    // by its position in the array.
    Poco::JSON::Array::Ptr bands = new Poco::JSON::Array;
    for (int i = 0; i < kDehissBandCount; ++i) {
        Poco::JSON::Object::Ptr band = new Poco::JSON::Object;
        band->set("band", i);
        band->set("freq", finiteForJson(p.bands[i].freq));
        band->set("q", finiteForJson(p.bands[i].q));
        band->set("enabled", p.bands[i].enabled);
        bands->add(band);
    }
    // This must run after stageJson. getObject finds the "dehiss" object only once stageJson has
    // set it, and returns null otherwise.
    root.getObject("dehiss")->set("bands", bands);
}

// The two compressor halves are nested objects rather than pairs, because each half has its own
// "enabled" boolean and an integer "detector_mode" that a flat pair list would turn into doubles.
void addMsc(Poco::JSON::Object& root, const MscParams& p) {
    Poco::JSON::Object::Ptr msc = new Poco::JSON::Object;
    msc->set("enabled", p.enabled);
    msc->set("mid", compressorParamsJson(p.mid));
    msc->set("side", compressorParamsJson(p.side));
    root.set("msc", msc);
}

void addMbc(Poco::JSON::Object& root, const MbcParams& p) {
    Poco::JSON::Object::Ptr mbc = new Poco::JSON::Object;
    mbc->set("enabled", p.enabled);
    mbc->set("band_count", p.band_count);  // as stored, not clamped
    mbc->set("density", finiteForJson(p.density));
    mbc->set("prog", finiteForJson(p.prog));
    // Splits form a plain number array. Their position in the array is their index, and nothing
    // else names them.
    mbc->set("splits", numberArray(p.splits.data(), kMbcSplitCount));
    Poco::JSON::Array::Ptr bands = new Poco::JSON::Array;
    for (int i = 0; i < kMbcMaxBands; ++i) {
        const MbcBand& b = p.bands[i];
        Poco::JSON::Object::Ptr band = new Poco::JSON::Object;
        band->set("band", i);
        band->set("threshold_db", finiteForJson(b.threshold_db));
        band->set("ratio", finiteForJson(b.ratio));
        band->set("attack_ms", finiteForJson(b.attack_ms));
        band->set("release_ms", finiteForJson(b.release_ms));
        band->set("makeup_db", finiteForJson(b.makeup_db));
        band->set("enabled", b.enabled);
        // detector_mode is an integer, so it is stored as is. It needs no finite check, and it
        // stays an integer in the text.
        band->set("detector_mode", b.detector_mode);
        bands->add(band);
    }
    mbc->set("bands", bands);
    root.set("mbc", mbc);
}

void addDyneq(Poco::JSON::Object& root, const DyneqParams& p) {
    Poco::JSON::Object::Ptr dyneq = new Poco::JSON::Object;
    dyneq->set("enabled", p.enabled);
    Poco::JSON::Array::Ptr bands = new Poco::JSON::Array;
    for (int i = 0; i < kDyneqBandCount; ++i) {
        const DyneqBand& b = p.bands[i];
        Poco::JSON::Object::Ptr band = new Poco::JSON::Object;
        band->set("band", i);
        band->set("freq", finiteForJson(b.freq));
        band->set("q", finiteForJson(b.q));
        band->set("threshold_db", finiteForJson(b.threshold_db));
        band->set("ratio", finiteForJson(b.ratio));
        band->set("attack_ms", finiteForJson(b.attack_ms));
        band->set("release_ms", finiteForJson(b.release_ms));
        band->set("range_db", finiteForJson(b.range_db));
        band->set("enabled", b.enabled);
        bands->add(band);
    }
    dyneq->set("bands", bands);
    root.set("dyneq", dyneq);
}

// Adds the level-loop stage. Stored parameters sit beside the live per-band trim, so the trims in
// the text are whatever the loop had reached when the live values were read.
void addMbagc(Poco::JSON::Object& root, const MbagcParams& p, const SnapshotLiveValues& live) {
    Poco::JSON::Object::Ptr mbagc = new Poco::JSON::Object;
    mbagc->set("enabled", p.enabled);
    mbagc->set("range_db", finiteForJson(p.range_db));
    mbagc->set("track_db_per_s", finiteForJson(p.track_db_per_s));
    // The splits are written twice: as scalar members "split0", "split1" and so on, and again as
    // the "splits" array. Both forms hold the same finite values, and a reader that maps array
    // index i to "split" plus i sets the same parameter from either form.
    for (int i = 0; i < kMbagcSplitCount; ++i) mbagc->set("split" + std::to_string(i), finiteForJson(p.splits[i]));
    mbagc->set("splits", numberArray(p.splits.data(), kMbagcSplitCount));
    Poco::JSON::Array::Ptr bands = new Poco::JSON::Array;
    for (int i = 0; i < kMbagcBandCount; ++i) {
        Poco::JSON::Object::Ptr band = new Poco::JSON::Object;
        band->set("band", i);
        band->set("target_dbfs", finiteForJson(p.bands[i].target_dbfs));
        band->set("enabled", p.bands[i].enabled);
        // This comes from the live values, not from the config. It shows the gain the loop
        // reached, and it is no setting.
        band->set("trim_db", finiteForJson(live.mbagcTrimDb[i]));
        bands->add(band);
    }
    mbagc->set("bands", bands);
    root.set("mbagc", mbagc);
}

// Mixes settings (range, speed, strength, gate, targets) with the latest measurement. Each band
// has its measured balance and correction, and the stage level has the shared makeup and whether
// measuring is under way.
void addAutoeq(Poco::JSON::Object& root, const AutoeqParams& p, const SnapshotLiveValues& live) {
    Poco::JSON::Object::Ptr autoeq = new Poco::JSON::Object;
    autoeq->set("enabled", p.enabled);
    autoeq->set("range_db", finiteForJson(p.range_db));
    autoeq->set("speed_db_per_s", finiteForJson(p.speed_db_per_s));
    autoeq->set("strength", finiteForJson(p.strength));
    autoeq->set("gate_dbfs", finiteForJson(p.gate_dbfs));
    autoeq->set("splits", numberArray(p.splits.data(), kAutoeqSplitCount));
    Poco::JSON::Array::Ptr bands = new Poco::JSON::Array;
    for (int i = 0; i < kAutoeqBandCount; ++i) {
        Poco::JSON::Object::Ptr band = new Poco::JSON::Object;
        band->set("band", i);
        band->set("target_rel_db", finiteForJson(p.bands[i].target_rel_db));
        band->set("enabled", p.bands[i].enabled);
        band->set("measured_rel_db", finiteForJson(live.autoeqMeasuredRelDb[i]));
        band->set("gain_db", finiteForJson(live.autoeqGainDb[i]));
        bands->add(band);
    }
    autoeq->set("bands", bands);
    // The makeup sits once at stage level because the band gain_db values are corrections without
    // it.
    autoeq->set("makeup_db", finiteForJson(live.autoeqMakeupDb));
    autoeq->set("measuring", live.autoeqMeasuring);
    root.set("autoeq", autoeq);
}

void addEq(Poco::JSON::Object& root, const EqParams& p) {
    Poco::JSON::Object::Ptr eq = new Poco::JSON::Object;
    eq->set("enabled", p.enabled);
    Poco::JSON::Array::Ptr bands = new Poco::JSON::Array;
    for (int i = 0; i < kEqBandCount; ++i) {
        const EqBand& b = p.bands[i];
        Poco::JSON::Object::Ptr band = new Poco::JSON::Object;
        band->set("band", i);
        // The filter type is written as the integer it is stored as.
        band->set("type", b.type);
        band->set("freq", finiteForJson(b.freq));
        band->set("gain_db", finiteForJson(b.gain_db));
        band->set("q", finiteForJson(b.q));
        band->set("enabled", b.enabled);
        bands->add(band);
    }
    eq->set("bands", bands);
    root.set("eq", eq);
}

// JsonPair holds a double, so a switch inside a pair list is written as 1.0 or 0.0. Only a stage's
// own "enabled" becomes a JSON boolean.
double flag(bool on) noexcept { return on ? 1.0 : 0.0; }

} // namespace

// These helpers only fix the key. Every int32 converts to double exactly, so counts such as
// harmonics or stages round-trip without loss.
JsonPair jsonPair(const std::string& key, double value) { return {key, value}; }
JsonPair jsonPairQ(double value) { return {"q", value}; }
JsonPair jsonPairHarmonics(int32_t value) { return {"harmonics", static_cast<double>(value)}; }
JsonPair jsonPairStages(int32_t value) { return {"stages", static_cast<double>(value)}; }
JsonPair jsonPairDynamic(bool value) { return {"dynamic", flag(value)}; }
JsonPair jsonPairOrder(int32_t value) { return {"order", static_cast<double>(value)}; }
JsonPair jsonPairDetectorMode(int32_t value) { return {"detector_mode", static_cast<double>(value)}; }
JsonPair jsonPairBoostBelowLu(double value) { return {"boost_below_lu", value}; }

// "enabled" is set first and the pairs after it. A pair with the same key replaces the earlier
// value, so a pair named "enabled" would overwrite the boolean with a number. Setting a name that
// root already holds replaces the whole stage object.
void stageJson(Poco::JSON::Object& root, const std::string& name, const std::vector<JsonPair>& pairs,
               bool enabled) {
    Poco::JSON::Object::Ptr stage = new Poco::JSON::Object;
    stage->set("enabled", enabled);
    for (const JsonPair& pair : pairs) stage->set(pair.first, finiteForJson(pair.second));
    root.set(name, stage);
}

// Shared by both halves of the mid/side compressor and usable by any stage holding a
// CompressorParams. Each double is made finite, as in stageJson.
Poco::JSON::Object::Ptr compressorParamsJson(const CompressorParams& p) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("threshold_db", finiteForJson(p.threshold_db));
    object->set("ratio", finiteForJson(p.ratio));
    object->set("attack_ms", finiteForJson(p.attack_ms));
    object->set("release_ms", finiteForJson(p.release_ms));
    object->set("makeup_db", finiteForJson(p.makeup_db));
    object->set("enabled", p.enabled);
    object->set("prog", finiteForJson(p.prog));
    object->set("detector_mode", p.detector_mode);
    return object;
}

Poco::JSON::Object::Ptr paramsSnapshotObject(const EngineConfig& c, const SnapshotLiveValues& live) {
    Poco::JSON::Object::Ptr rootPtr = new Poco::JSON::Object;
    Poco::JSON::Object& root = *rootPtr;
    // The type tag lets a reader tell a params snapshot from other JSON texts.
    root.set("type", "vantorel.params");

    // The low-pass switch travels as a number through flag, beside the stage's boolean "enabled".
    stageJson(root, "subsonic",
              {jsonPair("freq", c.subsonic.freq), jsonPairQ(c.subsonic.q), jsonPair("lp_freq", c.subsonic.lp_freq),
               jsonPair("lp_enabled", flag(c.subsonic.lp_enabled))},
              c.subsonic.enabled);
    stageJson(root, "dehum",
              {jsonPair("freq", c.dehum.freq), jsonPairQ(c.dehum.q), jsonPairHarmonics(c.dehum.harmonics)},
              c.dehum.enabled);
    stageJson(root, "declip", {jsonPair("threshold", c.declip.threshold)}, c.declip.enabled);
    addDehiss(root, c.dehiss);
    stageJson(root, "phase",
              {jsonPair("freq", c.phase.freq), jsonPairQ(c.phase.q), jsonPairStages(c.phase.stages)},
              c.phase.enabled);
    stageJson(root, "expander",
              {jsonPair("threshold_db", c.expander.threshold_db), jsonPair("ratio", c.expander.ratio),
               jsonPair("attack_ms", c.expander.attack_ms), jsonPair("release_ms", c.expander.release_ms),
               jsonPair("range_db", c.expander.range_db)},
              c.expander.enabled);
    stageJson(root, "desser",
              {jsonPair("freq", c.desser.freq), jsonPair("threshold_db", c.desser.threshold_db),
               jsonPair("ratio", c.desser.ratio), jsonPair("attack_ms", c.desser.attack_ms),
               jsonPair("release_ms", c.desser.release_ms), jsonPair("range_db", c.desser.range_db),
               jsonPair("prog", c.desser.prog)},
              c.desser.enabled);
    stageJson(root, "stereo",
              {jsonPair("width", c.stereo.width), jsonPairDynamic(c.stereo.dynamic),
               jsonPair("max_width", c.stereo.max_width), jsonPair("min_corr", c.stereo.min_corr)},
              c.stereo.enabled);
    stageJson(root, "bassmono", {jsonPair("freq", c.bassmono.freq), jsonPairOrder(c.bassmono.order)},
              c.bassmono.enabled);
    stageJson(root, "softclip",
              {jsonPair("threshold_db", c.softclip.threshold_db), jsonPair("ceiling_db", c.softclip.ceiling_db),
               jsonPair("knee", c.softclip.knee)},
              c.softclip.enabled);
    // The record's field is auto_, but it is written under the key "auto".
    stageJson(root, "delos",
              {jsonPair("freq", c.delos.freq), jsonPair("auto", flag(c.delos.auto_)),
               jsonPair("amount_db", c.delos.amount_db)},
              c.delos.enabled);
    stageJson(root, "natdyn",
              {jsonPair("amount", c.natdyn.amount), jsonPair("max_db", c.natdyn.max_db),
               jsonPair("thresh_db", c.natdyn.thresh_db), jsonPair("attack_ms", c.natdyn.attack_ms),
               jsonPair("punch_ms", c.natdyn.punch_ms), jsonPair("release_ms", c.natdyn.release_ms),
               jsonPair("guard", c.natdyn.guard), jsonPair("lo_split", c.natdyn.lo_split),
               jsonPair("hi_split", c.natdyn.hi_split), jsonPair("lo_weight", c.natdyn.lo_weight),
               jsonPair("mid_weight", c.natdyn.mid_weight), jsonPair("hi_weight", c.natdyn.hi_weight)},
              c.natdyn.enabled);
    stageJson(root, "truebass",
              {jsonPair("lo_hz", c.truebass.lo_hz), jsonPair("hi_hz", c.truebass.hi_hz),
               jsonPair("amount_db", c.truebass.amount_db), jsonPair("sub_db", c.truebass.sub_db),
               jsonPair("ceiling_db", c.truebass.ceiling_db)},
              c.truebass.enabled);
    // opto_speed is cast to double so that it can travel in a JsonPair. The same applies to the
    // mode fields of bassdrive and exciter.
    stageJson(root, "bassmax",
              {jsonPair("pultec_freq", c.bassmax.pultec_freq), jsonPair("pultec_boost_db", c.bassmax.pultec_boost_db),
               jsonPair("pultec_atten_db", c.bassmax.pultec_atten_db),
               jsonPair("opto_drive_db", c.bassmax.opto_drive_db),
               jsonPair("opto_speed", static_cast<double>(c.bassmax.opto_speed)),
               jsonPair("warmth_db", c.bassmax.warmth_db)},
              c.bassmax.enabled);
    stageJson(root, "bassdrive",
              {jsonPair("freq", c.bassdrive.freq), jsonPair("drive", c.bassdrive.drive),
               jsonPair("harm_db", c.bassdrive.harm_db), jsonPair("bass_db", c.bassdrive.bass_db),
               jsonPair("mode", static_cast<double>(c.bassdrive.mode))},
              c.bassdrive.enabled);
    stageJson(root, "exciter",
              {jsonPair("freq", c.exciter.freq), jsonPair("drive", c.exciter.drive),
               jsonPair("mix_db", c.exciter.mix_db), jsonPair("mode", static_cast<double>(c.exciter.mode))},
              c.exciter.enabled);
    stageJson(root, "glue",
              {jsonPair("threshold_db", c.glue.threshold_db), jsonPair("ratio", c.glue.ratio),
               jsonPair("attack_ms", c.glue.attack_ms), jsonPair("release_ms", c.glue.release_ms),
               jsonPair("knee_db", c.glue.knee_db), jsonPair("makeup_db", c.glue.makeup_db),
               jsonPair("sc_hp_hz", c.glue.sc_hp_hz), jsonPair("prog", c.glue.prog),
               jsonPairDetectorMode(c.glue.detector_mode)},
              c.glue.enabled);
    addMsc(root, c.msc);
    stageJson(root, "brickwall",
              {jsonPair("ceiling_db", c.brickwall.ceiling_db), jsonPair("release_ms", c.brickwall.release_ms),
               jsonPair("attack_ms", c.brickwall.attack_ms), jsonPair("lookahead_ms", c.brickwall.lookahead_ms),
               jsonPair("oversample", flag(c.brickwall.oversample))},
              c.brickwall.enabled);
    addMbc(root, c.mbc);
    addDyneq(root, c.dyneq);
    addMbagc(root, c.mbagc, live);
    // The loudness AGC is written under "agc_r128" rather than "agc". A preset reader has to map
    // that name back to the "agc" stage id.
    stageJson(root, "agc_r128",
              {jsonPair("target_lufs", c.agc.target_lufs), jsonPair("max_gain_db", c.agc.max_gain_db),
               jsonPair("max_atten_db", c.agc.max_atten_db), jsonPair("tolerance_lu", c.agc.tolerance_lu),
               jsonPair("up_db_per_s", c.agc.up_db_per_s), jsonPair("down_db_per_s", c.agc.down_db_per_s),
               jsonPair("gate_lufs", c.agc.gate_lufs), jsonPair("window_s", c.agc.window_s),
               jsonPair("boost_db", c.agc.boost_db), jsonPair("boost_rate", c.agc.boost_rate),
               jsonPairBoostBelowLu(c.agc.boost_below_lu)},
              c.agc.enabled);
    addAutoeq(root, c.autoeq, live);
    addEq(root, c.eq);
    // The returned object is fresh, so a caller may change it, for example to merge an overlay,
    // without touching any other snapshot.
    return rootPtr;
}

// Builds and writes in one step. Two calls with equal config and live values give identical text.
std::string paramsSnapshotText(const EngineConfig& config, const SnapshotLiveValues& live) {
    return compact(*paramsSnapshotObject(config, live));
}

// Throws on text that does not parse. extract also throws when the text parses to something other
// than an object, such as an array.
std::string snapshotWithChain(const std::string& snapshot, const std::vector<std::string>& chain) {
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr root = parser.parse(snapshot).extract<Poco::JSON::Object::Ptr>();
    Poco::JSON::Array::Ptr ids = new Poco::JSON::Array;
    for (const std::string& id : chain) ids->add(id);
    // An existing "chain" is replaced, not merged. An empty chain list gives an empty array. Ids
    // are written as strings as given, with no check.
    root->set("chain", ids);
    return compact(*root);
}

} // namespace vantorel
