#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vantorel {

// What stands at the place of "vantorel.cfg" when the service starts. Only a file with nothing in its
// place is a first start; one that is there but cannot be read now (a link into a folder whose disk is not
// mounted yet, a link loop, no permission, something other than a regular file) is the operator's
// configuration all the same, and starting without it would bring the service up on built-in defaults:
// audio off and the control surface on every interface at the default port.
struct ConfigFileState {
    enum class Kind {
        Readable,   // `text` holds the file
        Missing,    // nothing there, and no link on the way that cannot be followed
        Unreachable // there, or behind a link, but it cannot be read: `reason` says why
    };
    Kind kind = Kind::Missing;
    std::string text;
    std::string reason;
};

// Looks at `path` (symbolic links followed) and reads it when it is a regular file. Never throws.
ConfigFileState lookAtConfigFile(const std::string& path) noexcept;

// How a wait for the file passes its time: `pause` waits up to the time given and returns true when a
// stop was asked meanwhile; `now` is the steady clock. Tests give their own.
struct ConfigFileWaiter {
    std::function<bool(std::chrono::milliseconds)> pause;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The waiter of the running service: pauses end at a termination signal (which they consume).
ConfigFileWaiter terminationAwareWaiter();

// How often a file that cannot be read is looked at again, and how often the wait says so.
constexpr std::chrono::milliseconds kConfigFileLookInterval{250};
constexpr std::chrono::minutes kConfigFileWaitReport{1};

// Looks at `path` until it is no longer Unreachable and returns what it found then. While it waits, one
// warning on "vantorel.app" names the file and the reason at once and again once a minute (with the time
// waited), and one line says when the wait ends. Nothing when a stop was asked during the wait.
std::optional<ConfigFileState> waitForConfigFile(const std::string& path, const ConfigFileWaiter& waiter);

} // namespace vantorel
