#include "core/MessageFields.h"

#include <Poco/JSON/Array.h>
#include <Poco/NumberParser.h>

#include <cmath>
#include <limits>

namespace vantorel {

namespace {

bool isObject(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Object::Ptr); }
bool isArray(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Array::Ptr); }

// The member, or an empty value when the object is null or lacks it.
Poco::Dynamic::Var member(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    if (!object || !object->has(key)) return {};
    return object->get(key);
}

// The low 32 bits, as the wire's integers are narrowed.
std::int32_t low32(std::uint64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

} // namespace

std::int32_t truncateToInt(double value, std::int32_t fallback) {
    if (std::isnan(value)) return fallback;
    const double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(truncated);
}

double getDoubleOr(const Poco::JSON::Object::Ptr& object, const std::string& key, double fallback) {
    try {
        const Poco::Dynamic::Var value = member(object, key);
        if (value.isEmpty() || isArray(value) || isObject(value)) return fallback;
        if (value.isBoolean()) return value.extract<bool>() ? 1.0 : 0.0;
        if (value.isInteger() || value.isNumeric()) return value.convert<double>();
        if (value.isString()) {
            double parsed = 0.0;
            if (Poco::NumberParser::tryParseFloat(value.extract<std::string>(), parsed, '.', ',')) return parsed;
            return fallback;
        }
        try {
            return value.convert<double>();
        } catch (...) {
        }
        double parsed = 0.0;
        if (Poco::NumberParser::tryParseFloat(value.toString(), parsed, '.', ',')) return parsed;
    } catch (...) {
    }
    return fallback;
}

std::int32_t getIntOr(const Poco::JSON::Object::Ptr& object, const std::string& key, std::int32_t fallback) {
    try {
        const Poco::Dynamic::Var value = member(object, key);
        if (value.isEmpty() || isArray(value) || isObject(value)) return fallback;
        if (value.isInteger()) {
            if (value.isSigned()) return low32(static_cast<std::uint64_t>(value.convert<Poco::Int64>()));
            return low32(value.convert<Poco::UInt64>());
        }
        if (value.isNumeric()) return truncateToInt(value.convert<double>(), fallback);
        if (value.isBoolean()) return value.extract<bool>() ? 1 : 0;
        if (value.isString()) {
            int parsed = 0;
            if (Poco::NumberParser::tryParse(value.extract<std::string>(), parsed, ',')) return parsed;
            return fallback;
        }
        try {
            return value.convert<std::int32_t>();
        } catch (...) {
        }
        int parsed = 0;
        if (Poco::NumberParser::tryParse(value.toString(), parsed, ',')) return parsed;
    } catch (...) {
    }
    return fallback;
}

bool getBoolOr(const Poco::JSON::Object::Ptr& object, const std::string& key, bool fallback) {
    try {
        const Poco::Dynamic::Var value = member(object, key);
        if (value.isEmpty()) return fallback;
        if (value.isBoolean()) return value.extract<bool>();
        if (value.isInteger()) {
            return value.isSigned() ? value.convert<Poco::Int64>() != 0 : value.convert<Poco::UInt64>() != 0;
        }
        if (value.isNumeric()) return value.convert<double>() != 0.0;
        if (isArray(value)) {
            const auto array = value.extract<Poco::JSON::Array::Ptr>();
            return array && array->size() > 0;
        }
        if (isObject(value)) {
            const auto inner = value.extract<Poco::JSON::Object::Ptr>();
            return inner && inner->size() > 0;
        }
        // Strings: false only for "", "0" and "false" in any letter case.
        return value.convert<bool>();
    } catch (...) {
    }
    return fallback;
}

} // namespace vantorel
