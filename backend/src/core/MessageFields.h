#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The field readers of incoming and stored JSON. They belong with the WebSocket message readers
// (MessageReaders.h includes this header), but the stream configuration reader, the preset reader and the
// plug-in host's restore use them as well, so they sit in the core library below all of them.

namespace vantorel {

// A number as an int: truncated toward zero and held inside the int range (a huge value saturates
// rather than being an undefined conversion); NaN gives the fallback.
std::int32_t truncateToInt(double value, std::int32_t fallback);

// A JSON value as a finite number, or nothing. A JSON number is taken as it is. A text is taken only
// when it is a plain decimal number: an optional minus, digits, and an optional point followed by digits
// ("-12", "0.5"), the form a form field or a hand-written file may carry. Everything else is no number:
// null, booleans, arrays, objects and every other text ("NaN", "inf", "1e400", "0,5", " 5", "abc"), so
// that no reader takes a text for a number it does not say, and the same text is refused everywhere
// rather than meaning one thing in one place and another elsewhere.
std::optional<double> finiteNumber(const Poco::Dynamic::Var& value);

// The same as an int: truncated toward zero and held inside the int range (an integer beyond it
// saturates as a fraction does, rather than keeping its low bits and naming another, valid index).
std::optional<std::int32_t> finiteInt(const Poco::Dynamic::Var& value);

// What a number member of an object holds.
enum class NumberField {
    Absent,      // no object, or no member of that name: the caller's default applies
    Number,      // a finite number (finiteNumber), written to the caller's variable
    NotANumber,  // present (null included) but no number: the caller refuses it, the variable is untouched
};

NumberField readNumber(const Poco::JSON::Object::Ptr& object, const std::string& key, double& value);
NumberField readInt(const Poco::JSON::Object::Ptr& object, const std::string& key, std::int32_t& value);

// A value as a log line shows it: its JSON text ("\"0,5\"", "null", "true"), through the log sanitiser
// and cut to maxBytes, since it came from a client or a stored file.
std::string valueForLog(const Poco::Dynamic::Var& value, std::size_t maxBytes);

// A JSON value as a flag, or nothing: a JSON boolean, or a number that is exactly 0 or 1 (the form
// older clients and files use for a switch). Everything else is no flag: null, texts ("no", "off",
// "false", "NaN", "true" alike, since a reader that guesses at words switches things on that were
// meant off), other numbers, arrays and objects.
std::optional<bool> flagValue(const Poco::Dynamic::Var& value);

// What a flag member of an object holds.
enum class FlagField {
    Absent,   // no object, or no member of that name: the caller's default applies
    Flag,     // a flag (flagValue), written to the caller's variable
    NotAFlag, // present (null included) but no flag: the caller refuses it, the variable is untouched
};

// The one reader of flags in incoming messages and in stored settings.
FlagField readFlag(const Poco::JSON::Object::Ptr& object, const std::string& key, bool& value);

} // namespace vantorel
