/*
 * Runs systemctl as a child process with the given arguments and returns its exit code once it
 * ends.
 */
#include "platform/shell/ProcessSystemctlRunner.h"

#include <Poco/Process.h>

namespace vantorel::platform {

int ProcessSystemctlRunner::run(const std::vector<std::string>& arguments) {
    Poco::ProcessHandle handle = Poco::Process::launch("systemctl", arguments);
    // Blocks until systemctl exits; SystemdServiceRegistrar throws on any nonzero code returned
    // here.
    return handle.wait();
}

} // namespace vantorel::platform
