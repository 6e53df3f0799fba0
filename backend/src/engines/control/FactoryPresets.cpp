/*
 * Builds the seven built-in presets as JSON texts from tables of cells, composing each preset
 * column into one object once, on the first call to factoryPresets. composePreset works through
 * the tables in a fixed order. The switches create the stage objects; shared values, per-preset
 * values, band arrays and mid/side halves then fill only stages the preset names; the chain comes
 * last. Any inconsistency in the tables throws std::logic_error while composing. findFactoryPreset
 * looks presets up by id and maps a few retired ids to current ones.
 */
#include "engines/control/FactoryPresets.h"

#include "engines/control/ChainOrder.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vantorel {

namespace {

// The presets are written down as tables, one column per preset, the way a sound designer compares
// them side by side; the JSON texts are composed from the tables once, when the catalogue is first
// used. A cell holds the values of its row's keys separated by " / " ("-" for a key the preset does not
// give), "-" alone for a stage or band the preset does not name, and "off" for a band that only says
// "enabled": false.

enum PresetColumn : std::size_t { kMusic, kClassic, kPowerful, kSignature, kSpeech, kLoud, kTransparent };
// Must equal the number of PresetColumn values and of catalogue entries: column i of every Cells
// array belongs to kCatalogue[i].
constexpr std::size_t kPresetCount = 7;

using Cells = std::array<std::string_view, kPresetCount>;

// There is one entry per preset column, in PresetColumn order; the views point at literals, so
// they stay valid for the whole run.
struct CatalogueEntry {
    std::string_view id;
    std::string_view label;
    std::string_view description;
    std::string_view agcBehind;  // the chain moves the leveller directly behind this id; empty: default order
};

// Descriptions spell umlauts out ("ue", "ae") so the text stays plain ASCII.
constexpr std::array<CatalogueEntry, kPresetCount> kCatalogue{{
    {"music", "Broadcast Music",
     "Der Broadcast-Sound: definierte Multiband-Kompression, Glue-Kompression, AGC-Programmebener vor dem "
     "Multiband auf -16 LUFS.",
     ""},
    {"classic", "Classic",
     "Grosse Dynamik bleibt: sanfte Pegelfuehrung auf -20 LUFS, kein Multiband, kein Clipper, kein Exciter.", ""},
    {"powerful", "Powerful",
     "Maximal warm, satt und druckvoll: mehr Bass und Waerme als die Quelle, die Hoehen wie im Original. "
     "Sub-Harmonik (TrueBass), Bass-Resonator & Roehrenwaerme (BassMax), Oberton-Drive (BassDrive), "
     "9-Band-Multiband, M/S-Kompression und Glue hinter der R128-Regelung auf -15 LUFS.",
     ""},
    {"signature", "Signature",
     "Lebendig und bassstark: mehr Bass und mehr Punch als die Quelle, die Hoehen wie im Original. "
     "R128-Leveler vorn auf -15 LUFS, Natural Vantorel mit Schwerpunkt auf Kick und Bass, Multiband nur als "
     "Spitzenschutz.",
     ""},
    {"speech", "Speech",
     "Wortprogramm: Gate gegen Studiogeraeusche, De-Esser, sauber gelevelte Pegelfuehrung auf -18 LUFS. Kein "
     "Exciter, keine Verbreiterung.",
     "desser"},
    {"loud", "Stream",
     "Dichte Kette auf -14 LUFS fuer die Plattform-Normalisierung. Mehr Reserve unter Vollaussteuerung, weil "
     "verlustbehaftete Encoder eigene Ueberschwinger erzeugen.",
     ""},
    // The leveller runs as the last middle slot, after every plug-in slot.
    {"transparent", "Transparent",
     "Nur Schutz: Subsonic-Filter und True-Peak-Limiter. Die Dynamik bleibt, wie sie ankommt -- der "
     "Vergleichspunkt fuer alle anderen Presets.",
     "vst8"},
}};

// Which stages each preset names, and their switch. A stage a preset does not name keeps its default
// (off) when the preset is applied as an overlay.
struct SwitchRow {
    std::string_view stage;
    Cells cells;  // "on", "off" or "-"
};

// Stages are created in the order of these rows. A stage switched "off" still gets an object, so
// shared and per-preset values are still put into it.
const std::vector<SwitchRow> kSwitches{
    {"subsonic", {"on", "on", "on", "on", "on", "on", "on"}},
    {"dehum", {"off", "off", "off", "off", "off", "off", "-"}},
    {"declip", {"on", "-", "on", "on", "on", "on", "-"}},
    {"dehiss", {"-", "-", "on", "-", "-", "-", "-"}},
    {"delos", {"-", "-", "off", "off", "-", "-", "-"}},
    {"phase", {"on", "-", "on", "on", "-", "on", "-"}},
    {"agc_r128", {"on", "on", "on", "on", "on", "on", "-"}},
    {"expander", {"-", "-", "on", "on", "on", "-", "-"}},
    {"desser", {"on", "-", "on", "on", "on", "on", "-"}},
    {"natdyn", {"on", "-", "on", "on", "-", "on", "-"}},
    {"mbagc", {"off", "-", "off", "off", "-", "off", "-"}},
    {"autoeq", {"on", "-", "on", "off", "-", "on", "-"}},
    {"dyneq", {"-", "-", "on", "on", "on", "on", "-"}},
    {"stereo", {"on", "-", "on", "on", "-", "on", "-"}},
    {"bassmono", {"on", "-", "on", "on", "-", "on", "-"}},
    {"truebass", {"on", "-", "on", "on", "-", "on", "-"}},
    {"bassmax", {"on", "off", "on", "on", "off", "on", "-"}},
    {"bassdrive", {"on", "-", "on", "on", "-", "on", "-"}},
    {"mbc", {"on", "off", "on", "on", "-", "on", "-"}},
    {"msc", {"-", "-", "on", "on", "-", "on", "-"}},
    {"glue", {"on", "on", "on", "on", "on", "on", "-"}},
    {"eq", {"on", "-", "on", "on", "on", "on", "-"}},
    {"exciter", {"-", "-", "on", "on", "-", "on", "-"}},
    {"softclip", {"on", "off", "on", "on", "on", "on", "-"}},
    {"brickwall", {"on", "on", "on", "on", "on", "on", "on"}},
};

// Scalar keys of a stage, per preset.
struct ValueRow {
    std::string_view stage;
    std::string_view keys;
    Cells cells;
};

// Each cell must hold as many " / "-separated parts as its row's keys. For example, Music's "12 /
// -18" gives max_gain_db 12 and max_atten_db -18. A value row for a stage whose switch cell is "-"
// for that preset is a table fault.
const std::vector<ValueRow> kValues{
    {"subsonic", "freq", {"30", "25", "28", "28", "40", "30", "25"}},
    {"agc_r128", "target_lufs", {"-16", "-20", "-15", "-15", "-18", "-14", "-"}},
    {"agc_r128", "max_gain_db / max_atten_db", {"12 / -18", "6 / -12", "12 / -18", "12 / -12", "12 / -12", "12 / -18", "-"}},
    {"agc_r128", "tolerance_lu", {"0.5", "2.0", "0.8", "1.5", "0.8", "0.5", "-"}},
    {"agc_r128", "up_db_per_s / down_db_per_s",
     {"0.3 / 0.8", "0.1 / 0.4", "0.3 / 0.8", "0.5 / 1.5", "0.35 / 1.0", "0.6 / 1.0", "-"}},
    {"agc_r128", "gate_lufs", {"-50", "-55", "-50", "-50", "-45", "-50", "-"}},
    {"agc_r128", "boost_db / boost_rate / boost_below_lu",
     {"0.0 / 1.0 / 6.0", "0.0 / 0.5 / 10.0", "0.0 / 1.0 / 6.0", "0.0 / 1.0 / 6.0", "-", "-", "-"}},
    {"agc_r128", "window_s", {"-", "-", "-", "20", "-", "-", "-"}},
    {"expander", "threshold_db / ratio / attack_ms / release_ms / range_db",
     {"-", "-", "-52 / 1.5 / 5 / 300 / -6", "-48 / 1.4 / 5 / 250 / -6", "-48 / 2.0 / 2 / 250 / -12", "-", "-"}},
    {"desser", "freq / threshold_db / ratio / range_db / prog",
     {"6500 / -22 / 4.0 / - / 0.5", "-", "6500 / -24 / 4.0 / -8 / 0.5", "6500 / -24 / 3.5 / -6 / 0.5",
      "6500 / -24 / 4.0 / -8 / 0.6", "6500 / -24 / 4.0 / -9 / -", "-"}},
    {"natdyn", "amount / max_db", {"0.35 / 6", "-", "0.45 / 4.0", "0.7 / 8.0", "-", "0.15 / 6", "-"}},
    {"natdyn", "thresh_db / punch_ms / attack_ms / release_ms", {"-", "-", "-", "4 / 15 / 0.5 / 20", "-", "-", "-"}},
    {"mbagc", "range_db / track_db_per_s", {"6 / 0.5", "-", "8 / 0.6", "4 / 0.3", "-", "10 / 0.8", "-"}},
    {"autoeq", "range_db / speed_db_per_s / strength / gate_dbfs",
     {"3 / 0.1 / 0.5 / -50", "-", "4 / 0.15 / 0.7 / -50", "3 / 0.1 / 0.6 / -50", "-", "6 / 0.25 / 0.9 / -50", "-"}},
    {"stereo", "width / max_width", {"1.25 / 1.45", "-", "1.33 / 1.50", "1.30 / 1.45", "-", "1.33 / 1.50", "-"}},
    {"bassmono", "freq", {"100", "-", "110", "100", "-", "110", "-"}},
    {"truebass", "lo_hz / hi_hz / amount_db / sub_db",
     {"30 / 100 / -6 / -", "-", "30 / 95 / -4.0 / -60.0", "30 / 95 / -6.0 / -60.0", "-", "30 / 100 / -6 / -", "-"}},
    {"bassmax", "pultec_freq / pultec_boost_db / pultec_atten_db / opto_speed / warmth_db",
     {"60 / 2.5 / 0.0 / 1 / -15.0", "50 / 1.5 / 1.0 / 0 / -24.0", "60 / 3.5 / 0.0 / 1 / -12.0",
      "60 / 2.5 / 0.0 / 1 / -14.0", "80 / 1.0 / 2.0 / 0 / -60.0", "60 / 4.5 / 0.0 / 2 / -10.0", "-"}},
    {"bassdrive", "freq / drive / harm_db / bass_db",
     {"95 / 2.5 / -12 / 0", "-", "90 / 2.5 / -11 / 1.0", "90 / 2.0 / -12 / 0.5", "-", "100 / 3.0 / -10 / 0", "-"}},
    {"mbc", "band_count / density / prog", {"9 / 0.0 / 0.3", "-", "9 / 0.0 / 0.3", "9 / 0.0 / 0.2", "-", "9 / 0.0 / 0.5", "-"}},
    {"glue", "threshold_db / ratio", {"-15 / 2.0", "-14 / 1.5", "-15 / 2.0", "-12 / 1.8", "-16 / 2.0", "-13 / 2.5", "-"}},
    {"glue", "attack_ms / release_ms", {"30 / 200", "50 / 400", "30 / 200", "40 / 160", "30 / 250", "20 / 150", "-"}},
    {"glue", "knee_db / sc_hp_hz / prog / detector_mode / makeup_db",
     {"- / - / - / 2 / -", "8 / - / - / - / -", "6 / - / 0.3 / 2 / -", "6 / 100 / 0.2 / 2 / -", "- / - / - / - / 2",
      "- / - / - / 2 / 1", "-"}},
    {"exciter", "freq / drive / mix_db", {"-", "-", "5500 / 1.2 / -26", "5500 / 1.3 / -24", "-", "6000 / 1.3 / -24", "-"}},
    {"softclip", "threshold_db / ceiling_db", {"-2 / -0.5", "-", "-3 / -1.0", "-3 / -1.0", "-2 / -0.5", "-3.5 / -1.2", "-"}},
    {"brickwall", "ceiling_db / release_ms",
     {"-1.2 / 80", "-1.2 / 120", "-1.2 / 80", "-1.2 / 80", "-1.2 / -", "-1.8 / 60", "-1.2 / 80"}},
    {"brickwall", "lookahead_ms", {"-", "-", "-", "-", "-", "-", "1.5"}},
    {"dehiss", "range_db", {"-", "-", "-6", "-", "-", "-", "-"}},
    {"delos", "amount_db", {"-", "-", "-14", "-12", "-", "-", "-"}},
    {"phase", "q", {"-", "-", "0.5", "-", "-", "-", "-"}},
};

// Values every preset that names the stage gives alike.
struct CommonRow {
    std::string_view stage;
    std::string_view keys;
    std::string_view cell;
};

// These values go to every preset whose switch row names the stage, on or off: Music's dehum is
// off but still gets freq 50, q 30 and harmonics 3.
const std::vector<CommonRow> kCommonValues{
    {"subsonic", "q", "0.707"},
    {"dehum", "freq / q / harmonics", "50 / 30 / 3"},
    {"declip", "threshold", "0.97"},
    {"phase", "freq / stages", "100 / 4"},
    {"natdyn", "lo_weight / mid_weight / hi_weight", "1.0 / 0.9 / 0.35"},
    {"stereo", "dynamic / min_corr", "true / 0.35"},
    {"bassmono", "order", "2"},
    {"bassmax", "opto_drive_db", "0.0"},
    {"bassdrive", "mode", "2"},
    {"exciter", "mode", "2"},
};

// Band arrays: one object per row, in row order, for the presets of the table's columns.
struct BandTable {
    std::string_view stage;
    std::string_view keys;
    std::vector<PresetColumn> columns;
    bool withBandIndex;  // each object says which band it is
    bool withEnabled;    // each object switches its band on ("off" cells switch it off instead)
    std::vector<std::vector<std::string_view>> rows;
};

// Each band table lists only the presets it covers; a preset missing from its columns gets no
// "bands" key. Every row needs one cell per column, because at() throws otherwise.
const std::vector<BandTable> kBandTables{
    {"mbc",
     "attack_ms / release_ms / threshold_db / ratio",
     {kMusic, kPowerful, kSignature, kLoud},
     true,
     false,
     {
         {"30 / 250 / -16.5 / 2.0", "30 / 250 / -15.5 / 1.8", "30 / 250 / -6.0 / 1.5", "30 / 250 / -14.5 / 2.0"},
         {"20 / 200 / -14.5 / 2.0", "20 / 200 / -13.5 / 1.8", "20 / 200 / -9.0 / 1.8", "20 / 200 / -12.5 / 2.0"},
         {"12 / 150 / -17.5 / 2.5", "12 / 150 / -20.5 / 2.5", "12 / 150 / -10.0 / 2.0", "12 / 150 / -19.5 / 2.5"},
         {"8 / 120 / -22.0 / 2.5", "8 / 120 / -26.0 / 2.5", "8 / 120 / -13.5 / 2.0", "8 / 120 / -25.0 / 2.5"},
         {"5 / 100 / -28.5 / 2.5", "5 / 100 / -32.5 / 2.5", "5 / 100 / -19.0 / 2.0", "5 / 100 / -31.5 / 2.5"},
         {"5 / 80 / -35.0 / 2.5", "5 / 80 / -39.5 / 2.5", "5 / 80 / -24.0 / 2.0", "5 / 80 / -38.5 / 2.5"},
         {"5 / 80 / -41.0 / 2.5", "5 / 80 / -46.0 / 2.5", "5 / 80 / -28.5 / 2.0", "5 / 80 / -45.0 / 2.5"},
         {"5 / 80 / -46.0 / 2.5", "5 / 80 / -51.5 / 2.5", "5 / 80 / -33.0 / 2.0", "5 / 80 / -50.5 / 2.5"},
         {"5 / 80 / -49.0 / 2.5", "5 / 80 / -55.0 / 2.5", "5 / 80 / -35.5 / 2.0", "5 / 80 / -54.0 / 2.5"},
     }},
    {"eq",
     "type / freq / gain_db / q",
     {kMusic, kPowerful, kSignature, kSpeech, kLoud},
     false,
     true,
     {
         {"0 / 90 / 2.0 / 0.8", "0 / 90 / 3.5 / 0.8", "0 / 90 / 3.5 / 0.8", "1 / 100 / -1.0 / 0.707", "0 / 90 / 3.0 / 0.8"},
         {"0 / 250 / -0.5 / 1.0", "0 / 220 / 1.0 / 1.0", "0 / 220 / 0.5 / 1.0", "0 / 300 / -1.5 / 1.2", "0 / 250 / 0.0 / 1.0"},
         {"0 / 2500 / 0.0 / 1.0", "0 / 2800 / -0.5 / 1.0", "0 / 2800 / -0.5 / 1.0", "0 / 3000 / 1.5 / 1.0",
          "0 / 2500 / 0.0 / 1.0"},
         {"2 / 10000 / 1.0 / 0.707", "2 / 10000 / 1.2 / 0.707", "2 / 10000 / 0.0 / 0.707", "off", "2 / 10000 / 0.0 / 0.707"},
     }},
    {"dyneq",
     "freq / q / threshold_db / ratio / range_db",
     {kPowerful, kSignature, kSpeech, kLoud},
     false,
     true,
     {
         {"180 / 1.2 / -14 / 2.5 / -4", "180 / 1.2 / -16 / 2.0 / -3", "300 / 1.2 / -18 / 3.0 / -5", "220 / 1.2 / -16 / 3.0 / -6"},
         {"380 / 1.2 / -16 / 2.0 / -3", "off", "off", "off"},
         {"2800 / 1.4 / -18 / 2.5 / -4", "2800 / 1.4 / -18 / 2.0 / -3", "off", "3200 / 1.4 / -20 / 3.0 / -6"},
         {"6500 / 1.4 / -20 / 2.5 / -4", "off", "off", "off"},
     }},
};

// The mid/side compressor's two halves, each switched on.
struct SideRow {
    std::string_view side;
    std::string_view keys;
    Cells cells;
};

// Only Powerful, Signature and Loud give halves, so msc must be named in their switches; Loud's
// side half leaves makeup_db and detector_mode out.
const std::vector<SideRow> kMscSides{
    {"mid", "threshold_db / ratio / attack_ms / release_ms / makeup_db / detector_mode",
     {"-", "-", "-19 / 2.0 / 20 / 180 / 1 / 2", "-10 / 1.5 / 30 / 200 / 1 / 2", "-", "-17 / 2.5 / 15 / 150 / 1 / -", "-"}},
    {"side", "threshold_db / ratio / attack_ms / release_ms / makeup_db / detector_mode",
     {"-", "-", "-17 / 1.5 / 30 / 250 / 0 / 2", "-10 / 1.3 / 35 / 250 / 0 / 2", "-", "-15 / 1.5 / 30 / 250 / - / -", "-"}},
};

// --- Composing the texts ------------------------------------------------------------------------------------

std::vector<std::string_view> splitCell(std::string_view cell) {
    // Splits on the exact three-character separator: "12 / -18" gives "12" and "-18", "-" gives
    // the single part "-", and a cell without the separator stays one part.
    std::vector<std::string_view> parts;
    constexpr std::string_view kSeparator = " / ";
    for (;;) {
        const std::size_t at = cell.find(kSeparator);
        // substr with npos takes the rest of the cell, so the last part is pushed before the loop
        // breaks.
        parts.push_back(cell.substr(0, at));
        if (at == std::string_view::npos) break;
        cell.remove_prefix(at + kSeparator.size());
    }
    return parts;
}

// Every table inconsistency ends here; the message names what is wrong and the row, keys or stage
// where it was found.
[[noreturn]] void tableFault(std::string_view what, std::string_view where) {
    throw std::logic_error("factory preset table: " + std::string(what) + " (" + std::string(where) + ")");
}

// A cell value as JSON: true/false as booleans, numbers with a decimal point as doubles, others as
// integers, so that counts and modes read as the integers they are.
Poco::Dynamic::Var tokenValue(std::string_view token) {
    const std::string text(token);
    if (text == "true") return true;
    if (text == "false") return false;
    // The decimal point alone decides the type: "2.0" becomes the double 2.0, "-0.5" a double and
    // "9" the integer 9. A token that fails to parse, such as "on", reaches tableFault.
    if (text.find('.') != std::string::npos) {
        double value = 0.0;
        if (Poco::NumberParser::tryParseFloat(text, value)) return value;
    } else {
        Poco::Int64 value = 0;
        if (Poco::NumberParser::tryParse64(text, value)) return value;
    }
    // tableFault never returns, so no value is needed after it.
    tableFault("not a value", text);
}

// Puts the keys of one cell into `object`; "-" keys are left out.
void putCell(Poco::JSON::Object& object, std::string_view keys, std::string_view cell) {
    const std::vector<std::string_view> names = splitCell(keys);
    const std::vector<std::string_view> values = splitCell(cell);
    // A count mismatch would shift values onto the wrong keys, so it is rejected rather than
    // truncated.
    if (names.size() != values.size()) tableFault("cell does not match its keys", std::string(keys) + " | " + std::string(cell));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A "-" part leaves that key out, so the engine default shows through when the preset is
        // applied as an overlay.
        if (values[i] == "-") continue;
        object.set(std::string(names[i]), tokenValue(values[i]));
    }
}

// The stage object of a preset; a table that gives values for a stage the preset does not name is a
// fault in the tables, not something to paper over.
Poco::JSON::Object::Ptr stageObject(Poco::JSON::Object& root, std::string_view stage, std::string_view where) {
    // getObject yields a null pointer when the root has no object under this name, that is when
    // the preset's switch cell for the stage is "-".
    Poco::JSON::Object::Ptr object = root.getObject(std::string(stage));
    if (object.isNull()) tableFault("values for a stage the preset does not name", where);
    return object;
}

Poco::JSON::Array::Ptr chainFor(std::string_view agcBehind) {
    std::vector<std::string> chain = defaultChainOrder();
    if (!agcBehind.empty()) {
        // "agc" is in the default chain, so erase finds it; the leveller is then put back right
        // behind agcBehind. For Speech ("desser") the chain runs "phase", "expander", "desser",
        // "agc", "natdyn".
        chain.erase(std::find(chain.begin(), chain.end(), "agc"));
        const auto behind = std::find(chain.begin(), chain.end(), agcBehind);
        // An agcBehind that names no chain id, or names "agc" itself (already erased), is a table
        // fault.
        if (behind == chain.end()) tableFault("unknown chain id", agcBehind);
        chain.insert(behind + 1, "agc");
    }
    Poco::JSON::Array::Ptr ids = new Poco::JSON::Array;
    for (const std::string& id : chain) ids->add(id);
    return ids;
}

// Builds one column's preset in a fresh root and returns it as text. Transparent names only
// subsonic and brickwall, so its text holds just those two stages and the chain.
std::string composePreset(std::size_t column) {
    Poco::JSON::Object root;
    const CatalogueEntry& entry = kCatalogue[column];

    // Switches come first because every later table only adds to stage objects that exist by now.
    for (const SwitchRow& row : kSwitches) {
        const std::string_view cell = row.cells[column];
        if (cell == "-") continue;
        if (cell != "on" && cell != "off") tableFault("switch is neither on nor off", row.stage);
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        object->set("enabled", cell == "on");
        root.set(std::string(row.stage), object);
    }
    for (const CommonRow& row : kCommonValues) {
        // Stages without an object are skipped silently here, unlike per-preset values, which
        // treat them as a fault.
        if (Poco::JSON::Object::Ptr object = root.getObject(std::string(row.stage))) putCell(*object, row.keys, row.cell);
    }
    for (const ValueRow& row : kValues) {
        if (row.cells[column] == "-") continue;
        // The row's keys serve as the location in a fault message.
        putCell(*stageObject(root, row.stage, row.keys), row.keys, row.cells[column]);
    }
    for (const BandTable& table : kBandTables) {
        // The preset's position among the table's columns picks the cell of each row; Speech, for
        // example, is index 3 in the eq table.
        const auto at = std::find(table.columns.begin(), table.columns.end(), static_cast<PresetColumn>(column));
        if (at == table.columns.end()) continue;
        const std::size_t index = static_cast<std::size_t>(at - table.columns.begin());
        // Each preset gets a fresh array holding one object per row, whether that band is on or
        // off.
        Poco::JSON::Array::Ptr bands = new Poco::JSON::Array;
        for (std::size_t band = 0; band < table.rows.size(); ++band) {
            const std::string_view cell = table.rows[band].at(index);
            Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
            // The band number is the row index, 0..8 for the nine mbc rows.
            if (table.withBandIndex) object->set("band", static_cast<int>(band));
            // An "off" band carries only "enabled": false and no values; Speech's fourth eq band
            // comes out this way.
            if (cell == "off") {
                if (!table.withEnabled) tableFault("band switched off in a table without switches", table.stage);
                object->set("enabled", false);
            } else {
                if (table.withEnabled) object->set("enabled", true);
                putCell(*object, table.keys, cell);
            }
            bands->add(object);
        }
        // The array replaces any "bands" key on the stage, and the stage must be named by the
        // preset's switch row.
        stageObject(root, table.stage, "bands")->set("bands", bands);
    }
    for (const SideRow& row : kMscSides) {
        if (row.cells[column] == "-") continue;
        Poco::JSON::Object::Ptr half = new Poco::JSON::Object;
        half->set("enabled", true);
        putCell(*half, row.keys, row.cells[column]);
        // The half's name ("mid" or "side") becomes its key on the msc object and also names the
        // location of a fault.
        stageObject(root, "msc", row.side)->set(std::string(row.side), half);
    }
    // The chain goes in last, so every preset text carries all 33 ids, with "agc" moved only where
    // the catalogue says.
    root.set("chain", chainFor(entry.agcBehind));

    std::ostringstream text;
    root.stringify(text);
    return text.str();
}

// Presets come out in column order, which is catalogue order.
std::vector<FactoryPreset> buildCatalogue() {
    std::vector<FactoryPreset> presets;
    presets.reserve(kPresetCount);
    for (std::size_t column = 0; column < kPresetCount; ++column) {
        const CatalogueEntry& entry = kCatalogue[column];
        presets.push_back(FactoryPreset{std::string(entry.id), std::string(entry.label), std::string(entry.description),
                                        composePreset(column)});
    }
    return presets;
}

} // namespace

// If a table fault throws while building, the static stays uninitialised and the next call tries
// again, throwing the same fault.
const std::vector<FactoryPreset>& factoryPresets() {
    // Built on first use; the language guarantees one construction when several threads arrive at once.
    static const std::vector<FactoryPreset> catalogue = buildCatalogue();
    return catalogue;
}

const FactoryPreset* findFactoryPreset(std::string_view id) {
    const std::vector<FactoryPreset>& presets = factoryPresets();
    for (const FactoryPreset& preset : presets) {
        // Exact ids are searched first, so a current preset is found before any alias is
        // considered.
        if (preset.id == id) return &preset;
    }
    // Ids of earlier versions that settings and banks may still hold.
    std::string_view alias;
    if (id == "broadcast") {
        alias = "music";
    } else if (id == "vantorel+" || id == "Vantorel+" || id == "vantorel_plus") {
        alias = "signature";
    } else {
        // An id that is neither a current id nor one of the listed retired ones gives null.
        return nullptr;
    }
    for (const FactoryPreset& preset : presets) {
        if (preset.id == alias) return &preset;
    }
    // Reached only if the alias target is missing from the catalogue.
    return nullptr;
}

} // namespace vantorel
