#pragma once

#include "engines/frame/AtomicAccess.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace vantorel {

// The one pattern every stage setter follows: match the key exactly, clamp the value to the key's
// range, store it in the stage's record. A stage describes its keys in a constant table of ParamKey
// entries; findParamKey and storeParam do the rest, so every stage clamps, truncates and switches in
// exactly the same way.

// --- Value conversions ---------------------------------------------------------------------------------

// Limits v to lo .. hi. NaN, and anything below lo, becomes lo: a preset or client that sends garbage
// gets the key's most harmless end rather than an undefined value in the coefficients. Should a
// rate-dependent maximum fall below the minimum (absurdly low rates), the minimum wins.
inline double clampParam(double v, double lo, double hi) noexcept {
    if (v > hi) v = hi;
    if (!(v >= lo)) v = lo;
    return v;
}

inline int32_t clampParam(int32_t v, int32_t lo, int32_t hi) noexcept {
    if (v > hi) v = hi;
    if (v < lo) v = lo;
    return v;
}

// Truncation toward zero to a signed 32-bit integer. NaN and values outside the int32 range give the
// smallest integer (what the processor's own conversion yields), which the key's clamp then raises to
// its minimum. A plain cast would be undefined behaviour for those inputs.
inline int32_t truncateToInt32(double v) noexcept {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Switch keys: on from 0.5 up; NaN is off.
inline bool switchValue(double v) noexcept { return v >= 0.5; }

// The two switches that take any non-zero value as on; NaN is still off.
inline bool nonZeroSwitchValue(double v) noexcept { return v != 0.0 && !std::isnan(v); }

// --- Key tables --------------------------------------------------------------------------------------------

enum class KeyKind : uint8_t {
    Real,           // double, clamped
    Integer,        // truncated toward zero, then clamped
    Switch,         // on when >= 0.5
    NonZeroSwitch,  // on when != 0
};

// A range end that is either fixed or a fraction of the sample rate (frequencies up to 0.45 x rate).
struct KeyLimit {
    double fixed = 0.0;
    double rateFactor = 0.0;  // > 0: the limit is rateFactor x sampleRate

    constexpr double at(double sampleRate) const noexcept {
        return rateFactor > 0.0 ? rateFactor * sampleRate : fixed;
    }
};

constexpr KeyLimit fixedLimit(double value) noexcept { return KeyLimit{value, 0.0}; }
constexpr KeyLimit rateLimit(double factor) noexcept { return KeyLimit{0.0, factor}; }

// One setter key of a record (a stage record, a band or a compressor half). `effect` is the stage's own
// tag for what it recomputes after this key; the pattern only carries it.
template <typename Record>
struct ParamKey {
    std::string_view name;
    KeyKind kind = KeyKind::Real;
    double Record::*real = nullptr;
    int32_t Record::*integer = nullptr;
    bool Record::*flag = nullptr;
    KeyLimit min{};
    KeyLimit max{};
    int effect = 0;
};

template <typename Record>
constexpr ParamKey<Record> realKey(std::string_view name, double Record::*field, KeyLimit min, KeyLimit max,
                                   int effect = 0) noexcept {
    return ParamKey<Record>{name, KeyKind::Real, field, nullptr, nullptr, min, max, effect};
}

template <typename Record>
constexpr ParamKey<Record> realKey(std::string_view name, double Record::*field, double min, double max,
                                   int effect = 0) noexcept {
    return realKey(name, field, fixedLimit(min), fixedLimit(max), effect);
}

template <typename Record>
constexpr ParamKey<Record> integerKey(std::string_view name, int32_t Record::*field, int32_t min, int32_t max,
                                      int effect = 0) noexcept {
    return ParamKey<Record>{name, KeyKind::Integer, nullptr, field, nullptr, fixedLimit(min), fixedLimit(max),
                            effect};
}

template <typename Record>
constexpr ParamKey<Record> switchKey(std::string_view name, bool Record::*field, int effect = 0) noexcept {
    return ParamKey<Record>{name, KeyKind::Switch, nullptr, nullptr, field, {}, {}, effect};
}

template <typename Record>
constexpr ParamKey<Record> nonZeroSwitchKey(std::string_view name, bool Record::*field, int effect = 0) noexcept {
    return ParamKey<Record>{name, KeyKind::NonZeroSwitch, nullptr, nullptr, field, {}, {}, effect};
}

// The entry whose name equals key exactly (same length, same bytes, case-sensitive), or null.
template <typename Record>
const ParamKey<Record>* findParamKey(std::span<const ParamKey<Record>> keys, std::string_view key) noexcept {
    for (const ParamKey<Record>& entry : keys) {
        if (entry.name == key) return &entry;
    }
    return nullptr;
}

// Clamps value as the key says and stores it in the record. The audio thread may read the field at the
// same moment, so it is written whole.
template <typename Record>
void storeParam(Record& record, const ParamKey<Record>& key, double value, double sampleRate) noexcept {
    switch (key.kind) {
    case KeyKind::Real:
        relaxedStore(record.*key.real, clampParam(value, key.min.at(sampleRate), key.max.at(sampleRate)));
        break;
    case KeyKind::Integer:
        relaxedStore(record.*key.integer,
                     clampParam(truncateToInt32(value), static_cast<int32_t>(key.min.fixed),
                                static_cast<int32_t>(key.max.fixed)));
        break;
    case KeyKind::Switch:
        relaxedStore(record.*key.flag, switchValue(value));
        break;
    case KeyKind::NonZeroSwitch:
        relaxedStore(record.*key.flag, nonZeroSwitchValue(value));
        break;
    }
}

// The current value of a key as a double (switches as 1 or 0), for tests and tables that read back.
template <typename Record>
double readParam(const Record& record, const ParamKey<Record>& key) noexcept {
    switch (key.kind) {
    case KeyKind::Real:
        return relaxedLoad(record.*key.real);
    case KeyKind::Integer:
        return static_cast<double>(relaxedLoad(record.*key.integer));
    case KeyKind::Switch:
    case KeyKind::NonZeroSwitch:
        return relaxedLoad(record.*key.flag) ? 1.0 : 0.0;
    }
    return 0.0;
}

// Split keys of the nine-band stages: "split" followed by one digit 0..7, exactly six characters.
// Returns the split index, or -1 for any other key.
inline int splitKeyIndex(std::string_view key) noexcept {
    if (key.size() != 6 || key.substr(0, 5) != "split") return -1;
    const char digit = key[5];
    return (digit >= '0' && digit <= '7') ? digit - '0' : -1;
}

// Band and side setters check the index before anything else, as an unsigned number, so that a bad
// index never takes the parameter lock.
inline bool bandIndexValid(int32_t band, int32_t count) noexcept {
    return static_cast<uint32_t>(band) < static_cast<uint32_t>(count);
}

} // namespace vantorel
