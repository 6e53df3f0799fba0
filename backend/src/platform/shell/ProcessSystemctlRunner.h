#pragma once

#include "platform/shell/SystemctlRunner.h"

namespace vantorel::platform {

// Starts the real systemctl as a child process (found on PATH) and waits for it; its output goes to
// the program's own standard output and error.
class ProcessSystemctlRunner : public SystemctlRunner {
public:
    int run(const std::vector<std::string>& arguments) override;
};

} // namespace vantorel::platform
