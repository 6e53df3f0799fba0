/*
 * Turns JSON values from messages or stored files into finite numbers, saturated ints and flags
 * under strict rules, and renders values for log lines. finiteNumber accepts JSON numbers and
 * plain-decimal texts. finiteInt saturates 64-bit integers directly and sends everything else
 * through finiteNumber and truncateToInt. readNumber and readInt share readMember, which tells an
 * absent member from an unreadable one and writes the caller's variable only on success; readFlag
 * does the same with flagValue. The converters catch library exceptions and report no value
 * instead of throwing.
 */
#include "core/MessageFields.h"

#include "core/LogSanitizer.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <system_error>

namespace vantorel {

namespace {

bool isObject(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Object::Ptr); }
bool isArray(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Array::Ptr); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "-12", "0.5": an optional minus, digits, an optional point followed by digits, and nothing else.
bool isPlainDecimal(const std::string& text) {
    // Worked cases: "-0.5" passes. "5." fails because the fraction is empty, ".5" fails because
    // there are no integer digits, and "+1" fails because the plus sign is not allowed.
    std::size_t at = text.empty() || text[0] != '-' ? 0 : 1;
    const std::size_t intStart = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    if (at == intStart) return false;
    if (at == text.size()) return true;
    if (text[at] != '.') return false;
    const std::size_t fractionStart = ++at;
    while (at < text.size() && isDigit(text[at])) ++at;
    return at > fractionStart && at == text.size();
}

// The plain decimal read in the C locale's form whatever the process's locale says; a text of more
// digits than a double holds ("1" and 400 zeros) is as little a finite number as "1e400".
std::optional<double> plainDecimal(const std::string& text) {
    if (!isPlainDecimal(text)) return std::nullopt;
    double parsed = 0.0;
    // from_chars ignores the global locale. A digit string too large for a double fails with an
    // error here, so it is never read as infinity.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}

// Clamps instead of keeping the low bits: 3000000000 becomes 2147483647.
std::int32_t saturated(Poco::Int64 value) {
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

template <typename T, typename Read>
NumberField readMember(const Poco::JSON::Object::Ptr& object, const std::string& key, T& value, Read read) {
    // A null object pointer counts as Absent, the same as a missing key.
    if (!object || !object->has(key)) return NumberField::Absent;
    const std::optional<T> number = read(object->get(key));
    if (!number) return NumberField::NotANumber;
    value = *number;
    return NumberField::Number;
}

} // namespace

std::int32_t truncateToInt(double value, std::int32_t fallback) {
    // The comparisons below also clamp the infinities; only NaN needs the fallback.
    if (std::isnan(value)) return fallback;
    const double truncated = std::trunc(value);
    // Both int limits are exact doubles, so the comparisons are exact. For example, 2147483647.9
    // truncates to 2147483647 and returns max, and -3.7 gives -3.
    if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(truncated);
}

std::optional<double> finiteNumber(const Poco::Dynamic::Var& value) {
    try {
        // Booleans first: the library counts them as numeric as well.
        if (value.isEmpty() || value.isBoolean() || isArray(value) || isObject(value)) return std::nullopt;
        // A text goes only through plainDecimal, so the string "1e3" is refused while the JSON
        // number 1000 is accepted.
        if (value.isString()) return plainDecimal(value.extract<std::string>());
        if (value.isNumeric()) {
            // Integers above 2^53 may round to the nearest double here; they are still accepted.
            const double number = value.convert<double>();
            if (std::isfinite(number)) return number;
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::int32_t> finiteInt(const Poco::Dynamic::Var& value) {
    try {
        // A 64-bit integer saturates directly: through a double it could round across the int range's edge.
        if (!value.isBoolean() && value.isInteger()) {
            if (value.isSigned()) return saturated(value.convert<Poco::Int64>());
            // An unsigned value cannot be below the int range, so only the upper limit is checked.
            const auto unsignedValue = value.convert<Poco::UInt64>();
            return unsignedValue > static_cast<Poco::UInt64>(std::numeric_limits<std::int32_t>::max())
                       ? std::numeric_limits<std::int32_t>::max()
                       : static_cast<std::int32_t>(unsignedValue);
        }
    } catch (...) {
        // A failed conversion gives no value; the value is not retried through finiteNumber.
        return std::nullopt;
    }
    // Doubles and texts come here: for example, "7.9" gives 7.9 and then 7.
    const std::optional<double> number = finiteNumber(value);
    if (!number) return std::nullopt;
    // The fallback is never used, since finiteNumber yields only finite values.
    return truncateToInt(*number, 0);
}

NumberField readNumber(const Poco::JSON::Object::Ptr& object, const std::string& key, double& value) {
    return readMember(object, key, value, finiteNumber);
}

NumberField readInt(const Poco::JSON::Object::Ptr& object, const std::string& key, std::int32_t& value) {
    return readMember(object, key, value, finiteInt);
}

std::string valueForLog(const Poco::Dynamic::Var& value, std::size_t maxBytes) {
    try {
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(value, out);
        return sanitizeForLog(out.str(), maxBytes);
    } catch (...) {
        // Returned when stringifying or sanitising throws, so a log line still gets a placeholder
        // for the value.
        return "(unprintable)";
    }
}

std::optional<bool> flagValue(const Poco::Dynamic::Var& value) {
    try {
        if (value.isBoolean()) return value.extract<bool>();
        if (value.isEmpty() || value.isString() || isArray(value) || isObject(value)) return std::nullopt;
        if (value.isInteger()) {
            if (value.isSigned()) {
                const auto number = value.convert<Poco::Int64>();
                // Only 0 and 1 become flags; 2 or -1 give no value.
                if (number == 0 || number == 1) return number == 1;
            } else {
                const auto number = value.convert<Poco::UInt64>();
                if (number == 0 || number == 1) return number == 1;
            }
            return std::nullopt;
        }
        if (value.isNumeric()) {
            const double number = value.convert<double>();
            // 1.0 and 0.0 are flags, while 0.5 is not; -0.0 compares equal to 0.0 and gives false.
            if (number == 0.0 || number == 1.0) return number == 1.0;
        }
    } catch (...) {
    }
    return std::nullopt;
}

FlagField readFlag(const Poco::JSON::Object::Ptr& object, const std::string& key, bool& value) {
    if (!object || !object->has(key)) return FlagField::Absent;
    const std::optional<bool> flag = flagValue(object->get(key));
    if (!flag) return FlagField::NotAFlag;
    value = *flag;
    return FlagField::Flag;
}

} // namespace vantorel
