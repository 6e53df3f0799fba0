#pragma once

#include <string>
#include <vector>

namespace vantorel::platform {

// Runs systemctl with the given arguments and returns its exit code. The arguments go to the program
// as they are, never through a shell.
class SystemctlRunner {
public:
    virtual ~SystemctlRunner() = default;
    virtual int run(const std::vector<std::string>& arguments) = 0;
};

} // namespace vantorel::platform
