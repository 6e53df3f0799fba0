#pragma once

#include <cstdint>
#include <string>

namespace vantorel {

// The bootstrap settings read once from "vantorel.cfg" at start-up. Values are taken as written: ranges
// are applied where each value is used (HTTP server, engine setters, logging set-up), not here.
struct ServiceConfig {
    std::uint16_t port = 9153;
    std::string bindAddress = "0.0.0.0";
    std::int32_t httpThreads = 8;
    std::int32_t httpMaxQueued = 32;
    // Connections of the control surface open at once, and those of one address without a login (twice as
    // many with one); 0 or less: the server's own bound.
    std::int32_t httpMaxConnections = 0;
    std::int32_t httpConnectionsPerAddress = 0;
    std::string dataDirName = "data";
    bool enabled = false;
    std::int32_t sampleRate = 48000;
    bool exclusive = false;
    std::string api = "wasapi";
    // "default" means "the same as api"; a file that lacks these keys gives the value read for api.
    std::string apiIn = "default";
    std::string apiOut = "default";
    std::string deviceIn;
    std::string deviceOut;
    std::int32_t bufferFrames = 256;
    std::int32_t wasapiBuffers = 4;
    bool realtime = true;
    std::string processPriority = "high";
    std::string threadPriority = "time_critical";
    bool fileWriterEnabled = false;
    std::string fileWriterPath;
    std::string asrc = "auto";
    std::string loggingFile;
    std::string loggingLevel = "information";
    std::string loggingRotation = "10 M";
    std::string loggingArchive = "timestamp";
    bool loggingCompress = true;
    std::int32_t loggingPurgeCount = 10;
};

// Reads a property file ("key = value", the line syntax of CfgText.h). A missing file, or an empty path,
// gives the defaults without a message. Each key is read on its own: a value that does not parse as its
// field's type (integers are plain decimal numbers, flags true/false, yes/no, on/off or an integer), or a
// "${...}" reference that cannot be expanded, keeps that field's default and is named, with its key, in a
// warning on "vantorel.app"; every other key keeps its value from the file. References are expanded only
// in the keys the service never writes itself: those it writes back (devices, APIs, priorities, buffer,
// rate conversion, recorder) are taken exactly as they stand. Something other than a regular file in its
// place (a folder, a pipe, a device) cannot be opened: one error line and the defaults, at once. Never
// throws.
ServiceConfig loadServiceConfig(const std::string& path) noexcept;

// The same for the file's content `text`, already read from `path` (which the warnings name).
ServiceConfig serviceConfigFromText(const std::string& path, const std::string& text) noexcept;

} // namespace vantorel
