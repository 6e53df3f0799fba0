#pragma once

#include "platform/audio/AudioLibrary.h"

#include <string>
#include <vector>

namespace Poco {
class Logger;
}

namespace vantorel {

// The audio API named by an operator's text: "wasapi", "asio" and "ds" in any letter case; anything else
// (the empty text and "default" included) leaves the choice to the library.
platform::AudioApi parseApi(const std::string& text);

// The adapter part of a device name, lower-cased: the text inside its first parentheses without a
// leading endpoint number ("Speakers (2- USB Audio CODEC )" gives "usb audio codec"), else the whole name.
std::string adapterName(const std::string& deviceName);

// The device id for the wanted name on one side ("input" or "output"): the first device, in list order,
// whose name contains the wanted text in any letter case and which has channels on that side; for the
// input side, failing that, the capture endpoint on the same adapter as a named playback device; else
// the default id. Never fails: a device whose record cannot be read is skipped. With `log` false it
// logs nothing, and an empty name asks the library nothing.
unsigned int resolveDevice(Poco::Logger& logger, platform::AudioLibrary& library, const std::vector<unsigned int>& ids,
                           const std::string& wanted, unsigned int defaultId, const std::string& side, bool log);

} // namespace vantorel
