#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>

// The lenient field readers of incoming JSON. They belong with the WebSocket message readers
// (MessageReaders.h includes this header), but the stream configuration reader uses them as well, so
// they sit in the core library below both.

namespace vantorel {

// A number as an int: truncated toward zero and held inside the int range (a huge value saturates
// rather than being an undefined conversion); NaN gives the fallback.
std::int32_t truncateToInt(double value, std::int32_t fallback);

// Lenient readers of a number or flag in an incoming message: whatever cannot be used as asked gives
// the caller's default, and nothing ever throws. The object may be null.
double getDoubleOr(const Poco::JSON::Object::Ptr& object, const std::string& key, double fallback);
std::int32_t getIntOr(const Poco::JSON::Object::Ptr& object, const std::string& key, std::int32_t fallback);
bool getBoolOr(const Poco::JSON::Object::Ptr& object, const std::string& key, bool fallback);

} // namespace vantorel
