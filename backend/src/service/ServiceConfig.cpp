#include "service/ServiceConfig.h"

#include "core/LogSanitizer.h"
#include "persistence/CfgText.h"
#include "platform/files/RegularFile.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/String.h>
#include <Poco/Util/MapConfiguration.h>

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

namespace vantorel {

namespace {

// A value quoted in a warning is cut to this many bytes.
constexpr std::size_t kLoggedValueBytes = 256;

bool fileExists(const std::string& path) {
    try {
        return Poco::File(path).exists();
    } catch (...) {
        return false;
    }
}

void logLine(Poco::Message::Priority priority, const std::string& path, const std::string& text) noexcept {
    try {
        Poco::Logger& logger = Poco::Logger::get("vantorel.app");
        // The texts may quote the file's own bytes.
        const std::string line = "cfg read '" + sanitizeForLog(path, kLoggedPathBytes) + "': " + text;
        if (priority == Poco::Message::PRIO_ERROR) {
            poco_error(logger, line);
        } else {
            poco_warning(logger, line);
        }
    } catch (...) {
        // Nothing more can be done about a failing log channel this early.
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A plain decimal integer: an optional minus and digits, blanks around them dropped, inside the int
// range. Nothing else is one: no plus sign, no thousands separator ("1,024"), no decimal comma ("0,5",
// which a lenient reader would take for 5), no fraction, no hexadecimal.
std::optional<std::int32_t> plainInteger(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    std::size_t digits = begin < end && text[begin] == '-' ? begin + 1 : begin;
    if (digits == end) return std::nullopt;
    for (std::size_t i = digits; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [stop, error] = std::from_chars(text.data() + begin, text.data() + end, value);
    if (error != std::errc() || stop != text.data() + end) return std::nullopt;
    return value;
}

// A flag in the file's own words: true, yes, on, false, no, off in any letter case, or an integer
// (not zero is true).
std::optional<bool> flagWord(const std::string& text) {
    if (const std::optional<std::int32_t> number = plainInteger(text)) return *number != 0;
    std::string word = text;
    Poco::trimInPlace(word);
    for (const char* yes : {"true", "yes", "on"})
        if (Poco::icompare(word, yes) == 0) return true;
    for (const char* no : {"false", "no", "off"})
        if (Poco::icompare(word, no) == 0) return false;
    return std::nullopt;
}

// The file's keys, each read on its own: a value that does not parse, or a reference that cannot be
// expanded, costs that key alone (it keeps its default, with a warning naming it), never the keys after
// it.
class KeyReader {
public:
    KeyReader(const std::string& path, const std::string& text) : path_(path), values_(parseCfgText(text)) {
        for (const auto& [key, value] : values_) references_->setString(key, value);
    }

    // A text. `expanded`: "${key}" references to other keys are expanded, which only keys that people
    // write by hand get. The keys the service writes itself hold a browser's text (a device name, a
    // folder), which must come back as it was written, "${...}" and all.
    void text(const std::string& key, std::string& field, bool expanded) {
        if (const std::optional<std::string> value = raw(key, expanded)) field = *value;
    }

    void integer(const std::string& key, std::int32_t& field, bool expanded) {
        const std::optional<std::string> value = raw(key, expanded);
        if (!value) return;
        if (const std::optional<std::int32_t> number = plainInteger(*value)) {
            field = *number;
        } else {
            refuse(key, *value, "is not a whole number", std::to_string(field));
        }
    }

    void flag(const std::string& key, bool& field, bool expanded) {
        const std::optional<std::string> value = raw(key, expanded);
        if (!value) return;
        if (const std::optional<bool> parsed = flagWord(*value)) {
            field = *parsed;
        } else {
            refuse(key, *value, "is not true, false, yes, no, on, off or a whole number", field ? "true" : "false");
        }
    }

private:
    std::optional<std::string> raw(const std::string& key, bool expanded) {
        const auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        if (!expanded) return found->second;
        try {
            return references_->getString(key);
        } catch (const Poco::Exception& e) {
            logLine(Poco::Message::PRIO_WARNING, path_,
                    "\"" + key + "\": " + sanitizeForLog(e.displayText(), kLoggedValueBytes) +
                        " -- it keeps its default");
        } catch (const std::exception& e) {
            logLine(Poco::Message::PRIO_WARNING, path_,
                    "\"" + key + "\": " + sanitizeForLog(e.what(), kLoggedValueBytes) + " -- it keeps its default");
        }
        return std::nullopt;
    }

    void refuse(const std::string& key, const std::string& value, const std::string& why,
                const std::string& fallback) {
        logLine(Poco::Message::PRIO_WARNING, path_,
                "\"" + key + "\" = \"" + sanitizeForLog(value, kLoggedValueBytes) + "\" " + why +
                    " -- it keeps its default " + fallback);
    }

    std::string path_;
    std::map<std::string, std::string> values_;
    Poco::AutoPtr<Poco::Util::MapConfiguration> references_{new Poco::Util::MapConfiguration};
};

// Fills `c` key by key; a missing key keeps the field's current value.
void readKeys(KeyReader& file, ServiceConfig& c) {
    constexpr bool byHand = true;  // a key only people write: references are expanded
    constexpr bool written = false; // a key the service writes back: taken exactly as it stands
    // The port keeps only its low 16 bits, as the field's width gives (70000 becomes 4464).
    std::int32_t port = c.port;
    file.integer("port", port, byHand);
    c.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
    file.text("bindAddress", c.bindAddress, byHand);
    file.integer("http.threads", c.httpThreads, byHand);
    file.integer("http.maxQueued", c.httpMaxQueued, byHand);
    file.integer("http.maxConnections", c.httpMaxConnections, byHand);
    file.integer("http.connectionsPerAddress", c.httpConnectionsPerAddress, byHand);
    file.text("data.dir", c.dataDirName, byHand);
    file.flag("vantorel.enabled", c.enabled, byHand);
    file.integer("vantorel.sampleRate", c.sampleRate, byHand);
    file.flag("vantorel.exclusive", c.exclusive, byHand);
    file.text("vantorel.api", c.api, written);
    c.apiIn = c.api;
    c.apiOut = c.api;
    file.text("vantorel.apiIn", c.apiIn, written);
    file.text("vantorel.apiOut", c.apiOut, written);
    file.text("vantorel.deviceIn", c.deviceIn, written);
    file.text("vantorel.deviceOut", c.deviceOut, written);
    file.text("logging.file", c.loggingFile, byHand);
    file.text("logging.level", c.loggingLevel, byHand);
    file.text("logging.rotation", c.loggingRotation, byHand);
    file.text("logging.archive", c.loggingArchive, byHand);
    file.flag("logging.compress", c.loggingCompress, byHand);
    file.integer("logging.purgeCount", c.loggingPurgeCount, byHand);
    file.integer("vantorel.bufferFrames", c.bufferFrames, written);
    file.integer("vantorel.wasapiBuffers", c.wasapiBuffers, byHand);
    file.flag("vantorel.realtime", c.realtime, written);
    file.text("vantorel.processPriority", c.processPriority, written);
    file.text("vantorel.threadPriority", c.threadPriority, written);
    file.text("vantorel.asrc", c.asrc, written);
    file.flag("vantorel.fileWriter.enabled", c.fileWriterEnabled, written);
    file.text("vantorel.fileWriter.path", c.fileWriterPath, written);
}

} // namespace

namespace {

// Reads the keys of the text `read` gives; a failure to get or read it is logged and gives the defaults.
template <typename Read>
ServiceConfig readGuarded(const std::string& path, Read read) noexcept {
    ServiceConfig config;
    try {
        KeyReader file(path, read());
        readKeys(file, config);
    } catch (const Poco::Exception& e) {
        logLine(Poco::Message::PRIO_ERROR, path, sanitizeForLog(e.displayText(), kLoggedPathBytes));
        return ServiceConfig{};
    } catch (const std::exception& e) {
        logLine(Poco::Message::PRIO_ERROR, path, sanitizeForLog(e.what(), kLoggedPathBytes));
        return ServiceConfig{};
    } catch (...) {
        logLine(Poco::Message::PRIO_ERROR, path, "unknown exception");
        return ServiceConfig{};
    }
    return config;
}

} // namespace

ServiceConfig loadServiceConfig(const std::string& path) noexcept {
    if (path.empty() || !fileExists(path)) return ServiceConfig{};
    // Only a regular file is read: a folder, a pipe nobody writes into or a device such as /dev/zero
    // in its place would hold the reader for good. Anything else is a file that cannot be opened.
    return readGuarded(path, [&path] { return platform::readRegularFile(path); });
}

ServiceConfig serviceConfigFromText(const std::string& path, const std::string& text) noexcept {
    return readGuarded(path, [&text] { return text; });
}

} // namespace vantorel
