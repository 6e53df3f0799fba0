/*
 * Turns operator settings into audio-library choices: an API name into the library's enum, a
 * device name into its lower-cased adapter part, and a wanted device name into a device id.
 * resolveDevice reads each listed id's record from the library and matches by case-blind substring
 * on the requested side. On the input side it retries with playback words stripped from the wanted
 * name, then falls back to the default id. Every device name that reaches a log line passes
 * through shown first.
 */
#include "engines/host/AudioDevices.h"

#include "core/LogSanitizer.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cctype>

namespace vantorel {

namespace {

// Device names in log lines: the configured one is the operator's text, stored and logged again at every
// start, and a listed one is whatever another program named its device (a JACK client of any name).
constexpr std::size_t kLoggedDeviceNameBytes = 256;

// Passes a name through sanitizeForLog, capped at kLoggedDeviceNameBytes, before it is formatted
// into a log line.
std::string shown(const std::string& name) { return sanitizeForLog(name, kLoggedDeviceNameBytes); }

// Only the bytes A to Z change, so bytes of multi-byte UTF-8 letters stay as they are and match
// only in their exact case.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// An all-blank text gives the empty string, since begin and end meet.
std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

unsigned int sideChannels(const platform::DeviceInfo& info, bool isInput) {
    return isInput ? info.inputChannels : info.outputChannels;
}

} // namespace

platform::AudioApi parseApi(const std::string& text) {
    const std::string api = lowerAscii(text);
    if (api == "wasapi") return platform::AudioApi::Wasapi;
    if (api == "asio") return platform::AudioApi::Asio;
    if (api == "ds") return platform::AudioApi::DirectSound;
    return platform::AudioApi::Unspecified;
}

// Uses the first '(' and the first ')'; if either is missing or ')' comes first, the whole name is
// kept. Example: "Speakers (2- USB Audio CODEC )" gives "2- USB Audio CODEC " inside, trimmed to
// "2- USB Audio CODEC"; one digit is followed by '-', so "- " is skipped, leaving "USB Audio
// CODEC", which is lowered.
std::string adapterName(const std::string& deviceName) {
    std::string text = deviceName;
    const std::size_t open = deviceName.find('(');
    const std::size_t close = deviceName.find(')');
    if (open != std::string::npos && close != std::string::npos && open < close)
        text = deviceName.substr(open + 1, close - open - 1);
    text = trim(text);
    // Windows numbers duplicate endpoints ("2- USB Audio"); the number is not part of the adapter.
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) ++digits;
    // A text of digits only, or digits followed by another character such as '.', keeps its
    // digits.
    if (digits > 0 && digits < text.size()) {
        const char next = text[digits];
        if (next == '-' || next == ' ' || next == ':') {
            std::size_t rest = digits;
            while (rest < text.size() && (text[rest] == '-' || text[rest] == ' ' || text[rest] == ':')) ++rest;
            text = text.substr(rest);
        }
    }
    return lowerAscii(text);
}

unsigned int resolveDevice(Poco::Logger& logger, platform::AudioLibrary& library, const std::vector<unsigned int>& ids,
                           const std::string& wanted, unsigned int defaultId, const std::string& side, bool log) {
    const bool isInput = side == "input";
    // With `log` false the library is never asked. A failing record lookup only changes the log
    // line; the default id is still returned.
    if (wanted.empty()) {
        if (!log) return defaultId;
        try {
            const platform::DeviceInfo info = library.getDeviceInfo(defaultId);
            poco_information(logger, Poco::format("VantorelEngine: %s = '%s' (system default, id=%u, %u ch)", side,
                                                  shown(info.name), defaultId, sideChannels(info, isInput)));
        } catch (...) {
            poco_information(logger, Poco::format("VantorelEngine: %s = system default (id=%u)", side, defaultId));
        }
        return defaultId;
    }

    const std::string wantedLower = lowerAscii(wanted);
    // Returns the first id in list order. An id whose record throws is skipped, as is one with no
    // channels on this side, even when its name matches.
    for (unsigned int id : ids) {
        platform::DeviceInfo info;
        try {
            info = library.getDeviceInfo(id);
        } catch (...) {
            continue;
        }
        const unsigned int channels = sideChannels(info, isInput);
        if (channels == 0) continue;
        if (lowerAscii(info.name).find(wantedLower) == std::string::npos) continue;
        if (log) {
            poco_information(logger, Poco::format("VantorelEngine: %s = '%s' (id=%u, %u ch)", side, shown(info.name),
                                                  id, channels));
        }
        return id;
    }

    // Reached only when no device matched directly.
    if (isInput) {
        // Cards often list one name for playback and another for capture; an operator who names the
        // playback device for the input means the capture endpoint of the same card.
        std::string core = wantedLower;
        // Only the first occurrence of each word is erased. Example: "speakers (usb audio)"
        // becomes " (usb audio)", and the trimming below turns it into "usb audio".
        for (const char* word : {"speakers", "lautsprecher", "headphones", "kopfhörer", "line out", "playback"}) {
            const std::size_t at = core.find(word);
            if (at != std::string::npos) core.erase(at, std::string(word).size());
        }
        // The leading strip also drops ':', but the trailing strip does not.
        std::size_t begin = 0;
        while (begin < core.size() && (core[begin] == ' ' || core[begin] == '(' || core[begin] == '-' || core[begin] == ':'))
            ++begin;
        std::size_t end = core.size();
        while (end > begin && (core[end - 1] == ' ' || core[end - 1] == ')' || core[end - 1] == '-')) --end;
        core = core.substr(begin, end - begin);
        // A core under three characters, such as one left empty once every word is gone, is not
        // searched, because an empty core would match every name.
        if (core.size() >= 3) {
            for (unsigned int id : ids) {
                platform::DeviceInfo info;
                try {
                    info = library.getDeviceInfo(id);
                } catch (...) {
                    continue;
                }
                // Only capture endpoints qualify here, whatever the wanted name matched before.
                if (info.inputChannels == 0) continue;
                if (lowerAscii(info.name).find(core) == std::string::npos) continue;
                if (log) {
                    poco_warning(logger,
                                 Poco::format("VantorelEngine: Input wanted '%s' had no capture channels; resolved to "
                                              "capture endpoint '%s' (id=%u, %u ch) on same adapter.",
                                              shown(wanted), shown(info.name), id, info.inputChannels));
                }
                return id;
            }
        }
    }

    // Returns the default id even when that device itself has no channels on this side.
    if (log) {
        poco_warning(logger, Poco::format("VantorelEngine: %s '%s' not found or has 0 %s channels \xE2\x80\x94 falling "
                                          "back to system default (id=%u)",
                                          side, shown(wanted), std::string(isInput ? "capture" : "render"), defaultId));
    }
    return defaultId;
}

} // namespace vantorel
