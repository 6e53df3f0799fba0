#include "service/ServiceConfig.h"

#include "core/LogSanitizer.h"
#include "platform/files/RegularFile.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <sstream>

namespace vantorel {

namespace {

bool fileExists(const std::string& path) {
    try {
        return Poco::File(path).exists();
    } catch (...) {
        return false;
    }
}

void logReadError(const std::string& path, const std::string& text) noexcept {
    try {
        Poco::Logger& logger = Poco::Logger::get("vantorel.app");
        // The reader's text may quote the file's own bytes.
        poco_error(logger, "cfg read '" + sanitizeForLog(path, kLoggedPathBytes) + "': " +
                               sanitizeForLog(text, kLoggedPathBytes));
    } catch (...) {
        // Nothing more can be done about a failing log channel this early.
    }
}

// Fills `c` key by key. Each read uses the field's current value as the default of a missing key, so
// an exception leaves exactly the keys before the failing one filled.
void readKeys(const Poco::Util::AbstractConfiguration& file, ServiceConfig& c) {
    // The port keeps only its low 16 bits, as the field's width gives (70000 becomes 4464).
    c.port = static_cast<std::uint16_t>(static_cast<unsigned int>(file.getInt("port", c.port)) & 0xFFFFu);
    c.bindAddress = file.getString("bindAddress", c.bindAddress);
    c.httpThreads = file.getInt("http.threads", c.httpThreads);
    c.httpMaxQueued = file.getInt("http.maxQueued", c.httpMaxQueued);
    c.dataDirName = file.getString("data.dir", c.dataDirName);
    c.enabled = file.getBool("vantorel.enabled", c.enabled);
    c.sampleRate = file.getInt("vantorel.sampleRate", c.sampleRate);
    c.exclusive = file.getBool("vantorel.exclusive", c.exclusive);
    c.api = file.getString("vantorel.api", c.api);
    c.apiIn = file.getString("vantorel.apiIn", c.api);
    c.apiOut = file.getString("vantorel.apiOut", c.api);
    c.deviceIn = file.getString("vantorel.deviceIn", c.deviceIn);
    c.deviceOut = file.getString("vantorel.deviceOut", c.deviceOut);
    c.loggingFile = file.getString("logging.file", c.loggingFile);
    c.loggingLevel = file.getString("logging.level", c.loggingLevel);
    c.loggingRotation = file.getString("logging.rotation", c.loggingRotation);
    c.loggingArchive = file.getString("logging.archive", c.loggingArchive);
    c.loggingCompress = file.getBool("logging.compress", c.loggingCompress);
    c.loggingPurgeCount = file.getInt("logging.purgeCount", c.loggingPurgeCount);
    c.bufferFrames = file.getInt("vantorel.bufferFrames", c.bufferFrames);
    c.wasapiBuffers = file.getInt("vantorel.wasapiBuffers", c.wasapiBuffers);
    c.realtime = file.getBool("vantorel.realtime", c.realtime);
    c.processPriority = file.getString("vantorel.processPriority", c.processPriority);
    c.threadPriority = file.getString("vantorel.threadPriority", c.threadPriority);
    c.asrc = file.getString("vantorel.asrc", c.asrc);
    c.fileWriterEnabled = file.getBool("vantorel.fileWriter.enabled", c.fileWriterEnabled);
    c.fileWriterPath = file.getString("vantorel.fileWriter.path", c.fileWriterPath);
}

} // namespace

ServiceConfig loadServiceConfig(const std::string& path) noexcept {
    ServiceConfig config;
    if (path.empty() || !fileExists(path)) return config;
    try {
        // Only a regular file is read: the property reader spins forever on a folder, waits for good on a
        // pipe nobody writes into and never ends on a device such as /dev/zero. Anything else in place of
        // the file is a file that cannot be opened.
        std::istringstream text(platform::readRegularFile(path));
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> file(new Poco::Util::PropertyFileConfiguration(text));
        readKeys(*file, config);
    } catch (const Poco::Exception& e) {
        logReadError(path, e.displayText());
    } catch (const std::exception& e) {
        logReadError(path, e.what());
    } catch (...) {
        logReadError(path, "unknown exception");
    }
    return config;
}

} // namespace vantorel
