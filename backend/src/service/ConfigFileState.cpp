#include "service/ConfigFileState.h"

#include "core/LogSanitizer.h"
#include "platform/files/RegularFile.h"
#include "platform/shell/ServiceNotify.h"
#include "platform/shell/TerminationSignals.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel {

namespace {

std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }

std::string linkTarget(const std::string& link) {
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0) return {};
    target.resize(static_cast<std::size_t>(length));
    return target;
}

ConfigFileState unreachable(std::string reason) {
    ConfigFileState state;
    state.kind = ConfigFileState::Kind::Unreachable;
    state.reason = std::move(reason);
    return state;
}

// Walks `path` from its first folder down: nothing at some step, with every link before it followed, is
// a missing file; a link on the way that cannot be followed (its target not there, a loop) is something
// in the file's place that cannot be reached.
std::optional<ConfigFileState> blockedOnTheWay(const std::string& path) {
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string step = end == std::string::npos ? path : path.substr(0, end);
        struct stat info {};
        if (::lstat(step.c_str(), &info) != 0) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) return std::nullopt;
            return unreachable("'" + step + "': " + std::strerror(error));
        }
        if (S_ISLNK(info.st_mode) && ::stat(step.c_str(), &info) != 0) {
            const int error = errno;
            return unreachable("the link '" + step + "' leads to '" + linkTarget(step) +
                               "', which cannot be reached: " + std::strerror(error));
        }
        if (end == std::string::npos) return std::nullopt;
    }
}

} // namespace

ConfigFileState lookAtConfigFile(const std::string& path) noexcept {
    try {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) {
                if (std::optional<ConfigFileState> blocked = blockedOnTheWay(path)) return *blocked;
                return ConfigFileState{};
            }
            return unreachable(std::strerror(error));
        }
        if (!S_ISREG(info.st_mode)) return unreachable("not a regular file");
        ConfigFileState state;
        state.kind = ConfigFileState::Kind::Readable;
        state.text = platform::readRegularFile(path);
        return state;
    } catch (const Poco::FileNotFoundException&) {
        // Gone between the look and the read: looked at again by the next turn.
        return unreachable("it went while it was read");
    } catch (const Poco::Exception& e) {
        return unreachable(e.displayText());
    } catch (const std::exception& e) {
        return unreachable(e.what());
    }
}

ConfigFileWaiter terminationAwareWaiter() {
    return {[](std::chrono::milliseconds time) { return platform::waitForTerminationFor(time); },
            [] { return std::chrono::steady_clock::now(); }};
}

std::optional<ConfigFileState> waitForConfigFile(const std::string& path, const ConfigFileWaiter& waiter) {
    Poco::Logger& log = Poco::Logger::get("vantorel.app");
    ConfigFileState state = lookAtConfigFile(path);
    if (state.kind != ConfigFileState::Kind::Unreachable) return state;

    const auto began = waiter.now();
    platform::notifyServiceManagerStatus("waiting for vantorel.cfg " + path + ": it cannot be read (" + state.reason + ")");
    poco_warning(log, "vantorel.cfg '" + shown(path) + "' is there but cannot be read (" + shown(state.reason) +
                          ") -- waiting for it: the service starts with it as soon as it can be read (this line "
                          "again once a minute; a stop ends the wait)");
    auto reportedAt = began;
    for (;;) {
        if (waiter.pause(kConfigFileLookInterval)) {
            poco_information(log, "a stop was asked while waiting for vantorel.cfg '" + shown(path) + "'");
            return std::nullopt;
        }
        state = lookAtConfigFile(path);
        const auto now = waiter.now();
        if (state.kind != ConfigFileState::Kind::Unreachable) {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - began).count();
            poco_information(log, "vantorel.cfg '" + shown(path) + "' " +
                                      (state.kind == ConfigFileState::Kind::Readable
                                           ? std::string("can be read now")
                                           : std::string("is gone, with nothing in its place")) +
                                      " after " + std::to_string(waited) + " s of waiting -- starting");
            return state;
        }
        if (now - reportedAt >= kConfigFileWaitReport) {
            reportedAt = now;
            const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - began).count();
            poco_warning(log, "still waiting for vantorel.cfg '" + shown(path) + "' after " + std::to_string(minutes) +
                                  " min: it cannot be read (" + shown(state.reason) + ")");
        }
    }
}

} // namespace vantorel
