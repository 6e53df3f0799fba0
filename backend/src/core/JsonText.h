#pragma once

#include <Poco/Dynamic/Var.h>

#include <string>

namespace vantorel {

// Parses a JSON text from a client or a stored file (object members ordered by name) as the JSON
// library does, except for integers beyond 64 bits: the library wraps some of them round (2^64 + 1
// arrives as 1, a valid index) and refuses others with the whole text. Here every integer below the
// signed or above the unsigned 64-bit range is read as the floating-point number it is, so the field
// readers saturate it like any other huge number and it never names a valid index. Throws what the
// library throws for text that is no JSON.
Poco::Dynamic::Var parseJson(const std::string& text);

// The text with every integer beyond 64 bits (outside strings) given a fraction (".0"), the form in
// which the library reads it as a floating-point number; any other text is returned unchanged.
std::string withWideIntegersAsFractions(const std::string& text);

} // namespace vantorel
